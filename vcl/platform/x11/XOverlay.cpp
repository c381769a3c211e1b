#include "vcl/platform/x11/XOverlay.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vcl/core/RegionMarking.h"
#include "vcl/core/SysUtils.h"
#include "vcl/platform/x11/XScreen.h"
// Xlib last: its macros would break the layer's names.
#include "vcl/platform/x11/XLib.h"

namespace vcl::platform::x11 {
namespace {

struct DisplayCloser {
  void operator()(Display* d) const { XLib().XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Errors of the overlay's own connection are kept, not fatal: Xlib's default handler would end the
// process on the first one. Other connections' errors go to the handler that was there before.
class OverlayErrors {
 public:
  explicit OverlayErrors(Display* display) : display_(display) {
    current_ = this;
    previous_ = XLib().XSetErrorHandler(&Handle);
  }
  ~OverlayErrors() {
    XLib().XSetErrorHandler(previous_);
    current_ = nullptr;
  }
  OverlayErrors(const OverlayErrors&) = delete;
  OverlayErrors& operator=(const OverlayErrors&) = delete;

  // The first error of the requests so far, as Xlib words it; empty when there was none.
  std::string Check() {
    XLib().XSync(display_, False);
    if (code_ == 0) return {};
    char text[256] = {};
    XLib().XGetErrorText(display_, code_, text, sizeof text);
    return text;
  }

 private:
  static int Handle(Display* display, XErrorEvent* event) {
    if (current_ && display == current_->display_) {
      if (current_->code_ == 0) current_->code_ = event->error_code;
      return 0;
    }
    return current_ && current_->previous_ ? current_->previous_(display, event) : 0;
  }
  static inline OverlayErrors* current_ = nullptr;
  Display* display_;
  XErrorHandler previous_ = nullptr;
  int code_ = 0;
};

// The primary output in root coordinates, chosen as the screen device chooses it.
TRect PrimaryOutput(Display* d, Window root) {
  XWindowAttributes attributes{};
  XLib().XGetWindowAttributes(d, root, &attributes);
  std::vector<Monitor> monitors;
  int event = 0, error = 0, major = 0, minor = 0;
  if (XLib().Xrandr && XLib().XRRQueryExtension(d, &event, &error) &&
      XLib().XRRQueryVersion(d, &major, &minor) && (major > 1 || (major == 1 && minor >= 5))) {
    monitors = ReadMonitors(d, root);
  }
  return PrimaryArea(monitors, attributes.width, attributes.height);
}

// An XImage header over pixels in PixelBuffer's storage order (little-endian); Xlib turns them
// into the server's order where that differs.
XImage ImageOver(const PixelBuffer& pixels) {
  XImage image{};
  image.width = pixels.Width();
  image.height = pixels.Height();
  image.format = ZPixmap;
  image.data = reinterpret_cast<char*>(const_cast<std::uint8_t*>(pixels.Data()));
  image.byte_order = LSBFirst;
  image.bitmap_unit = 32;
  image.bitmap_bit_order = MSBFirst;
  image.bitmap_pad = 32;
  image.depth = pixels.Format().Depth;
  image.bytes_per_line = pixels.Stride();
  image.bits_per_pixel = pixels.Format().BitsPerPixel;
  image.red_mask = pixels.Format().RedMask;
  image.green_mask = pixels.Format().GreenMask;
  image.blue_mask = pixels.Format().BlueMask;
  XLib().XInitImage(&image);
  return image;
}

// Another client (a window manager's key binding, a screen locker) may hold the pointer or the
// keyboard for a moment, as when the command was started from a menu: tried again for a while.
constexpr auto kGrabPatience = std::chrono::milliseconds(2000);
constexpr auto kGrabRetry = std::chrono::milliseconds(5);

void Hold(Display* d, Window window, Cursor cursor) {
  const auto until = std::chrono::steady_clock::now() + kGrabPatience;
  const unsigned mask = ButtonPressMask | ButtonReleaseMask | PointerMotionMask;
  int pointer = GrabNotViewable, keyboard = GrabNotViewable;
  for (;;) {
    if (pointer != GrabSuccess)
      pointer = XLib().XGrabPointer(d, window, False, mask, GrabModeAsync, GrabModeAsync, window,
                                    cursor, CurrentTime);
    if (keyboard != GrabSuccess)
      keyboard = XLib().XGrabKeyboard(d, window, False, GrabModeAsync, GrabModeAsync, CurrentTime);
    if (pointer == GrabSuccess && keyboard == GrabSuccess) return;
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(kGrabRetry);
  }
  throw Exception(pointer != GrabSuccess
                      ? "Another program holds the pointer: the region cannot be marked"
                      : "Another program holds the keyboard: the region cannot be marked");
}

class Overlay {
 public:
  Overlay(Display* d, const PixelBuffer& frozen, const std::vector<TOverlayScreen>& screens)
      : d_(d), frozen_(frozen), marking_(frozen.Width(), frozen.Height()) {
    for (const TOverlayScreen& s : screens) {
      outputs_.push_back(s.InPicture);
      place_ = place_.IsEmpty() ? s.Layout
                                : Rect(std::min(place_.Left, s.Layout.Left),
                                       std::min(place_.Top, s.Layout.Top),
                                       std::max(place_.Right, s.Layout.Right),
                                       std::max(place_.Bottom, s.Layout.Bottom));
    }
  }
  ~Overlay() {
    if (font_) XLib().XFreeFont(d_, font_);
    if (gc_) XLib().XFreeGC(d_, gc_);
    if (pixmap_) XLib().XFreePixmap(d_, pixmap_);
  }
  Overlay(const Overlay&) = delete;
  Overlay& operator=(const Overlay&) = delete;

  void Show(const std::function<void()>& shown) {
    const int screen = DefaultScreen(d_);
    const Window root = RootWindow(d_, screen);
    // One window over all of the screens: one pointer grab, one picture, one loop, and the box
    // may cross from one output to the next. The root's coordinates are the layout's.
    const TRect output = place_.IsEmpty() ? PrimaryOutput(d_, root) : place_;
    const unsigned w = static_cast<unsigned>(frozen_.Width()),
                   h = static_cast<unsigned>(frozen_.Height());
    if (frozen_.Format().Depth != DefaultDepth(d_, screen))
      throw Exception("The screen's depth changed since the grab");
    // The picture lies in a pixmap of the server's as the window's background: the server itself
    // shows it again wherever the window is exposed, and the marks are put over it.
    pixmap_ = XLib().XCreatePixmap(d_, root, w, h, static_cast<unsigned>(frozen_.Format().Depth));
    gc_ = XLib().XCreateGC(d_, pixmap_, 0, nullptr);
    XImage picture = ImageOver(frozen_);
    XLib().XPutImage(d_, pixmap_, gc_, &picture, 0, 0, 0, 0, w, h);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixmap = pixmap_;
    attributes.event_mask = ExposureMask | StructureNotifyMask | KeyPressMask;
    attributes.cursor = XLib().XCreateFontCursor(d_, XC_crosshair);
    window_ = XLib().XCreateWindow(
        d_, root, output.Left, output.Top, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
        CWOverrideRedirect | CWBackPixmap | CWEventMask | CWCursor, &attributes);
    XLib().XStoreName(d_, window_, "quorvane");
    // Which process shows it, for the tools that look for a program's windows.
    const long pid = ::getpid();
    XLib().XChangeProperty(d_, window_, XLib().XInternAtom(d_, "_NET_WM_PID", False), XA_CARDINAL,
                           32, PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
    XLib().XMapRaised(d_, window_);
    XEvent event;
    do XLib().XWindowEvent(d_, window_, StructureNotifyMask, &event);
    while (event.type != MapNotify);
    Hold(d_, window_, attributes.cursor);
    font_ = XLib().XLoadQueryFont(d_, "fixed");
    if (font_) XLib().XSetFont(d_, gc_, font_->fid);
    XLib().XSetForeground(d_, gc_, WhitePixel(d_, screen));
    Window ignoredWindow;
    int rootX = 0, rootY = 0, x = 0, y = 0;
    unsigned buttons = 0;
    if (XLib().XQueryPointer(d_, window_, &ignoredWindow, &ignoredWindow, &rootX, &rootY, &x, &y,
                             &buttons))
      marking_.Feed(TMarkInput::Move, {x, y});
    Redraw(SceneRects(scene_ = SceneOf(marking_, frozen_.Width(), frozen_.Height(), outputs_),
                      frozen_.Width(), frozen_.Height()));
    XLib().XSync(d_, False);
    if (shown) shown();
  }

  std::optional<TRect> Run() {
    XEvent event;
    while (!marking_.Done()) {
      XLib().XNextEvent(d_, &event);
      switch (event.type) {
        case MotionNotify:
          // Only where the pointer is now counts: the moves queued meanwhile are dropped.
          while (XLib().XPending(d_) && NextIsMotion()) XLib().XNextEvent(d_, &event);
          Feed(TMarkInput::Move, {event.xmotion.x, event.xmotion.y});
          break;
        case ButtonPress:
          if (event.xbutton.button == Button1)
            Feed(TMarkInput::Press, {event.xbutton.x, event.xbutton.y});
          else if (event.xbutton.button == Button3)
            Feed(TMarkInput::RightPress, {event.xbutton.x, event.xbutton.y});
          break;
        case ButtonRelease:
          if (event.xbutton.button == Button1)
            Feed(TMarkInput::Release, {event.xbutton.x, event.xbutton.y});
          break;
        case KeyPress:
          Key(event.xkey);
          break;
        case Expose:
          if (event.xexpose.count == 0)
            Redraw(SceneRects(scene_, frozen_.Width(), frozen_.Height()));
          break;
        case DestroyNotify:
          if (event.xdestroywindow.window == window_) return std::nullopt;
          break;
        default:
          break;
      }
    }
    if (marking_.State() != TRegionMarking::TState::Marked) return std::nullopt;
    return marking_.Box();
  }

 private:
  void Feed(TMarkInput input, TPoint at, int step = 1) {
    marking_.Feed(input, at, step);
    if (marking_.Done()) return;
    const TMarkScene next = SceneOf(marking_, frozen_.Width(), frozen_.Height(), outputs_);
    const std::vector<TRect> changed =
        ChangedRects(scene_, next, frozen_.Width(), frozen_.Height());
    scene_ = next;
    Redraw(changed);
  }

  bool NextIsMotion() {
    XEvent next;
    XLib().XPeekEvent(d_, &next);
    return next.type == MotionNotify;
  }

  void Key(XKeyEvent& key) {
    const KeySym symbol = XLib().XLookupKeysym(&key, 0);
    const int step = (key.state & ShiftMask) ? 10 : 1;
    static constexpr struct {
      KeySym Symbol;
      TMarkInput Input;
    } kKeys[] = {
        {XK_Escape, TMarkInput::Cancel}, {XK_Return, TMarkInput::Mark},
        {XK_KP_Enter, TMarkInput::Mark}, {XK_space, TMarkInput::Mark},
        {XK_Left, TMarkInput::Left},     {XK_KP_Left, TMarkInput::Left},
        {XK_Right, TMarkInput::Right},   {XK_KP_Right, TMarkInput::Right},
        {XK_Up, TMarkInput::Up},         {XK_KP_Up, TMarkInput::Up},
        {XK_Down, TMarkInput::Down},     {XK_KP_Down, TMarkInput::Down},
    };
    const auto found = std::find_if(std::begin(kKeys), std::end(kKeys),
                                    [&](const auto& k) { return k.Symbol == symbol; });
    if (found == std::end(kKeys)) return;
    const TPoint before = marking_.Pointer();
    Feed(found->Input, before, step);
    if (marking_.Done()) return;
    // The pointer goes where the keys took the crosshair, so that the next move of the mouse
    // starts from there.
    const TPoint after = marking_.Pointer();
    if (after != before) XLib().XWarpPointer(d_, None, window_, 0, 0, 0, 0, after.X, after.Y);
  }

  // Each rectangle composed apart and put over the window; the loupe's text last, on its line.
  void Redraw(const std::vector<TRect>& rects) {
    bool text = false;
    for (const TRect& r : rects) {
      if (scratch_.size() < static_cast<std::size_t>(frozen_.Format().StrideFor(r.Width())) *
                                static_cast<std::size_t>(r.Height()))
        scratch_.resize(static_cast<std::size_t>(frozen_.Format().StrideFor(r.Width())) *
                        static_cast<std::size_t>(r.Height()));
      PixelBuffer part(r.Width(), r.Height(),
                       static_cast<int>(frozen_.Format().StrideFor(r.Width())), frozen_.Format(),
                       scratch_.data(), [](std::uint8_t*) {});
      ComposeScene(frozen_, scene_, r, part);
      XImage image = ImageOver(part);
      XLib().XPutImage(d_, window_, gc_, &image, 0, 0, r.Left, r.Top,
                       static_cast<unsigned>(r.Width()), static_cast<unsigned>(r.Height()));
      if (scene_.Loupe && !Intersect(r, LoupeTextRect(*scene_.Loupe)).IsEmpty()) text = true;
    }
    if (text && font_) {
      const TRect line = LoupeTextRect(*scene_.Loupe);
      XLib().XDrawString(d_, window_, gc_, line.Left + 2, line.Top + 1 + font_->ascent,
                         scene_.Text.c_str(), static_cast<int>(scene_.Text.size()));
    }
    XLib().XFlush(d_);
  }

  Display* d_;
  const PixelBuffer& frozen_;
  TRegionMarking marking_;
  TMarkScene scene_;
  std::vector<TRect> outputs_;  // in the picture
  TRect place_;                 // on the root window; empty: the primary output
  Pixmap pixmap_ = 0;
  GC gc_ = nullptr;
  Window window_ = 0;
  XFontStruct* font_ = nullptr;
  std::vector<std::uint8_t> scratch_;
};

}  // namespace

std::optional<TRect> MarkRegionOnOverlay(const PixelBuffer& frozen,
                                         const std::vector<TOverlayScreen>& screens,
                                         const std::function<void()>& shown) {
  const DisplayPtr display(XLib().XOpenDisplay(nullptr));
  if (!display) throw Exception(CannotOpenDisplayMessage());
  OverlayErrors errors(display.get());
  Overlay overlay(display.get(), frozen, screens);
  overlay.Show(shown);
  if (const std::string error = errors.Check(); !error.empty())
    throw Exception("Cannot show the picture to mark the region on: " + error);
  // The window goes with the connection, before the command goes on to write the file.
  return overlay.Run();
}

}  // namespace vcl::platform::x11

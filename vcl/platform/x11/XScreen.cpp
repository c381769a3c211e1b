// The screen device over Xlib: the primary monitor of the display named by $DISPLAY.
//
// Two ways of reading, because they suit different callers (see the grab benchmark): a
// shared-memory segment kept for the process makes a repeated grab cost little more than a copy,
// while a one-shot reader does best with one GetImage whose reply is used as it is: asked through
// the connection's xcb, whose reply buffer holds the pixels as they came off the socket, where
// XGetImage would copy them once more into fresh pages of its own.
#include "vcl/platform/x11/XScreen.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "vcl/core/SysUtils.h"
#include "vcl/platform/x11/XLib.h"
#include "vcl/platform/x11/XVisual.h"

namespace vcl {
namespace xscreen {

TRect PrimaryArea(const std::vector<Monitor>& monitors, int rootWidth, int rootHeight) {
  const TRect root = Rect(0, 0, rootWidth, rootHeight);
  // A monitor wholly off a shrunken screen shows nothing: it does not count.
  std::vector<std::pair<TRect, bool>> visible;
  for (const Monitor& m : monitors) {
    const TRect r = Intersect(Rect(m.X, m.Y, m.X + m.Width, m.Y + m.Height), root);
    if (!r.IsEmpty()) visible.emplace_back(r, m.Primary);
  }
  if (visible.empty()) return root;
  auto primary =
      std::find_if(visible.begin(), visible.end(), [](const auto& v) { return v.second; });
  return primary != visible.end() ? primary->first : visible.front().first;
}

PixelFormat TrueColorFormat(int bitsPerPixel, int depth, std::uint32_t red, std::uint32_t green,
                            std::uint32_t blue) {
  if (red != 0 && green != 0 && blue != 0)
    return PixelFormat::Masked(bitsPerPixel, depth, red, green, blue);
  PixelFormat usual = depth == 15   ? PixelFormat::Rgb555()
                      : depth == 16 ? PixelFormat::Rgb565()
                      : depth == 30
                          ? PixelFormat::Rgb30()
                          : PixelFormat::Masked(bitsPerPixel, depth, 0xFF0000, 0x00FF00, 0x0000FF);
  usual.BitsPerPixel = bitsPerPixel;
  usual.Depth = depth;
  return usual;
}

namespace {
std::uint8_t ReverseBits(std::uint8_t b) {
  b = static_cast<std::uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
  b = static_cast<std::uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
  return static_cast<std::uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
}
}  // namespace

void ToStorageOrder(std::uint8_t* data, int width, int height, int stride, int bitsPerPixel,
                    const ImageOrder& order) {
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = data + static_cast<std::ptrdiff_t>(y) * stride;
    switch (bitsPerPixel) {
      case 1: {
        const int unitBytes = order.BitmapUnit / 8;
        if (unitBytes > 1 && order.MsbFirstBytes != order.MsbFirstBits)
          for (int i = 0; i + unitBytes <= stride; i += unitBytes)
            std::reverse(row + i, row + i + unitBytes);
        if (!order.MsbFirstBits)
          for (int i = 0; i < stride; ++i) row[i] = ReverseBits(row[i]);
        break;
      }
      case 4:
        // Xlib takes the nibble order of 4-bit pixels from the byte order.
        if (!order.MsbFirstBytes)
          for (int i = 0; i < (width + 1) / 2; ++i)
            row[i] = static_cast<std::uint8_t>(row[i] >> 4 | row[i] << 4);
        break;
      case 16:
      case 24:
      case 32:
        if (order.MsbFirstBytes) {
          const int bytes = bitsPerPixel / 8;
          for (int x = 0; x < width; ++x) std::reverse(row + x * bytes, row + (x + 1) * bytes);
        }
        break;
      default:
        break;
    }
  }
}

}  // namespace xscreen

namespace {

// Xlib reports errors through one process-wide handler. A trap catches the errors of its own
// requests while it lives and hands everything else to the handler it replaced.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display)
      : display_(display), first_(NextRequest(display)), outer_(current_) {
    current_ = this;
    previous_ = x11::XLib().XSetErrorHandler(&Handle);
  }
  ~ErrorTrap() {
    // Errors of requests still on their way would reach whatever handler comes next.
    if (LastKnownRequestProcessed(display_) + 1 < NextRequest(display_))
      x11::XLib().XSync(display_, False);
    x11::XLib().XSetErrorHandler(previous_);
    current_ = outer_;
  }
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  // Waits for the server to have handled every request so far; the first error code, or 0.
  int Check() {
    x11::XLib().XSync(display_, False);
    return code_;
  }
  std::string Text() const {
    char text[256] = {};
    x11::XLib().XGetErrorText(display_, code_, text, sizeof text);
    return text;
  }

 private:
  static int Handle(Display* display, XErrorEvent* event) {
    for (ErrorTrap* trap = current_; trap; trap = trap->outer_) {
      if (trap->display_ == display && event->serial >= trap->first_) {
        if (trap->code_ == 0) trap->code_ = event->error_code;
        return 0;
      }
    }
    // Only the outermost trap's predecessor is not a trap.
    ErrorTrap* outermost = current_;
    while (outermost && outermost->outer_) outermost = outermost->outer_;
    return outermost && outermost->previous_ ? outermost->previous_(display, event) : 0;
  }

  static thread_local ErrorTrap* current_;
  Display* display_;
  unsigned long first_;
  ErrorTrap* outer_;
  XErrorHandler previous_ = nullptr;
  int code_ = 0;
};
thread_local ErrorTrap* ErrorTrap::current_ = nullptr;

// A connection that breaks (the server went away) makes Xlib call its I/O error handler and then
// end the process. For our connections the handler returns and the exit handler only marks the
// connection dead; Xlib then turns further requests into no-ops, and the device reports the loss
// as an exception and connects afresh at the next use. Other connections keep the old handler.
class LostConnections {
 public:
  static void Watch(Display* d, bool* lost) {
    std::lock_guard lock(mutex_);
    static const XIOErrorHandler installed = [] {
      previous_ = x11::XLib().XSetIOErrorHandler(&OnIOError);
      return &OnIOError;
    }();
    (void)installed;
    watched_.push_back(d);
    x11::XLib().XSetIOErrorExitHandler(d, &OnExit, lost);
  }
  static void Forget(Display* d) {
    std::lock_guard lock(mutex_);
    watched_.erase(std::remove(watched_.begin(), watched_.end(), d), watched_.end());
  }

 private:
  static int OnIOError(Display* d) {
    bool ours;
    {
      std::lock_guard lock(mutex_);
      ours = std::find(watched_.begin(), watched_.end(), d) != watched_.end();
    }
    if (ours || !previous_) return 0;
    return previous_(d);
  }
  static void OnExit(Display*, void* lost) { *static_cast<bool*>(lost) = true; }

  static inline std::mutex mutex_;
  static inline std::vector<Display*> watched_;
  static inline XIOErrorHandler previous_ = nullptr;
};

struct DisplayCloser {
  void operator()(Display* d) const {
    x11::XLib().XCloseDisplay(d);
    LostConnections::Forget(d);
  }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

struct ImageDestroyer {
  void operator()(XImage* image) const { XDestroyImage(image); }
};
using ImagePtr = std::unique_ptr<XImage, ImageDestroyer>;

// An XImage header over memory it does not own (the shared segment).
struct BorrowedImageDestroyer {
  void operator()(XImage* image) const {
    image->data = nullptr;
    XDestroyImage(image);
  }
};
using BorrowedImagePtr = std::unique_ptr<XImage, BorrowedImageDestroyer>;

// A shared-memory segment attached to both this process and the server. Its id is removed as
// soon as the server holds it, so the system frees it when the last of the two lets go, even if
// this process is killed.
class ShmSegment {
 public:
  // Null when the server cannot attach it (a remote server, another user's server, limits).
  static std::unique_ptr<ShmSegment> Make(Display* display, std::size_t size) {
    std::unique_ptr<ShmSegment> segment(new ShmSegment(display, size));
    segment->info_.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (segment->info_.shmid < 0) return nullptr;
    void* address = shmat(segment->info_.shmid, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
      shmctl(segment->info_.shmid, IPC_RMID, nullptr);
      return nullptr;
    }
    segment->info_.shmaddr = static_cast<char*>(address);
    segment->info_.readOnly = False;
    {
      ErrorTrap trap(display);
      const bool sent = x11::XLib().XShmAttach(display, &segment->info_);
      segment->attached_ = sent && trap.Check() == 0;
    }
    shmctl(segment->info_.shmid, IPC_RMID, nullptr);
    if (!segment->attached_) return nullptr;
    return segment;
  }
  ~ShmSegment() {
    if (attached_) {
      ErrorTrap trap(display_);
      x11::XLib().XShmDetach(display_, &info_);
    }
    if (info_.shmaddr) shmdt(info_.shmaddr);
  }
  ShmSegment(const ShmSegment&) = delete;
  ShmSegment& operator=(const ShmSegment&) = delete;

  std::size_t Size() const { return size_; }
  XShmSegmentInfo* Info() { return &info_; }

 private:
  ShmSegment(Display* display, std::size_t size) : display_(display), size_(size) {
    info_.shmid = -1;
    info_.shmaddr = nullptr;
  }
  Display* display_;
  std::size_t size_;
  XShmSegmentInfo info_{};
  bool attached_ = false;
};

std::string DisplayName() {
  const char* name = std::getenv("DISPLAY");
  return name ? name : "";
}

bool ShmWantedByEnvironment() {
  const char* value = std::getenv("QUORVANE_XSHM");
  return !(value && std::strcmp(value, "0") == 0);
}

class XScreen : public ScreenDevice {
 public:
  explicit XScreen(XScreenOptions options) : options_(options) {}
  ~XScreen() override { Close(); }

  bool Available() override { return Connection() != nullptr; }

  // Without a display a bitmap still needs a format: the usual one of a true-colour screen.
  // Asked once: a visual's masks stay what they are for the connection, and a palette (whose
  // colours may change) is asked again after each grab.
  PixelFormat Format() override {
    Display* d = Connection();
    if (!d) return PixelFormat{};
    if (format_) return *format_;
    const int screen = DefaultScreen(d);
    PixelFormat f = xvisual::FormatOf(d, DefaultVisual(d, screen), DefaultDepth(d, screen),
                                      DefaultColormap(d, screen));
    CheckConnection();
    format_ = f;
    return f;
  }

  int Width() override { return Connection() ? Primary(kWidth).Width() : 0; }
  int Height() override { return Connection() ? Primary(kHeight).Height() : 0; }

  std::shared_ptr<PixelBuffer> Read(const TRect& area) override {
    Display* d = Require();
    // XWayland's root window holds no picture of the desktop: a read succeeds with black or
    // fails with BadMatch, and neither may pass for a grab.
    if (XWayland(d)) throw Exception(platform::SXWaylandRefused);
    // The area is in the coordinates of the screen the grab was sized by: the primary area that
    // Width and Height gave, not asked again.
    if (!primary_) primary_ = AskPrimary(d);
    const TRect primary = *primary_;
    const int x = primary.Left + area.Left, y = primary.Top + area.Top;
    const int w = area.Width(), h = area.Height();
    if (w <= 0 || h <= 0) throw Exception("Empty screen area");
    const PixelFormat format = Format();
    if (format.IsPalette()) format_.reset();
    if (ShmUsable(d))
      if (auto pixels = ReadShm(d, format, x, y, w, h)) return pixels;
    return ReadImage(d, format, x, y, w, h, primary);
  }

 private:
  // The open connection to $DISPLAY, opened or reopened as needed; null when there is none.
  Display* Connection() {
    const std::string name = DisplayName();
    if (display_ && !lost_ && name == displayName_) return display_.get();
    if (!display_ && tried_ && name == displayName_) return nullptr;
    Close();
    tried_ = true;
    displayName_ = name;
    display_.reset(x11::XLib().XOpenDisplay(name.empty() ? nullptr : name.c_str()));
    if (display_) {
      LostConnections::Watch(display_.get(), &lost_);
      int major = 0, minor = 0, event = 0, error = 0;
      randr_ = x11::XLib().Xrandr &&
               x11::XLib().XRRQueryExtension(display_.get(), &event, &error) &&
               x11::XLib().XRRQueryVersion(display_.get(), &major, &minor) &&
               (major > 1 || (major == 1 && minor >= 5));
      // Any change of the root window or the monitors is announced by an event on this
      // connection, which selects nothing else: the primary area is asked again after one.
      const Window root = DefaultRootWindow(display_.get());
      x11::XLib().XSelectInput(display_.get(), root, StructureNotifyMask);
      if (randr_)
        x11::XLib().XRRSelectInput(display_.get(), root,
                                   RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask |
                                       RROutputChangeNotifyMask | RROutputPropertyNotifyMask);
    }
    return display_.get();
  }

  Display* Require() {
    Display* d = Connection();
    if (!d) throw Exception(SNoCanvasHandle);
    return d;
  }

  void Close() {
    primary_.reset();
    format_.reset();
    asked_ = 0;
    segment_.reset();
    display_.reset();
    lost_ = false;
    shmChecked_ = shmUsable_ = false;
    xwayland_.reset();
  }

  // After a round trip: a connection that broke on the way has answered nothing.
  void CheckConnection() const {
    if (lost_) throw Exception("The connection to the X server " + displayName_ + " was lost");
  }

  // Reads what has arrived without waiting: whether the screen's layout may have changed since
  // the primary area was last asked.
  bool LayoutEvents(Display* d) {
    bool any = false;
    while (x11::XLib().XEventsQueued(d, QueuedAfterReading) > 0) {
      XEvent event;
      x11::XLib().XNextEvent(d, &event);
      any = true;
    }
    return any;
  }

  // The primary monitor in root coordinates: asked of the server (two round trips) once, and
  // again after the root window or the monitors have changed. A grab asks the width and the
  // height once each, in either order: only the first of such a pair looks for a change, so that
  // both answers come from one reply (never one size's width and the other's height), and the
  // read takes the area they gave.
  static constexpr int kWidth = 1, kHeight = 2;
  TRect Primary(int which) {
    Display* d = Require();
    if (!primary_ || (asked_ & which)) {
      if (LayoutEvents(d) || !primary_) {
        primary_ = AskPrimary(d);
        if (format_ && format_->IsPalette()) format_.reset();
      }
      asked_ = 0;
    }
    asked_ |= which;
    return *primary_;
  }

  TRect AskPrimary(Display* d) {
    Window root = DefaultRootWindow(d);
    Window ignoredRoot;
    int ignoredX, ignoredY;
    unsigned rootWidth = 0, rootHeight = 0, border, depth;
    Status known = 0;
    std::string error;
    {
      // Without its answer the sizes would stay 0 and the grab would be of nothing.
      ErrorTrap trap(d);
      known = x11::XLib().XGetGeometry(d, root, &ignoredRoot, &ignoredX, &ignoredY, &rootWidth,
                                       &rootHeight, &border, &depth);
      if (trap.Check() != 0) error = trap.Text();
    }
    CheckConnection();
    if (!known || !error.empty())
      throw Exception("Cannot read the size of the screen" + (error.empty() ? "" : ": " + error));
    std::vector<xscreen::Monitor> monitors;
    if (randr_) {
      int count = 0;
      std::unique_ptr<XRRMonitorInfo, void (*)(XRRMonitorInfo*)> list(
          x11::XLib().XRRGetMonitors(d, root, True, &count), x11::XLib().XRRFreeMonitors);
      for (int i = 0; list && i < count; ++i) {
        const XRRMonitorInfo& m = list.get()[i];
        monitors.push_back({m.x, m.y, m.width, m.height, m.primary != 0});
      }
    }
    CheckConnection();
    return xscreen::PrimaryArea(monitors, static_cast<int>(rootWidth),
                                static_cast<int>(rootHeight));
  }

  // A read the server refused (BadMatch: the area is off the root window) because the screen
  // changed its size under the grab says that; any other refusal says what the server said.
  [[noreturn]] void ExplainRefusal(Display* d, const TRect& primary, const std::string& error) {
    primary_ = AskPrimary(d);
    asked_ = 0;
    if (*primary_ != primary)
      throw Exception("The screen changed its size during the grab (it is now " +
                      std::to_string(primary_->Width()) + "x" + std::to_string(primary_->Height()) +
                      ")");
    throw Exception(error);
  }

  // Newer XWayland servers announce an extension of their name; older ones (Debian 12's 22.1)
  // show themselves only by the names of their RandR outputs, XWAYLAND0 and on.
  bool XWayland(Display* d) {
    if (xwayland_) return *xwayland_;
    int opcode = 0, event = 0, error = 0;
    xwayland_ = x11::XLib().XQueryExtension(d, "XWAYLAND", &opcode, &event, &error) != 0;
    if (!*xwayland_ && randr_) {
      std::unique_ptr<XRRScreenResources, void (*)(XRRScreenResources*)> resources(
          x11::XLib().XRRGetScreenResourcesCurrent(d, DefaultRootWindow(d)),
          x11::XLib().XRRFreeScreenResources);
      for (int i = 0; resources && i < resources->noutput && !*xwayland_; ++i) {
        std::unique_ptr<XRROutputInfo, void (*)(XRROutputInfo*)> output(
            x11::XLib().XRRGetOutputInfo(d, resources.get(), resources->outputs[i]),
            x11::XLib().XRRFreeOutputInfo);
        xwayland_ = output && std::strncmp(output->name, "XWAYLAND", 8) == 0;
      }
    }
    CheckConnection();
    return *xwayland_;
  }

  bool ShmUsable(Display* d) {
    if (!shmChecked_) {
      shmChecked_ = true;
      shmUsable_ = options_.UseShm && ShmWantedByEnvironment() && x11::XLib().Xext &&
                   x11::XLib().XShmQueryExtension(d);
    }
    return shmUsable_;
  }

  static xscreen::ImageOrder OrderOf(const XImage& image) {
    return {image.byte_order == MSBFirst, image.bitmap_bit_order == MSBFirst, image.bitmap_unit};
  }
  static bool NeedsReorder(const XImage& image) {
    switch (image.bits_per_pixel) {
      case 1:
        return image.bitmap_bit_order != MSBFirst ||
               (image.bitmap_unit > 8 && image.byte_order != MSBFirst);
      case 4:
        return image.byte_order != MSBFirst;
      case 8:
        return false;
      default:
        return image.byte_order == MSBFirst;
    }
  }

  // Null when shared memory does not work here; the caller falls back to XGetImage.
  std::shared_ptr<PixelBuffer> ReadShm(Display* d, const PixelFormat& format, int x, int y, int w,
                                       int h) {
    const int screen = DefaultScreen(d);
    BorrowedImagePtr image(x11::XLib().XShmCreateImage(
        d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)), ZPixmap,
        nullptr, nullptr, static_cast<unsigned>(w), static_cast<unsigned>(h)));
    if (!image || image->bits_per_pixel != format.BitsPerPixel) return nullptr;
    const std::size_t needed =
        static_cast<std::size_t>(image->bytes_per_line) * static_cast<std::size_t>(h);
    if (!segment_ || segment_->Size() < needed) {
      segment_.reset();
      segment_ = ShmSegment::Make(d, needed);
      if (!segment_) {
        shmUsable_ = false;  // the server will not attach ours: no point asking at every grab
        return nullptr;
      }
    }
    image->data = segment_->Info()->shmaddr;
    image->obdata = reinterpret_cast<char*>(segment_->Info());
    {
      ErrorTrap trap(d);
      if (!x11::XLib().XShmGetImage(d, DefaultRootWindow(d), image.get(), x, y, AllPlanes) ||
          trap.Check() != 0)
        return nullptr;
    }
    if (NeedsReorder(*image))
      xscreen::ToStorageOrder(reinterpret_cast<std::uint8_t*>(image->data), w, h,
                              image->bytes_per_line, image->bits_per_pixel, OrderOf(*image));
    auto pixels = PixelBuffer::Allocate(w, h, format);
    const std::size_t rowBytes = std::min(static_cast<std::size_t>(pixels->Stride()),
                                          static_cast<std::size_t>(image->bytes_per_line));
    for (int row = 0; row < h; ++row)
      std::memcpy(pixels->Row(row),
                  image->data + static_cast<std::ptrdiff_t>(row) * image->bytes_per_line, rowBytes);
    return pixels;
  }

  std::shared_ptr<PixelBuffer> ReadImage(Display* d, const PixelFormat& format, int x, int y, int w,
                                         int h, const TRect& primary) {
    xcb_connection_t* c = x11::XLib().XGetXCBConnection(d);
    const xcb_get_image_cookie_t cookie = x11::XLib().xcb_get_image(
        c, XCB_IMAGE_FORMAT_Z_PIXMAP, static_cast<xcb_drawable_t>(DefaultRootWindow(d)),
        static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), static_cast<std::uint16_t>(w),
        static_cast<std::uint16_t>(h), ~0u);
    xcb_generic_error_t* error = nullptr;
    xcb_get_image_reply_t* reply = x11::XLib().xcb_get_image_reply(c, cookie, &error);
    if (error) {
      char text[256] = {};
      x11::XLib().XGetErrorText(d, error->error_code, text, sizeof text);
      std::free(error);
      std::free(reply);
      ExplainRefusal(d, primary, text);
    }
    if (!reply) {
      // The connection broke: Xlib learns it at its next request and says so through the
      // handler that CheckConnection reads.
      x11::XLib().XSync(d, False);
      CheckConnection();
      throw Exception(SOutOfResources);
    }
    const std::size_t bytes =
        static_cast<std::size_t>(x11::XLib().xcb_get_image_data_length(reply));
    const std::size_t rowBytes = bytes / static_cast<std::size_t>(h);
    if (reply->depth != format.Depth || rowBytes * static_cast<std::size_t>(h) != bytes ||
        rowBytes < (static_cast<std::size_t>(w) * format.BitsPerPixel + 7) / 8 ||
        rowBytes > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
      std::free(reply);
      throw Exception("The screen's image is not of its " + std::to_string(format.Depth) +
                      "-bit format");
    }
    std::uint8_t* data = x11::XLib().xcb_get_image_data(reply);
    // The server's own byte and bit order, as XGetImage would have described its image.
    XImage order{};
    order.bits_per_pixel = format.BitsPerPixel;
    order.byte_order = ImageByteOrder(d);
    order.bitmap_bit_order = BitmapBitOrder(d);
    order.bitmap_unit = BitmapUnit(d);
    if (NeedsReorder(order))
      xscreen::ToStorageOrder(data, w, h, static_cast<int>(rowBytes), order.bits_per_pixel,
                              OrderOf(order));
    try {
      return std::make_shared<PixelBuffer>(w, h, static_cast<int>(rowBytes), format, data,
                                           [reply](std::uint8_t*) { std::free(reply); });
    } catch (...) {
      std::free(reply);
      throw;
    }
  }

  XScreenOptions options_;
  std::string displayName_;
  bool tried_ = false;
  DisplayPtr display_;
  bool randr_ = false;
  bool lost_ = false;  // set by Xlib's exit handler, hence a stable address in the device
  bool shmChecked_ = false, shmUsable_ = false;
  std::unique_ptr<ShmSegment> segment_;  // after display_: detached before the display closes
  std::optional<TRect> primary_;
  int asked_ = 0;  // which of kWidth and kHeight were answered from primary_
  std::optional<PixelFormat> format_;
  std::optional<bool> xwayland_;
};

}  // namespace

std::unique_ptr<ScreenDevice> MakeXScreenDevice(XScreenOptions options) {
  return std::make_unique<XScreen>(options);
}

std::string CannotOpenDisplayMessage() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return "cannot open display: DISPLAY is not set";
  return std::string("cannot open display \"") + name + "\"";
}

std::string DisplayDidNotAnswerMessage() {
  const char* name = std::getenv("DISPLAY");
  return std::string("The X server ") + (name && *name ? std::string(name) + " " : "") +
         "did not answer";
}

}  // namespace vcl

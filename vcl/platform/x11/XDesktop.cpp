// The desktop beyond the primary monitor on X11: the monitors by name, the focused window with
// its frame, the pointer's image. The root window is the desktop: every monitor is a part of it.
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vcl/core/SysUtils.h"
#include "vcl/platform/x11/XScreen.h"
// Xlib last: its macros break the layer's names.
#include "vcl/platform/x11/XLib.h"

namespace vcl::platform::x11 {

void DrawCursor(PixelBuffer& pixels, int left, int top, const std::uint32_t* argb, int width,
                int height, int x, int y) {
  const PixelFormat& format = pixels.Format();
  const int x0 = std::max(x - left, 0), y0 = std::max(y - top, 0);
  const int x1 = std::min(x - left + width, pixels.Width());
  const int y1 = std::min(y - top + height, pixels.Height());
  for (int py = y0; py < y1; ++py) {
    for (int px = x0; px < x1; ++px) {
      const std::uint32_t source =
          argb[static_cast<std::size_t>(py - (y - top)) * width + (px - (x - left))];
      const std::uint32_t alpha = source >> 24;
      if (alpha == 0) continue;
      std::uint32_t rgb = source & 0xFFFFFF;
      if (alpha != 255) {
        const std::uint32_t under = format.RgbFromPixel(pixels.Pixel(px, py));
        rgb = 0;
        for (int shift = 0; shift < 24; shift += 8) {
          // Premultiplied: the source's channel plus what it lets through, rounded.
          const std::uint32_t s = source >> shift & 0xFF, d = under >> shift & 0xFF;
          const std::uint32_t c = std::min<std::uint32_t>(s + (d * (255 - alpha) + 127) / 255, 255);
          rgb |= c << shift;
        }
      }
      pixels.SetPixel(px, py, format.PixelFromRgb(rgb));
    }
  }
}

TRect WithFrame(const TRect& client, const long extents[4]) {
  return Rect(client.Left - static_cast<int>(extents[0]), client.Top - static_cast<int>(extents[2]),
              client.Right + static_cast<int>(extents[1]),
              client.Bottom + static_cast<int>(extents[3]));
}

namespace {

TRect RootArea(Display* d) {
  Window root;
  int x, y;
  unsigned w = 0, h = 0, border, depth;
  XLib().XGetGeometry(d, DefaultRootWindow(d), &root, &x, &y, &w, &h, &border, &depth);
  return Rect(0, 0, static_cast<int>(w), static_cast<int>(h));
}

// A property of `window` as 32-bit items (longs, as Xlib hands them); empty when it has none of
// `type` or the window is gone.
std::vector<long> CardinalProperty(Display* d, Window window, const char* name, Atom type) {
  Atom actualType = None;
  int actualFormat = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<long> values;
  const Atom property = XLib().XInternAtom(d, name, False);
  if (XLib().XGetWindowProperty(d, window, property, 0, 16, False, type, &actualType, &actualFormat,
                         &count, &after, &data) == Success &&
      data && actualType == type && actualFormat == 32) {
    const long* items = reinterpret_cast<const long*>(data);
    values.assign(items, items + count);
  }
  if (data) XLib().XFree(data);
  return values;
}

// Errors of a window that went away between two questions are answers here, not failures.
int IgnoreErrors(Display*, XErrorEvent*) {
  return 0;
}

// The ancestor of `window` that is a child of the root window: the window manager's frame, or
// the window itself where no window manager reparents.
Window TopLevel(Display* d, Window window) {
  const Window rootWindow = DefaultRootWindow(d);
  for (int depth = 0; depth < 64; ++depth) {
    Window root = None, parent = None;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XLib().XQueryTree(d, window, &root, &parent, &children, &count)) return window;
    if (children) XLib().XFree(children);
    if (parent == rootWindow || parent == None) return window;
    window = parent;
  }
  return window;
}

// `window`'s outer rectangle (its border included) in root coordinates; empty when it is gone.
TRect OuterRect(Display* d, Window window) {
  XWindowAttributes attributes{};
  if (!XLib().XGetWindowAttributes(d, window, &attributes)) return {};
  int x = 0, y = 0;
  Window child;
  if (!XLib().XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &x, &y, &child)) return {};
  const int border = attributes.border_width;
  return Rect(x - border, y - border, x + attributes.width + border,
              y + attributes.height + border);
}

}  // namespace

std::vector<TOutputInfo> DesktopOutputs(Display* d, bool randr) {
  const TRect root = RootArea(d);
  std::vector<TOutputInfo> outputs;
  if (randr) {
    int count = 0;
    std::unique_ptr<XRRMonitorInfo, void (*)(XRRMonitorInfo*)> list(
        XLib().XRRGetMonitors(d, DefaultRootWindow(d), True, &count), XLib().XRRFreeMonitors);
    for (int i = 0; list && i < count; ++i) {
      const XRRMonitorInfo& m = list.get()[i];
      const TRect area = Intersect(Rect(m.x, m.y, m.x + m.width, m.y + m.height), root);
      if (area.IsEmpty()) continue;
      std::string name;
      if (char* atom = m.name != None ? XLib().XGetAtomName(d, m.name) : nullptr) {
        name = atom;
        XLib().XFree(atom);
      }
      if (name.empty()) name = "monitor-" + std::to_string(i);
      outputs.push_back({name, area, area.Width(), area.Height(), 1, 0, m.primary != 0});
    }
  }
  if (outputs.empty()) outputs.push_back({"screen", root, root.Width(), root.Height(), 1, 0, true});
  // As the primary area is chosen: without a primary monitor, the first one.
  if (std::none_of(outputs.begin(), outputs.end(), [](const auto& o) { return o.Primary; }))
    outputs.front().Primary = true;
  return outputs;
}

std::optional<TRect> ActiveWindowArea(Display* d) {
  XLib().XSync(d, False);
  const XErrorHandler previous = XLib().XSetErrorHandler(&IgnoreErrors);
  struct Restore {
    Display* d;
    XErrorHandler previous;
    ~Restore() {
      XLib().XSync(d, False);
      XLib().XSetErrorHandler(previous);
    }
  } restore{d, previous};

  const Window rootWindow = DefaultRootWindow(d);
  Window window = None;
  const std::vector<long> active = CardinalProperty(d, rootWindow, "_NET_ACTIVE_WINDOW", XA_WINDOW);
  if (!active.empty()) window = static_cast<Window>(active[0]);
  if (window == None) {
    int revert = 0;
    XLib().XGetInputFocus(d, &window, &revert);
    // PointerRoot and None: the focus follows the pointer or is nowhere, on no window.
    if (window == PointerRoot || window == rootWindow) window = None;
  }
  if (window == None) return std::nullopt;
  // The frame as the window manager says it is; without its word, the frame window it put the
  // client in.
  const std::vector<long> extents = CardinalProperty(d, window, "_NET_FRAME_EXTENTS", XA_CARDINAL);
  TRect area;
  if (extents.size() >= 4) {
    area = WithFrame(OuterRect(d, window), extents.data());
  } else {
    area = OuterRect(d, TopLevel(d, window));
  }
  if (area.IsEmpty()) return std::nullopt;
  return area;
}

void DrawPointer(Display* d, PixelBuffer& pixels, int left, int top) {
  int event = 0, error = 0;
  if (!XLib().Xfixes || !XLib().XFixesQueryExtension(d, &event, &error))
    throw Exception("The X server cannot hand out the pointer's image (no XFixes extension)");
  std::unique_ptr<XFixesCursorImage, int (*)(void*)> image(XLib().XFixesGetCursorImage(d), XLib().XFree);
  if (!image) throw Exception("The X server did not hand out the pointer's image");
  const int w = image->width, h = image->height;
  // Xlib hands the 32-bit pixels out as longs.
  std::vector<std::uint32_t> argb(static_cast<std::size_t>(w) * h);
  for (std::size_t i = 0; i < argb.size(); ++i)
    argb[i] = static_cast<std::uint32_t>(image->pixels[i]);
  DrawCursor(pixels, left, top, argb.data(), w, h, image->x - image->xhot,
                      image->y - image->yhot);
}

}  // namespace vcl::platform::x11

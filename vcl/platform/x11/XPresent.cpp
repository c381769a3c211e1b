#include "vcl/platform/x11/XPresent.h"

#include <QtGui/qguiapplication_platform.h>
#include <QGuiApplication>
#include <QWidget>
#include <algorithm>
#include <vector>

#include "vcl/core/Pixels.h"
// Last: Xlib's macros would break the headers above.
#include "vcl/platform/x11/XLib.h"
#include "vcl/platform/x11/XVisual.h"

namespace vcl::platform::x11 {

namespace {

// Null off X: Qt's X11 interface is the xcb platform's alone.
Display* QtDisplay() {
  if (!qGuiApp) return nullptr;
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  return x11 ? x11->display() : nullptr;
}

// Rectangles at most this wide are packed before they are put.
constexpr int kNarrow = 8;

// Same bytes for the same colours: the palette itself is the window's colour map either way.
bool SameLayout(const PixelFormat& a, const PixelFormat& b) {
  return a.BitsPerPixel == b.BitsPerPixel && a.Depth == b.Depth && a.RedMask == b.RedMask &&
         a.GreenMask == b.GreenMask && a.BlueMask == b.BlueMask;
}

}  // namespace

bool XPresenter::Presents(const QWidget& widget) const {
  return widget.internalWinId() == window_;
}

std::unique_ptr<XPresenter> MakeXPresenter(QWidget& widget) {
  const WId id = widget.internalWinId();
  if (!id) return nullptr;
  return XPresenter::ForWindow(id, widget.window() ? widget.window()->winId() : 0);
}

bool XPresenter::Available() {
  return QtDisplay() != nullptr;
}

std::unique_ptr<XPresenter> XPresenter::ForWindow(unsigned long window, unsigned long topLevel) {
  Display* d = QtDisplay();
  if (!d || !window) return nullptr;
  XWindowAttributes attributes;
  if (!x11::XLib().XGetWindowAttributes(d, window, &attributes) || !attributes.screen)
    return nullptr;
  if (attributes.depth != DefaultDepthOfScreen(attributes.screen)) return nullptr;
  std::unique_ptr<XPresenter> p(new XPresenter);
  p->display_ = d;
  p->window_ = window;
  p->depth_ = attributes.depth;
  p->gc_ = DefaultGCOfScreen(attributes.screen);
  // At palette depths: the screen's colour map, as grabs have it. Qt gives its windows a colour
  // map of their own there, which holds no colours.
  const Colormap screenColours = DefaultColormapOfScreen(attributes.screen);
  p->format_ = x11::FormatOf(d, attributes.visual, attributes.depth, screenColours);
  if (p->format_.IsPalette() && attributes.colormap != screenColours &&
      attributes.visual == DefaultVisualOfScreen(attributes.screen)) {
    x11::XLib().XSetWindowColormap(d, window, screenColours);
    if (topLevel && topLevel != window) {
      ::Window windows[] = {window, topLevel};
      x11::XLib().XSetWMColormapWindows(d, topLevel, windows, 2);
    }
  }
  return p;
}

XPresenter::~XPresenter() {
  // After the application's connection is closed there is nothing left to free.
  if (invertGc_ && QtDisplay() == display_)
    x11::XLib().XFreeGC(static_cast<Display*>(display_), static_cast<GC>(invertGc_));
}

void XPresenter::Invert(const TRect& area) {
  if (area.IsEmpty()) return;
  auto* d = static_cast<Display*>(display_);
  if (!invertGc_) {
    XGCValues values{};
    values.function = GXinvert;
    invertGc_ = x11::XLib().XCreateGC(d, window_, GCFunction, &values);
  }
  x11::XLib().XFillRectangle(d, window_, static_cast<GC>(invertGc_), area.Left, area.Top,
                             static_cast<unsigned>(area.Width()),
                             static_cast<unsigned>(area.Height()));
}

void XPresenter::Put(const PixelBuffer& pixels, const TRect& area, int dx, int dy) {
  const TRect r = Intersect(area, Rect(0, 0, pixels.Width(), pixels.Height()));
  if (r.IsEmpty()) return;
  const PixelBuffer* source = &pixels;
  int sx = r.Left, sy = r.Top;
  std::shared_ptr<PixelBuffer> converted;
  if (!SameLayout(pixels.Format(), format_)) {
    converted = PixelBuffer::Allocate(r.Width(), r.Height(), format_);
    pixels::Convert(pixels, r.Left, r.Top, *converted, 0, 0, r.Width(), r.Height());
    source = converted.get();
    sx = sy = 0;
  } else if (format_.BitsPerPixel == 32 && r.Width() <= kNarrow && r.Height() > 1) {
    // A column of a large picture: Xlib would copy it a row at a time through memcpy, which
    // costs more than drawing it. Packed here, the request takes the rows in one piece.
    converted = PixelBuffer::Allocate(r.Width(), r.Height(), format_);
    for (int y = 0; y < r.Height(); ++y) {
      const auto* from = reinterpret_cast<const std::uint32_t*>(pixels.Row(r.Top + y)) + r.Left;
      auto* to = reinterpret_cast<std::uint32_t*>(converted->Row(y));
      for (int x = 0; x < r.Width(); ++x) to[x] = from[x];
    }
    source = converted.get();
    sx = sy = 0;
  }
  // A header over the buffer as it is: Xlib copies the rectangle's rows into the request and
  // splits requests that would be too long.
  XImage image{};
  image.width = source->Width();
  image.height = source->Height();
  image.format = ZPixmap;
  image.data = reinterpret_cast<char*>(const_cast<std::uint8_t*>(source->Data()));
  // Our storage: little-endian pixels, the leftmost pixel in a byte's highest bits.
  image.byte_order = format_.BitsPerPixel == 4 ? MSBFirst : LSBFirst;
  image.bitmap_unit = 8;
  image.bitmap_bit_order = MSBFirst;
  image.bitmap_pad = 32;
  image.depth = depth_;
  image.bytes_per_line = source->Stride();
  image.bits_per_pixel = format_.BitsPerPixel;
  image.red_mask = format_.RedMask;
  image.green_mask = format_.GreenMask;
  image.blue_mask = format_.BlueMask;
  if (!x11::XLib().XInitImage(&image)) return;
  x11::XLib().XPutImage(static_cast<Display*>(display_), window_, static_cast<GC>(gc_), &image, sx,
                        sy, r.Left + dx, r.Top + dy, static_cast<unsigned>(r.Width()),
                        static_cast<unsigned>(r.Height()));
}

void XPresenter::Fill(const TRect& area, std::uint32_t rgb) {
  if (area.IsEmpty()) return;
  // A picture of one colour: the graphics context is the screen's and stays as it is.
  auto solid = PixelBuffer::Allocate(area.Width(), area.Height(), format_);
  const std::uint32_t pixel = format_.PixelFromRgb(rgb);
  for (int y = 0; y < area.Height(); ++y)
    for (int x = 0; x < area.Width(); ++x) solid->SetPixel(x, y, pixel);
  Put(*solid, Rect(0, 0, area.Width(), area.Height()), area.Left, area.Top);
}

void XPresenter::Flush() {
  x11::XLib().XFlush(static_cast<Display*>(display_));
}
void XPresenter::Sync() {
  x11::XLib().XSync(static_cast<Display*>(display_), False);
}

}  // namespace vcl::platform::x11

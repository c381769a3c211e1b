// The desktop of a Wayland compositor as one picture, put together from pictures of its outputs:
// each output is copied alone, in its own device pixels, and the outputs of a lower scale are
// enlarged to the highest one, as grim does.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "vcl/platform/wayland/WaylandScreen.h"

namespace vcl::platform::wayland {
namespace {

// Bilinear: the four pixels around (x, y) of `source`, weighed by their nearness.
std::uint32_t Smooth(const PixelBuffer& source, double x, double y) {
  const int w = source.Width(), h = source.Height();
  x = std::clamp(x, 0.0, w - 1.0);
  y = std::clamp(y, 0.0, h - 1.0);
  const int x0 = static_cast<int>(x), y0 = static_cast<int>(y);
  const int x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1);
  const double fx = x - x0, fy = y - y0;
  const PixelFormat& f = source.Format();
  const std::uint32_t c[4] = {
      f.RgbFromPixel(source.Pixel(x0, y0)), f.RgbFromPixel(source.Pixel(x1, y0)),
      f.RgbFromPixel(source.Pixel(x0, y1)), f.RgbFromPixel(source.Pixel(x1, y1))};
  const double weight[4] = {(1 - fx) * (1 - fy), fx * (1 - fy), (1 - fx) * fy, fx * fy};
  std::uint32_t rgb = 0;
  for (int shift = 0; shift < 24; shift += 8) {
    double v = 0;
    for (int i = 0; i < 4; ++i) v += weight[i] * (c[i] >> shift & 0xFF);
    rgb |= static_cast<std::uint32_t>(std::lround(std::clamp(v, 0.0, 255.0))) << shift;
  }
  return rgb;
}

}  // namespace

double DesktopScale(const std::vector<TOutputInfo>& outputs, const TRect& area) {
  double scale = 0;
  for (const TOutputInfo& o : outputs)
    if (!Intersect(o.Layout, area).IsEmpty()) scale = std::max(scale, o.Scale);
  return scale > 0 ? scale : 1;
}

std::shared_ptr<PixelBuffer> ComposeDesktop(
    const std::vector<std::pair<std::shared_ptr<PixelBuffer>, TRect>>& parts, const TRect& area,
    double scale) {
  const PixelFormat format = parts.front().first->Format();
  const auto at = [scale](std::int64_t v) { return static_cast<int>(std::lround(v * scale)); };
  const int width = at(area.Width()), height = at(area.Height());
  auto target = PixelBuffer::Allocate(width, height, format);
  // Black where no output is: every true-colour format this device reads has black at 0.
  std::memset(target->Data(), 0, static_cast<std::size_t>(target->Stride()) * height);
  for (const auto& [source, layout] : parts) {
    // Where the output lies in the picture, and how large it is there.
    const int dx = at(static_cast<std::int64_t>(layout.Left) - area.Left);
    const int dy = at(static_cast<std::int64_t>(layout.Top) - area.Top);
    const int dw = at(layout.Width()), dh = at(layout.Height());
    const int sw = source->Width(), sh = source->Height();
    if (dw <= 0 || dh <= 0 || sw <= 0 || sh <= 0) continue;
    const bool same = dw == sw && dh == sh && source->Format() == format;
    const bool whole = dw % sw == 0 && dh % sh == 0 && dw / sw == dh / sh;
    const int x0 = std::max(dx, 0), y0 = std::max(dy, 0);
    const int x1 = std::min(dx + dw, width), y1 = std::min(dy + dh, height);
    const PixelFormat& sf = source->Format();
    for (int y = y0; y < y1; ++y) {
      if (same) {
        const int bytes = format.BitsPerPixel / 8;
        std::memcpy(target->Row(y) + static_cast<std::ptrdiff_t>(x0) * bytes,
                    source->Row(y - dy) + static_cast<std::ptrdiff_t>(x0 - dx) * bytes,
                    static_cast<std::size_t>(x1 - x0) * bytes);
        continue;
      }
      for (int x = x0; x < x1; ++x) {
        std::uint32_t rgb;
        if (whole) {
          const int ratio = dw / sw;
          rgb = sf.RgbFromPixel(source->Pixel((x - dx) / ratio, (y - dy) / ratio));
        } else {
          rgb = Smooth(*source, (x - dx + 0.5) * sw / dw - 0.5, (y - dy + 0.5) * sh / dh - 0.5);
        }
        target->SetPixel(x, y, format.PixelFromRgb(rgb));
      }
    }
  }
  return target;
}

}  // namespace vcl::platform::wayland

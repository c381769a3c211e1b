// Canvases and what they draw: colours, pens, lines, rectangles and the scaled copy.
#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "vcl/core/Graphics.h"
#include "vcl/core/Pixels.h"
#include "vcl/core/ScreenDevice.h"
#include "vcl/core/SysUtils.h"

namespace vcl {

namespace {

// The colours the system draws its own parts with, indexed by the low byte of a system colour.
constexpr std::uint32_t kSystemColours[] = {
    0xC8C8C8, 0x000000, 0x99B4D1, 0xBFCDDB, 0xF0F0F0, 0xFFFFFF, 0x646464, 0x000000,
    0x000000, 0x000000, 0xB4B4B4, 0xF4F7FC, 0xABABAB, 0x0078D7, 0xFFFFFF, 0xF0F0F0,
    0xA0A0A0, 0x6D6D6D, 0x000000, 0x000000, 0xFFFFFF, 0x696969, 0xE3E3E3, 0x000000,
    0xFFFFE1, 0xB5B5B5, 0x0066CC, 0xB9D1EA, 0xD7E4F2, 0x3399FF, 0xF0F0F0,
};  // 0x00RRGGBB

using pixels::SwapRedBlue;

// A TColor (0x00BBGGRR, or a system colour) as 0x00RRGGBB.
std::uint32_t RgbOf(TColor color) {
  return SwapRedBlue(static_cast<std::uint32_t>(ColorToRGB(color)));
}

// Products of two 32-bit distances and a factor of two overflow 64 bits; coordinates far
// outside a surface are legal and must not wrap.
__extension__ typedef __int128 Wide;

std::uint32_t AllBits(int bitsPerPixel) {
  return bitsPerPixel >= 32 ? 0xFFFFFFFFu : (1u << bitsPerPixel) - 1;
}

// The pixels of a line from (x0, y0) towards (x1, y1), the last one excluded: step i along the
// longer axis, the shorter one rounded to the nearest pixel (Bresenham's choice). The longer axis
// is clipped in closed form and the walk starts where it enters the surface, so that a line
// reaching far outside costs only its part across the surface. Coordinates are ints: a distance
// fits 32 bits unsigned, and every number below fits 64.
struct Line {
  Line(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1) : x0(x0), y0(y0) {
    const std::int64_t adx = x1 > x0 ? x1 - x0 : x0 - x1, ady = y1 > y0 ? y1 - y0 : y0 - y1;
    xMajor = adx >= ady;
    steps = static_cast<std::uint64_t>(std::max(adx, ady));
    minor = static_cast<std::uint64_t>(xMajor ? ady : adx);
    sx = x1 >= x0 ? 1 : -1;
    sy = y1 >= y0 ? 1 : -1;
  }

  // Where step i lies on the shorter axis: floor((2·i·minor + steps) / (2·steps)), with the
  // remainder of that division, which Bresenham's walk carries from step to step. i·minor fits
  // 64 bits (both are below 2^32); the rest is below 2^35.
  struct Minor {
    std::uint64_t offset, remainder;
  };
  Minor MinorAt(std::uint64_t i) const {
    const std::uint64_t p = i * minor, q = p / steps, r = p % steps;
    const std::uint64_t n = 2 * r + steps;
    return {q + n / (2 * steps), n % (2 * steps)};
  }
  void Advance(Minor& m) const {
    m.remainder += 2 * minor;
    if (m.remainder >= 2 * steps) {
      m.remainder -= 2 * steps;
      ++m.offset;
    }
  }
  std::int64_t X(std::int64_t i) const {
    return x0 + sx * (xMajor ? i : static_cast<std::int64_t>(MinorAt(i).offset));
  }
  std::int64_t Y(std::int64_t i) const {
    return y0 + sy * (xMajor ? static_cast<std::int64_t>(MinorAt(i).offset) : i);
  }

  // Calls plot(x, y) for steps [first, last).
  template <typename Plot>
  void Walk(std::int64_t first, std::int64_t last, Plot plot) const {
    Minor m = MinorAt(static_cast<std::uint64_t>(first));
    for (std::int64_t i = first; i < last; ++i, Advance(m)) {
      const std::int64_t offset = static_cast<std::int64_t>(m.offset);
      plot(xMajor ? x0 + sx * i : x0 + sx * offset, xMajor ? y0 + sy * offset : y0 + sy * i);
    }
  }

  // The steps [first, last) that lie inside `width` × `height`: the longer axis's range in
  // closed form, then the shorter axis's by walking that range, which is at most the surface's
  // extent long. Inside steps are contiguous: both coordinates move monotonically.
  std::pair<std::int64_t, std::int64_t> Inside(std::int64_t width, std::int64_t height) const {
    const std::int64_t start = xMajor ? x0 : y0, step = xMajor ? sx : sy;
    const std::int64_t size = xMajor ? width : height, across = xMajor ? height : width;
    std::int64_t lo = step > 0 ? -start : start - (size - 1);
    std::int64_t hi = step > 0 ? size - start : start + 1;
    lo = std::max<std::int64_t>(lo, 0);
    hi = std::min<std::int64_t>(hi, static_cast<std::int64_t>(steps));
    if (minor == 0) {  // straight: the other coordinate stays where it is
      const std::int64_t c = xMajor ? y0 : x0;
      return c >= 0 && c < across && lo < hi ? std::pair{lo, hi} : std::pair{hi, hi};
    }
    std::int64_t first = hi, last = hi;
    bool entered = false;
    Walk(lo, hi, [&, i = lo](std::int64_t x, std::int64_t y) mutable {
      const std::int64_t c = xMajor ? y : x;
      const bool in = c >= 0 && c < across;
      if (in && !entered) first = i, entered = true;
      if (!in && entered && last == hi) last = i;
      ++i;
    });
    if (!entered) return {hi, hi};
    return {first, last};
  }

  std::int64_t x0, y0;
  bool xMajor;
  std::uint64_t steps, minor;
  std::int64_t sx, sy;
};

// Nearest-neighbour sampling along one axis: which source coordinate each destination pixel
// takes, for the destination pixels that lie on both surfaces.
struct AxisMap {
  int first = 0;            // first destination coordinate written
  std::vector<int> source;  // source coordinate of each destination coordinate from `first`
  bool Empty() const { return source.empty(); }
  int End() const { return first + static_cast<int>(source.size()); }
};

AxisMap MapAxis(std::int64_t destStart, std::int64_t destLength, std::int64_t sourceStart,
                std::int64_t sourceLength, int destSize, int sourceSize) {
  AxisMap map;
  const std::int64_t from = std::max<std::int64_t>(destStart, 0);
  const std::int64_t to = std::min<std::int64_t>(destStart + destLength, destSize);
  for (std::int64_t d = from; d < to; ++d) {
    // The source pixel under the centre of the destination pixel.
    const std::int64_t s =
        sourceStart + static_cast<std::int64_t>((Wide{2} * (d - destStart) + 1) * sourceLength /
                                                (Wide{2} * destLength));
    if (s < 0) continue;
    if (s >= sourceSize) break;
    if (map.source.empty()) map.first = static_cast<int>(d);
    map.source.push_back(static_cast<int>(s));
  }
  return map;
}

}  // namespace

TColor ColorToRGB(TColor color) {
  if (color >= 0) return color;
  const std::size_t index = static_cast<std::uint32_t>(color) & 0xFF;
  if (index >= std::size(kSystemColours)) return clBlack;
  return static_cast<TColor>(SwapRedBlue(kSystemColours[index]));
}

// ---------------------------------------------------------------------------------------------
// Canvases

namespace {

// The pen's effect on one pixel: its colour, or every stored bit inverted.
struct Ink {
  bool invert;
  std::uint32_t value;
  void Apply(PixelBuffer& pixels, int x, int y) const {
    pixels.SetPixel(x, y, invert ? pixels.Pixel(x, y) ^ value : value);
  }
};

Ink InkFor(TPenMode mode, TColor color, const PixelFormat& format) {
  if (mode == TPenMode::pmNot) return {true, AllBits(format.BitsPerPixel)};
  return {false, format.PixelFromRgb(RgbOf(color))};
}

// Inverting whole bytes needs no decoding: the tracker draws a full-screen crosshair (a 4K row
// and column) at every mouse move, which pixel by pixel costs several times the memory traffic.
bool InvertsBytes(const PixelBuffer& pixels, const Ink& ink) {
  return ink.invert && pixels.Format().BitsPerPixel % 8 == 0;
}

// Clipped to the buffer; the ends may lie anywhere.
void HorizontalSpan(PixelBuffer& pixels, const Ink& ink, std::int64_t y, std::int64_t x0,
                    std::int64_t x1) {
  if (y < 0 || y >= pixels.Height()) return;
  x0 = std::max<std::int64_t>(x0, 0);
  x1 = std::min<std::int64_t>(x1, pixels.Width());
  if (x0 < x1 && InvertsBytes(pixels, ink)) {
    const std::int64_t bytes = pixels.Format().BitsPerPixel / 8;
    std::uint8_t* p = pixels.Row(static_cast<int>(y));
    for (std::int64_t i = x0 * bytes, end = x1 * bytes; i < end; ++i)
      p[i] = static_cast<std::uint8_t>(~p[i]);
    return;
  }
  for (std::int64_t x = x0; x < x1; ++x)
    ink.Apply(pixels, static_cast<int>(x), static_cast<int>(y));
}

void VerticalSpan(PixelBuffer& pixels, const Ink& ink, std::int64_t x, std::int64_t y0,
                  std::int64_t y1) {
  if (x < 0 || x >= pixels.Width()) return;
  y0 = std::max<std::int64_t>(y0, 0);
  y1 = std::min<std::int64_t>(y1, pixels.Height());
  if (y0 < y1 && InvertsBytes(pixels, ink)) {
    const std::int64_t bytes = pixels.Format().BitsPerPixel / 8;
    if (bytes == 4) {
      // One word a row: a column of a large picture costs a cache miss a row, nothing more.
      std::uint8_t* p = pixels.Row(static_cast<int>(y0)) + x * 4;
      const std::ptrdiff_t stride = pixels.Stride();
      for (std::int64_t y = y0; y < y1; ++y, p += stride) {
        std::uint32_t v;
        std::memcpy(&v, p, 4);
        v = ~v;
        std::memcpy(p, &v, 4);
      }
      return;
    }
    for (std::int64_t y = y0; y < y1; ++y) {
      std::uint8_t* p = pixels.Row(static_cast<int>(y)) + x * bytes;
      for (std::int64_t i = 0; i < bytes; ++i) p[i] = static_cast<std::uint8_t>(~p[i]);
    }
    return;
  }
  for (std::int64_t y = y0; y < y1; ++y)
    ink.Apply(pixels, static_cast<int>(x), static_cast<int>(y));
}

}  // namespace

TCanvas::TCanvas() = default;
TCanvas::TCanvas(TBitmap* owner) : owner_(owner) {}
TCanvas::~TCanvas() = default;

void TCanvas::RequireHandle() const {
  if (!owner_ && !dc_) throw EInvalidOperation(SNoCanvasHandle);
}

void TCanvas::RequireDrawable() const {
  RequireHandle();
  // The screen's device context is only ever read from.
  if (!owner_) throw EInvalidOperation(SNoCanvasHandle);
}

PixelBuffer* TCanvas::Target() {
  RequireDrawable();
  return owner_->BeginDraw();
}

TRect TCanvas::Bounds() const {
  if (owner_) return owner_->Empty() ? TRect{} : Rect(0, 0, owner_->Width(), owner_->Height());
  if (dc_) {
    ScreenDevice& screen = CurrentScreenDevice();
    return Rect(0, 0, screen.Width(), screen.Height());
  }
  return TRect{};
}

void TCanvas::Changed(const TRect& r, bool inverted) {
  if (!owner_) return;
  owner_->changeInverts_ = inverted;
  owner_->EndDraw(r);
  owner_->changeInverts_ = false;
}

void TCanvas::MoveTo(int x, int y) {
  RequireHandle();
  penPos_ = {x, y};
}

void TCanvas::LineTo(int x, int y) {
  RequireDrawable();
  const TPoint from = penPos_;
  penPos_ = {x, y};
  const TRect bounds = Bounds();
  const Line line(from.X, from.Y, x, y);
  if (line.steps == 0 || bounds.IsEmpty()) return;
  const auto [first, last] = line.Inside(bounds.Width(), bounds.Height());
  // Nothing on the surface: a shared image stays shared.
  if (first >= last) return;
  PixelBuffer* pixels = Target();
  if (!pixels) return;
  const Ink ink = InkFor(pen_.Mode(), pen_.Color(), pixels->Format());
  const bool straight = from.Y == y || from.X == x;
  if (from.Y == y) {
    // Covers from.X up to, not including, x, in either direction.
    const std::int64_t lo = from.X < x ? from.X : std::int64_t{x} + 1,
                       hi = from.X < x ? x : std::int64_t{from.X} + 1;
    HorizontalSpan(*pixels, ink, y, lo, hi);
  } else if (from.X == x) {
    const std::int64_t lo = from.Y < y ? from.Y : std::int64_t{y} + 1,
                       hi = from.Y < y ? y : std::int64_t{from.Y} + 1;
    VerticalSpan(*pixels, ink, x, lo, hi);
  } else {
    line.Walk(first, last, [&](std::int64_t px, std::int64_t py) {
      ink.Apply(*pixels, static_cast<int>(px), static_cast<int>(py));
    });
  }
  const std::int64_t ax = line.X(first), bx = line.X(last - 1), ay = line.Y(first),
                     by = line.Y(last - 1);
  Changed(Rect(static_cast<int>(std::min(ax, bx)), static_cast<int>(std::min(ay, by)),
               static_cast<int>(std::max(ax, bx) + 1), static_cast<int>(std::max(ay, by) + 1)),
          straight && ink.invert);
}

void TCanvas::Rectangle(int x1, int y1, int x2, int y2) {
  RequireDrawable();
  const int left = std::min(x1, x2), right = std::max(x1, x2);
  const int top = std::min(y1, y2), bottom = std::max(y1, y2);
  if (left == right || top == bottom ||
      Intersect(Rect(left, top, right, bottom), Bounds()).IsEmpty())
    return;
  PixelBuffer* pixels = Target();
  if (!pixels) return;
  const PixelFormat& format = pixels->Format();
  // The pen's mode applies to the brush as well, as a raster operation does to everything drawn.
  const bool fill = brush_.Style() != TBrushStyle::bsClear;
  if (fill) {
    const Ink paint = InkFor(pen_.Mode(), brush_.Color(), format);
    for (std::int64_t y = std::int64_t{top} + 1; y < bottom - 1; ++y)
      HorizontalSpan(*pixels, paint, y, std::int64_t{left} + 1, right - 1);
  }
  const Ink ink = InkFor(pen_.Mode(), pen_.Color(), format);
  // Each outline pixel exactly once, so that an inverting pen drawn twice leaves no trace.
  const std::int64_t lastX = std::int64_t{right} - 1, lastY = std::int64_t{bottom} - 1;
  HorizontalSpan(*pixels, ink, top, left, right);
  if (lastY > top) HorizontalSpan(*pixels, ink, lastY, left, right);
  VerticalSpan(*pixels, ink, left, std::int64_t{top} + 1, lastY);
  if (lastX > left) VerticalSpan(*pixels, ink, lastX, std::int64_t{top} + 1, lastY);
  if (fill) {
    Changed(Rect(left, top, right, bottom));
    return;
  }
  // Only the outline changed: a display repaints four thin strips, not the inside.
  Changed(Rect(left, top, right, top + 1), ink.invert);
  if (lastY > top) Changed(Rect(left, bottom - 1, right, bottom), ink.invert);
  Changed(Rect(left, top + 1, left + 1, bottom - 1), ink.invert);
  if (lastX > left) Changed(Rect(right - 1, top + 1, right, bottom - 1), ink.invert);
}

void TCanvas::CopyRect(const TRect& dest, TCanvas* source, const TRect& sourceRect) {
  RequireDrawable();
  if (!source) throw EInvalidOperation(SNoCanvasHandle);
  source->RequireHandle();
  const std::int64_t dw = std::int64_t{dest.Right} - dest.Left,
                     dh = std::int64_t{dest.Bottom} - dest.Top;
  const std::int64_t sw = std::int64_t{sourceRect.Right} - sourceRect.Left;
  const std::int64_t sh = std::int64_t{sourceRect.Bottom} - sourceRect.Top;
  if (dw <= 0 || dh <= 0 || sw <= 0 || sh <= 0) return;
  const TRect to = Bounds(), from = source->Bounds();
  if (to.IsEmpty() || from.IsEmpty()) return;
  const AxisMap xs = MapAxis(dest.Left, dw, sourceRect.Left, sw, to.Right, from.Right);
  const AxisMap ys = MapAxis(dest.Top, dh, sourceRect.Top, sh, to.Bottom, from.Bottom);
  if (xs.Empty() || ys.Empty()) return;
  const bool oneToOne = dw == sw && dh == sh;
  const TRect needed =
      Rect(xs.source.front(), ys.source.front(), xs.source.back() + 1, ys.source.back() + 1);

  std::shared_ptr<const PixelBuffer> keep;
  const PixelBuffer* pixels = nullptr;
  int originX = 0, originY = 0;
  if (source->owner_) {
    if (source->owner_ == owner_) keep = owner_->Pixels()->Clone();  // the copy may overlap itself
    pixels = keep ? keep.get() : source->owner_->Pixels();
  } else {
    std::shared_ptr<PixelBuffer> read = CurrentScreenDevice().Read(needed);
    const bool wholeImage =
        xs.first == 0 && xs.End() == to.Right && ys.first == 0 && ys.End() == to.Bottom;
    // The usual grab: the screen's buffer becomes the image as it is, without a second frame.
    if (oneToOne && wholeImage && !owner_->Materialised() && read->Format() == owner_->Format() &&
        read->Width() == to.Right && read->Height() == to.Bottom) {
      owner_->AdoptPixels(std::move(read));
      return;
    }
    keep = std::move(read);
    pixels = keep.get();
    originX = needed.Left;
    originY = needed.Top;
  }

  PixelBuffer* target = Target();
  if (!target) return;
  const int width = static_cast<int>(xs.source.size()), height = static_cast<int>(ys.source.size());
  if (oneToOne && pixels->Format() == target->Format()) {
    pixels::Convert(*pixels, needed.Left - originX, needed.Top - originY, *target, xs.first,
                    ys.first, width, height);
  } else {
    pixels::Converter convert(pixels->Format(), target->Format());
    const int bpp = target->Format().BitsPerPixel;
    for (int r = 0; r < height; ++r) {
      const int dy = ys.first + r;
      // Upscaled rows repeat the row above them.
      if (r > 0 && ys.source[r] == ys.source[r - 1] && bpp % 8 == 0) {
        const std::size_t bytes = static_cast<std::size_t>(bpp / 8);
        std::memcpy(target->Row(dy) + static_cast<std::size_t>(xs.first) * bytes,
                    target->Row(dy - 1) + static_cast<std::size_t>(xs.first) * bytes,
                    static_cast<std::size_t>(width) * bytes);
        continue;
      }
      const int sy = ys.source[r] - originY;
      for (int c = 0; c < width; ++c)
        target->SetPixel(xs.first + c, dy, convert(pixels->Pixel(xs.source[c] - originX, sy)));
    }
  }
  Changed(Rect(xs.first, ys.first, xs.End(), ys.End()));
}

}  // namespace vcl

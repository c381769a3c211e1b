#include "vcl/Graphics.h"

#include <sys/mman.h>

#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "vcl/Bmp.h"
#include "vcl/ScreenDevice.h"
#include "vcl/SysUtils.h"

namespace vcl {

namespace {

// Products of two 32-bit distances and a factor of two overflow 64 bits; coordinates far
// outside a surface are legal and must not wrap.
__extension__ typedef __int128 Wide;

// The colours the system draws its own parts with, indexed by the low byte of a system colour.
constexpr std::uint32_t kSystemColours[] = {
    0xC8C8C8, 0x000000, 0x99B4D1, 0xBFCDDB, 0xF0F0F0, 0xFFFFFF, 0x646464, 0x000000,
    0x000000, 0x000000, 0xB4B4B4, 0xF4F7FC, 0xABABAB, 0x0078D7, 0xFFFFFF, 0xF0F0F0,
    0xA0A0A0, 0x6D6D6D, 0x000000, 0x000000, 0xFFFFFF, 0x696969, 0xE3E3E3, 0x000000,
    0xFFFFE1, 0xB5B5B5, 0x0066CC, 0xB9D1EA, 0xD7E4F2, 0x3399FF, 0xF0F0F0,
};  // 0x00RRGGBB

std::uint32_t SwapRedBlue(std::uint32_t c) {
  return (c & 0x00FF00) | (c & 0xFF) << 16 | (c >> 16 & 0xFF);
}

// A TColor (0x00BBGGRR, or a system colour) as 0x00RRGGBB.
std::uint32_t RgbOf(TColor color) {
  return SwapRedBlue(static_cast<std::uint32_t>(ColorToRGB(color)));
}

int ChannelShift(std::uint32_t mask) {
  return mask ? std::countr_zero(mask) : 0;
}
int ChannelBits(std::uint32_t mask) {
  return mask ? std::bit_width(mask >> std::countr_zero(mask)) : 0;
}

// An 8-bit channel value widened or narrowed to the channel's width: the top bits when
// narrower, the bits repeated when wider, so that 0xFF becomes all ones at any width.
std::uint32_t ChannelFromByte(std::uint32_t byte, std::uint32_t mask) {
  const int bits = ChannelBits(mask);
  if (bits == 0) return 0;
  std::uint64_t v = 0;
  int filled = 0;
  while (filled < bits) {
    v = v << 8 | byte;
    filled += 8;
  }
  v >>= filled - bits;
  return static_cast<std::uint32_t>(v << ChannelShift(mask)) & mask;
}

// The top 8 bits of a channel; a narrower channel's bits are repeated to fill the byte.
std::uint32_t ByteFromChannel(std::uint32_t pixel, std::uint32_t mask) {
  const int bits = ChannelBits(mask);
  if (bits == 0) return 0;
  const std::uint32_t v = (pixel & mask) >> ChannelShift(mask);
  if (bits >= 8) return v >> (bits - 8) & 0xFF;
  std::uint32_t r = 0;
  int filled = 0;
  while (filled < 8) {
    r = r << bits | v;
    filled += bits;
  }
  return r >> (filled - 8) & 0xFF;
}

std::uint32_t AllBits(int bitsPerPixel) {
  return bitsPerPixel >= 32 ? 0xFFFFFFFFu : (1u << bitsPerPixel) - 1;
}

// Refuses images whose size in bytes cannot even be expressed, before anything is allocated.
std::size_t ByteSize(int width, int height, const PixelFormat& format) {
  if (width < 0 || height < 0) throw EOutOfResources(SOutOfResources);
  const std::uint64_t stride = static_cast<std::uint64_t>(format.StrideFor(width));  // >= 0 here
  const std::uint64_t size = stride * static_cast<std::uint64_t>(height);
  if (stride > static_cast<std::uint64_t>(std::numeric_limits<int>::max()) ||
      (height != 0 && size / static_cast<std::uint64_t>(height) != stride) ||
      size > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()))
    throw EOutOfResources(SOutOfResources);
  return static_cast<std::size_t>(size);
}

void FillSpan(PixelBuffer& pixels, int y, int x0, int x1, std::uint32_t value) {
  for (int x = x0; x < x1; ++x) pixels.SetPixel(x, y, value);
}

void FillWhite(PixelBuffer& pixels) {
  if (pixels.Height() == 0) return;
  FillSpan(pixels, 0, 0, pixels.Width(), pixels.Format().PixelFromRgb(0xFFFFFF));
  const std::size_t bytes = static_cast<std::size_t>(pixels.Stride());
  for (int y = 1; y < pixels.Height(); ++y) std::memcpy(pixels.Row(y), pixels.Row(0), bytes);
}

// `width` × `height` pixels between two buffers of one format.
void CopySameFormat(const PixelBuffer& from, int sx, int sy, PixelBuffer& to, int dx, int dy,
                    int width, int height) {
  const int bpp = from.Format().BitsPerPixel;
  if (bpp % 8 == 0) {
    const std::size_t bytes = static_cast<std::size_t>(bpp / 8);
    for (int r = 0; r < height; ++r)
      std::memcpy(to.Row(dy + r) + static_cast<std::size_t>(dx) * bytes,
                  from.Row(sy + r) + static_cast<std::size_t>(sx) * bytes,
                  static_cast<std::size_t>(width) * bytes);
    return;
  }
  for (int r = 0; r < height; ++r)
    for (int c = 0; c < width; ++c) to.SetPixel(dx + c, dy + r, from.Pixel(sx + c, sy + r));
}

// Maps pixel values of one format to the nearest of another, through RGB.
class Converter {
 public:
  Converter(const PixelFormat& from, const PixelFormat& to)
      : from_(from), to_(to), same_(from == to) {
    if (!same_ && from.BitsPerPixel <= 8) {
      table_.resize(std::size_t{1} << from.BitsPerPixel);
      for (std::uint32_t i = 0; i < table_.size(); ++i)
        table_[i] = to.PixelFromRgb(from.RgbFromPixel(i));
    }
  }
  std::uint32_t operator()(std::uint32_t pixel) {
    if (same_) return pixel;
    if (!table_.empty()) return table_[pixel];
    if (pixel != lastFrom_ || !haveLast_) {
      lastFrom_ = pixel;
      lastTo_ = to_.PixelFromRgb(from_.RgbFromPixel(pixel));
      haveLast_ = true;
    }
    return lastTo_;
  }

 private:
  const PixelFormat& from_;
  const PixelFormat& to_;
  bool same_;
  std::vector<std::uint32_t> table_;
  std::uint32_t lastFrom_ = 0, lastTo_ = 0;
  bool haveLast_ = false;
};

TRect Cover(int oldWidth, int oldHeight, int newWidth, int newHeight) {
  return Rect(0, 0, std::max({oldWidth, newWidth, 0}), std::max({oldHeight, newHeight, 0}));
}

// The first index in [lo, hi) for which `pred` holds, `pred` being false and then true; hi if none.
template <typename Pred>
std::int64_t FirstTrue(std::int64_t lo, std::int64_t hi, Pred pred) {
  while (lo < hi) {
    const std::int64_t mid = lo + (hi - lo) / 2;
    if (pred(mid))
      hi = mid;
    else
      lo = mid + 1;
  }
  return lo;
}

// The pixels of a line from (x0, y0) towards (x1, y1), the last one excluded: step i along the
// longer axis, the shorter one rounded to the nearest pixel. Written in closed form so that the
// part inside a surface is found without walking the part outside.
struct Line {
  Line(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1) : x0(x0), y0(y0) {
    const std::int64_t adx = x1 > x0 ? x1 - x0 : x0 - x1, ady = y1 > y0 ? y1 - y0 : y0 - y1;
    xMajor = adx >= ady;
    steps = std::max(adx, ady);
    minor = xMajor ? ady : adx;
    sx = x1 >= x0 ? 1 : -1;
    sy = y1 >= y0 ? 1 : -1;
  }
  std::int64_t MinorOffset(std::int64_t i) const {
    return static_cast<std::int64_t>((Wide{2} * i * minor + steps) / (Wide{2} * steps));
  }
  std::int64_t X(std::int64_t i) const { return x0 + sx * (xMajor ? i : MinorOffset(i)); }
  std::int64_t Y(std::int64_t i) const { return y0 + sy * (xMajor ? MinorOffset(i) : i); }

  // The steps [first, last) that lie inside `width` × `height`.
  std::pair<std::int64_t, std::int64_t> Inside(std::int64_t width, std::int64_t height) const {
    std::int64_t lo = 0, hi = steps;
    auto clip = [&](auto coord, std::int64_t size, int direction) {
      // coord(i) moves monotonically in `direction`.
      if (direction > 0) {
        lo = FirstTrue(lo, hi, [&](std::int64_t i) { return coord(i) >= 0; });
        hi = FirstTrue(lo, hi, [&](std::int64_t i) { return coord(i) >= size; });
      } else {
        lo = FirstTrue(lo, hi, [&](std::int64_t i) { return coord(i) < size; });
        hi = FirstTrue(lo, hi, [&](std::int64_t i) { return coord(i) < 0; });
      }
    };
    clip([this](std::int64_t i) { return X(i); }, width, static_cast<int>(sx));
    clip([this](std::int64_t i) { return Y(i); }, height, static_cast<int>(sy));
    return {lo, hi};
  }

  std::int64_t x0, y0;
  bool xMajor;
  std::int64_t steps, minor, sx, sy;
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
// Pixel formats

std::uint32_t PixelFormat::PixelFromRgb(std::uint32_t rgb) const {
  const std::uint32_t r = rgb >> 16 & 0xFF, g = rgb >> 8 & 0xFF, b = rgb & 0xFF;
  if (!IsPalette())
    return ChannelFromByte(r, RedMask) | ChannelFromByte(g, GreenMask) |
           ChannelFromByte(b, BlueMask);
  const std::size_t usable =
      std::min<std::size_t>(Palette.size(), std::size_t{1} << std::min(BitsPerPixel, 16));
  std::uint32_t best = 0;
  std::int64_t bestDistance = std::numeric_limits<std::int64_t>::max();
  for (std::size_t i = 0; i < usable; ++i) {
    const std::uint32_t c = Palette[i];
    const std::int64_t dr = static_cast<std::int64_t>(c >> 16 & 0xFF) - r;
    const std::int64_t dg = static_cast<std::int64_t>(c >> 8 & 0xFF) - g;
    const std::int64_t db = static_cast<std::int64_t>(c & 0xFF) - b;
    const std::int64_t distance = dr * dr + dg * dg + db * db;
    if (distance < bestDistance) {
      bestDistance = distance;
      best = static_cast<std::uint32_t>(i);
      if (distance == 0) break;
    }
  }
  return best;
}

std::uint32_t PixelFormat::RgbFromPixel(std::uint32_t pixel) const {
  if (IsPalette()) return pixel < Palette.size() ? Palette[pixel] & 0xFFFFFF : 0;
  return ByteFromChannel(pixel, RedMask) << 16 | ByteFromChannel(pixel, GreenMask) << 8 |
         ByteFromChannel(pixel, BlueMask);
}

PixelFormat PixelFormat::Rgb32() {
  return PixelFormat{};
}

PixelFormat PixelFormat::Rgb24() {
  PixelFormat f;
  f.BitsPerPixel = 24;
  return f;
}

PixelFormat PixelFormat::Rgb565() {
  PixelFormat f;
  f.BitsPerPixel = 16;
  f.Depth = 16;
  f.RedMask = 0xF800, f.GreenMask = 0x07E0, f.BlueMask = 0x001F;
  return f;
}

PixelFormat PixelFormat::Rgb555() {
  PixelFormat f;
  f.BitsPerPixel = 16;
  f.Depth = 15;
  f.RedMask = 0x7C00, f.GreenMask = 0x03E0, f.BlueMask = 0x001F;
  return f;
}

PixelFormat PixelFormat::Rgb30() {
  PixelFormat f;
  f.BitsPerPixel = 32;
  f.Depth = 30;
  f.RedMask = 0x3FF00000, f.GreenMask = 0x000FFC00, f.BlueMask = 0x000003FF;
  return f;
}

PixelFormat PixelFormat::Indexed(int bitsPerPixel, std::vector<std::uint32_t> palette) {
  PixelFormat f;
  f.BitsPerPixel = bitsPerPixel;
  f.Depth = bitsPerPixel;
  f.RedMask = f.GreenMask = f.BlueMask = 0;
  f.Palette = std::move(palette);
  return f;
}

PixelFormat PixelFormat::Mono() {
  return Indexed(1, {0x000000, 0xFFFFFF});
}

// ---------------------------------------------------------------------------------------------
// Pixel buffers

PixelBuffer::PixelBuffer(int width, int height, int stride, PixelFormat format, std::uint8_t* data,
                         Release release)
    : width_(width),
      height_(height),
      stride_(stride),
      format_(std::move(format)),
      data_(data),
      release_(std::move(release)) {}

PixelBuffer::~PixelBuffer() {
  if (release_) release_(data_);
}

namespace {

// The last screen-sized block given back, kept for the next grab: fresh huge pages cost faults,
// zeroing and at times the kernel's compaction, more than the grab itself.
class SpareBlock {
 public:
  static SpareBlock& Instance() {
    static SpareBlock* spare = new SpareBlock;  // never destroyed: buffers may outlive statics
    return *spare;
  }
  std::uint8_t* Take(std::size_t size) {
    std::lock_guard lock(mutex_);
    if (!data_ || size_ != size) return nullptr;
    return std::exchange(data_, nullptr);
  }
  void Give(std::uint8_t* data, std::size_t size) {
    std::uint8_t* old = nullptr;
    {
      std::lock_guard lock(mutex_);
      old = std::exchange(data_, data);
      size_ = size;
    }
    std::free(old);
  }

 private:
  std::mutex mutex_;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace

std::shared_ptr<PixelBuffer> PixelBuffer::Allocate(int width, int height,
                                                   const PixelFormat& format) {
  const std::size_t size = ByteSize(width, height, format);
  errno = 0;
  // A screen-sized picture in huge pages: a full-height column (the tracker's crosshair) then
  // touches a few pages instead of one per row, and page walks are dear under virtualisation.
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  const bool huge = size >= 2 * kHugePage;
  const std::size_t rounded = (size + kHugePage - 1) / kHugePage * kHugePage;
  std::uint8_t* data = huge ? SpareBlock::Instance().Take(rounded) : nullptr;
  if (!data) {
    data = static_cast<std::uint8_t*>(huge ? std::aligned_alloc(kHugePage, rounded)
                                           : std::malloc(size ? size : 1));
    if (data && huge) madvise(data, rounded, MADV_HUGEPAGE);
  }
  if (!data) {
    const int error = errno;
    throw EOutOfResources(error ? std::strerror(error) : SOutOfResources);
  }
  Release release = [](std::uint8_t* p) { std::free(p); };
  if (huge) release = [rounded](std::uint8_t* p) { SpareBlock::Instance().Give(p, rounded); };
  try {
    // ByteSize has checked that the stride fits an int.
    return std::make_shared<PixelBuffer>(width, height, static_cast<int>(format.StrideFor(width)),
                                         format, data, std::move(release));
  } catch (...) {
    std::free(data);
    throw;
  }
}

std::shared_ptr<PixelBuffer> PixelBuffer::Clone() const {
  auto copy = Allocate(width_, height_, format_);
  const std::size_t bytes = static_cast<std::size_t>(std::min(stride_, copy->Stride()));
  for (int y = 0; y < height_; ++y) std::memcpy(copy->Row(y), Row(y), bytes);
  return copy;
}

std::uint32_t PixelBuffer::Pixel(int x, int y) const {
  const std::uint8_t* row = Row(y);
  switch (format_.BitsPerPixel) {
    case 1:
      return row[x >> 3] >> (7 - (x & 7)) & 1u;
    case 4:
      return row[x >> 1] >> ((x & 1) ? 0 : 4) & 0xFu;
    case 8:
      return row[x];
    case 16: {
      const std::uint8_t* p = row + 2 * static_cast<std::ptrdiff_t>(x);
      return static_cast<std::uint32_t>(p[0] | p[1] << 8);
    }
    case 24: {
      const std::uint8_t* p = row + 3 * static_cast<std::ptrdiff_t>(x);
      return static_cast<std::uint32_t>(p[0] | p[1] << 8 | p[2] << 16);
    }
    default: {
      const std::uint8_t* p = row + 4 * static_cast<std::ptrdiff_t>(x);
      return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
             static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
    }
  }
}

void PixelBuffer::SetPixel(int x, int y, std::uint32_t value) {
  std::uint8_t* row = Row(y);
  switch (format_.BitsPerPixel) {
    case 1: {
      const int shift = 7 - (x & 7);
      std::uint8_t& b = row[x >> 3];
      b = static_cast<std::uint8_t>((b & ~(1u << shift)) | (value & 1u) << shift);
      break;
    }
    case 4: {
      const int shift = (x & 1) ? 0 : 4;
      std::uint8_t& b = row[x >> 1];
      b = static_cast<std::uint8_t>((b & ~(0xFu << shift)) | (value & 0xFu) << shift);
      break;
    }
    case 8:
      row[x] = static_cast<std::uint8_t>(value);
      break;
    case 16: {
      std::uint8_t* p = row + 2 * static_cast<std::ptrdiff_t>(x);
      p[0] = static_cast<std::uint8_t>(value);
      p[1] = static_cast<std::uint8_t>(value >> 8);
      break;
    }
    case 24: {
      std::uint8_t* p = row + 3 * static_cast<std::ptrdiff_t>(x);
      p[0] = static_cast<std::uint8_t>(value);
      p[1] = static_cast<std::uint8_t>(value >> 8);
      p[2] = static_cast<std::uint8_t>(value >> 16);
      break;
    }
    default: {
      std::uint8_t* p = row + 4 * static_cast<std::ptrdiff_t>(x);
      p[0] = static_cast<std::uint8_t>(value);
      p[1] = static_cast<std::uint8_t>(value >> 8);
      p[2] = static_cast<std::uint8_t>(value >> 16);
      p[3] = static_cast<std::uint8_t>(value >> 24);
      break;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Bitmaps

// One image, shared by the bitmaps that were assigned from each other.
struct TBitmap::Image {
  int width = 0, height = 0;
  PixelFormat format;
  // Null until the pixels are first needed; the image is all white until then. A grab that
  // replaces the whole image never pays for a white frame.
  std::shared_ptr<PixelBuffer> pixels;
  std::shared_ptr<const TDib> dib;

  PixelBuffer* Materialise() {
    if (!pixels) {
      auto fresh = PixelBuffer::Allocate(width, height, format);
      FillWhite(*fresh);
      pixels = std::move(fresh);
    }
    return pixels.get();
  }
};

TBitmap::TBitmap() = default;
TBitmap::~TBitmap() = default;

void TBitmap::SetWidth(int width) {
  if (width == width_) return;
  const int old = width_;
  width_ = width;
  try {
    Resize();
  } catch (...) {
    width_ = old;
    throw;
  }
}

void TBitmap::SetHeight(int height) {
  if (height == height_) return;
  const int old = height_;
  height_ = height;
  try {
    Resize();
  } catch (...) {
    height_ = old;
    throw;
  }
}

void TBitmap::Resize() {
  const int oldWidth = image_ ? image_->width : 0, oldHeight = image_ ? image_->height : 0;
  if (width_ <= 0 || height_ <= 0) {
    if (!image_) return;
    image_.reset();
    Changed(Cover(oldWidth, oldHeight, 0, 0));
    return;
  }
  if (image_ && image_->width == width_ && image_->height == height_) return;
  auto next = std::make_shared<Image>();
  next->width = width_;
  next->height = height_;
  // An existing image keeps its format; a new one is made compatible with the screen as it is now.
  next->format = image_ ? image_->format : CurrentScreenDevice().Format();
  ByteSize(width_, height_, next->format);
  if (image_ && image_->pixels) {
    next->Materialise();
    CopySameFormat(*image_->pixels, 0, 0, *next->pixels, 0, 0, std::min(oldWidth, width_),
                   std::min(oldHeight, height_));
  }
  image_ = std::move(next);
  Changed(Cover(oldWidth, oldHeight, width_, height_));
}

void TBitmap::Assign(const TBitmap& source) {
  if (&source == this) return;
  const int oldWidth = image_ ? image_->width : 0, oldHeight = image_ ? image_->height : 0;
  image_ = source.image_;
  width_ = source.width_;
  height_ = source.height_;
  Changed(Cover(oldWidth, oldHeight, image_ ? width_ : 0, image_ ? height_ : 0));
}

TCanvas* TBitmap::Canvas() {
  if (!canvas_) canvas_ = std::make_unique<TCanvas>(this);
  return canvas_.get();
}

const PixelFormat& TBitmap::Format() const {
  static const PixelFormat none;
  return image_ ? image_->format : none;
}

const PixelBuffer* TBitmap::Pixels() const {
  return image_ ? image_->Materialise() : nullptr;
}

bool TBitmap::Materialised() const {
  return image_ && image_->pixels;
}

PixelBuffer* TBitmap::BeginDraw() {
  if (!image_) return nullptr;
  if (image_.use_count() > 1) {
    auto mine = std::make_shared<Image>();
    mine->width = image_->width;
    mine->height = image_->height;
    mine->format = image_->format;
    if (image_->pixels) mine->pixels = image_->pixels->Clone();
    image_ = std::move(mine);
  }
  image_->dib.reset();
  return image_->Materialise();
}

void TBitmap::EndDraw(const TRect& changed) {
  Changed(Intersect(changed, Rect(0, 0, width_, height_)));
}

void TBitmap::Changed(const TRect& r) const {
  if (!r.IsEmpty() && OnChange) OnChange(r);
}

void TBitmap::AdoptPixels(std::shared_ptr<PixelBuffer> pixels) {
  if (!pixels || pixels->Width() != width_ || pixels->Height() != height_)
    throw EInvalidOperation("The pixels do not fit the bitmap");
  auto next = std::make_shared<Image>();
  next->width = width_;
  next->height = height_;
  next->format = pixels->Format();
  next->pixels = std::move(pixels);
  image_ = std::move(next);
  Changed(Rect(0, 0, width_, height_));
}

std::shared_ptr<PixelBuffer> TBitmap::ReleasePixels() {
  std::shared_ptr<PixelBuffer> pixels = image_ ? image_->pixels : nullptr;
  const int oldWidth = width_, oldHeight = height_;
  image_.reset();
  width_ = height_ = 0;
  Changed(Cover(oldWidth, oldHeight, 0, 0));
  return pixels;
}

std::shared_ptr<const TDib> TBitmap::Dib() const {
  if (!image_) return nullptr;
  if (!image_->dib) image_->dib = MakeDib(*image_->Materialise());
  return image_->dib;
}

// ---------------------------------------------------------------------------------------------
// Pictures

TPicture::TPicture() = default;
TPicture::~TPicture() = default;

void TPicture::Hook() {
  if (bitmap_) bitmap_->OnChange = [this](const TRect& r) { Changed(r); };
}

// Unlike a bitmap's, even an empty rectangle is passed on: a picture that gained or lost its
// graphic changes its whole display, whatever the graphic's size.
void TPicture::Changed(const TRect& r) const {
  if (OnChange) OnChange(r);
}

void TPicture::SetBitmap(const TBitmap* source) {
  if (source && source == bitmap_.get()) return;
  const int oldWidth = Width(), oldHeight = Height();
  if (!source) {
    bitmap_.reset();
    other_.reset();
    Changed(Cover(oldWidth, oldHeight, 0, 0));
    return;
  }
  if (!bitmap_) bitmap_ = std::make_unique<TBitmap>();
  other_.reset();
  // Reported once, for the picture as a whole, rather than by the bitmap as well.
  bitmap_->OnChange = nullptr;
  bitmap_->Assign(*source);
  Hook();
  Changed(Cover(oldWidth, oldHeight, Width(), Height()));
}

void TPicture::SetGraphic(std::unique_ptr<TGraphic> graphic) {
  const int oldWidth = Width(), oldHeight = Height();
  if (auto* bitmap = dynamic_cast<TBitmap*>(graphic.get())) {
    graphic.release();
    bitmap_.reset(bitmap);
    other_.reset();
    Hook();
  } else {
    bitmap_.reset();
    other_ = std::move(graphic);
  }
  Changed(Cover(oldWidth, oldHeight, Width(), Height()));
}

int TPicture::Width() const {
  return Graphic() ? Graphic()->Width() : 0;
}
int TPicture::Height() const {
  return Graphic() ? Graphic()->Height() : 0;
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
    for (std::int64_t i = first; i < last; ++i)
      ink.Apply(*pixels, static_cast<int>(line.X(i)), static_cast<int>(line.Y(i)));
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
    CopySameFormat(*pixels, needed.Left - originX, needed.Top - originY, *target, xs.first,
                   ys.first, width, height);
  } else {
    Converter convert(pixels->Format(), target->Format());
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

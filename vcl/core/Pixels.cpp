/*
 * Turns pixel values of one format into those of another, with 0x00RRGGBB as the form in between.
 * A source value is read to RGB through its palette or channel masks, and then placed in the
 * target's masks or matched to its nearest palette index. Convert applies this to a rectangle: it
 * copies bytes where the layouts allow, and otherwise loads, maps and stores each pixel through
 * one Converter. RgbRow serves callers that want plain RGB bytes instead.
 */
#include "vcl/core/Pixels.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace vcl {

std::uint32_t PixelFormat::PixelFromRgb(std::uint32_t rgb) const {
  if (IsPalette()) return pixels::NearestIndex(Palette, BitsPerPixel, rgb);
  // Narrowing drops low bits rather than rounding: 200 in a 5-bit channel becomes 200 >> 3 = 25.
  // Bits outside the three masks stay zero.
  return pixels::Channel(RedMask).Place(rgb >> 16 & 0xFF, 8) |
         pixels::Channel(GreenMask).Place(rgb >> 8 & 0xFF, 8) |
         pixels::Channel(BlueMask).Place(rgb & 0xFF, 8);
}

std::uint32_t PixelFormat::RgbFromPixel(std::uint32_t pixel) const {
  // An index past the palette's end reads as black.
  if (IsPalette()) return pixel < Palette.size() ? Palette[pixel] & 0xFFFFFF : 0;
  return pixels::Channel(RedMask).Top(pixel, 8) << 16 |
         pixels::Channel(GreenMask).Top(pixel, 8) << 8 | pixels::Channel(BlueMask).Top(pixel, 8);
}

namespace pixels {

// For a palette format the reader keeps a pointer into `f`, so `f` must outlive it and any RgbRow
// that holds it.
ColourReader::ColourReader(const PixelFormat& f)
    : palette_(f.IsPalette() ? &f.Palette : nullptr),
      channels_{Channel(f.RedMask), Channel(f.GreenMask), Channel(f.BlueMask)} {
  for (int c = 0; c < 3; ++c) {
    const int bits = channels_[c].Bits();
    if (bits >= 8) continue;
    // In 5 bits, 22 repeats to 10110 10110 = 726, and its top 8 bits give 181; 31 gives 255. A
    // missing channel has 0 bits and fills just entry 0, with 0.
    for (std::uint32_t v = 0; v < (1u << bits); ++v)
      widened_[c][v] = static_cast<std::uint8_t>(Rescale(v, bits, 8));
  }
}

// The initialiser of `kind_` reads `bits_`, so `bits_` must stay declared before it.
RgbRow::RgbRow(const PixelFormat& f, int width)
    : width_(width),
      bits_(f.BitsPerPixel),
      kind_(f.HasMasks(0xFF0000, 0xFF00, 0xFF) && bits_ == 32   ? Kind::Bgrx
            : f.HasMasks(0xFF0000, 0xFF00, 0xFF) && bits_ == 24 ? Kind::Bgr
                                                                : Kind::Other),
      colour_(f) {}

void RgbRow::operator()(const std::uint8_t* src, std::uint8_t* dst) const {
  if (kind_ == Kind::Bgrx || kind_ == Kind::Bgr) {
    const std::size_t step = kind_ == Kind::Bgrx ? 4 : 3;
    for (int x = 0; x < width_; ++x, src += step, dst += 3) {
      // Little-endian storage puts blue first: 0x112233 lies as 33 22 11, so red is the third
      // byte.
      dst[0] = src[2];
      dst[1] = src[1];
      dst[2] = src[0];
    }
    return;
  }
  // `src` stays at the row's start because Load finds pixel `x` itself.
  for (int x = 0; x < width_; ++x, dst += 3) {
    const std::uint32_t rgb = colour_.Rgb(Load(src, x, bits_));
    dst[0] = static_cast<std::uint8_t>(rgb >> 16);
    dst[1] = static_cast<std::uint8_t>(rgb >> 8);
    dst[2] = static_cast<std::uint8_t>(rgb);
  }
}

std::uint32_t NearestIndex(const std::vector<std::uint32_t>& palette, int bitsPerPixel,
                           std::uint32_t rgb) {
  const std::int64_t r = rgb >> 16 & 0xFF, g = rgb >> 8 & 0xFF, b = rgb & 0xFF;
  // Entries whose index would not fit the pixel are left out: at 4 bits, a palette of 20 is
  // searched up to index 15.
  const std::size_t usable =
      std::min<std::size_t>(palette.size(), std::size_t{1} << std::min(bitsPerPixel, 16));
  std::uint32_t best = 0;
  std::int64_t bestDistance = std::numeric_limits<std::int64_t>::max();
  for (std::size_t i = 0; i < usable; ++i) {
    const std::uint32_t c = palette[i];
    const std::int64_t dr = static_cast<std::int64_t>(c >> 16 & 0xFF) - r;
    const std::int64_t dg = static_cast<std::int64_t>(c >> 8 & 0xFF) - g;
    const std::int64_t db = static_cast<std::int64_t>(c & 0xFF) - b;
    const std::int64_t distance = dr * dr + dg * dg + db * db;
    // Strictly less, so the lowest index wins among equally near entries.
    if (distance < bestDistance) {
      bestDistance = distance;
      best = static_cast<std::uint32_t>(i);
      if (distance == 0) break;
    }
  }
  return best;
}

// Holds references to both formats, which must stay alive while the cache is in use, since each
// miss converts through them.
Converter::Converter(const PixelFormat& from, const PixelFormat& to)
    : from_(from),
      to_(to),
      same_(from == to),
      // A palette search reads every entry: worth a larger cache than a few shifts are.
      cacheBits_(to.IsPalette() ? 12 : 4) {
  if (same_) return;
  if (from.BitsPerPixel <= 8) {
    // One entry per possible value, 16 at 4 bits. Look-ups are unchecked, so a pixel passed in
    // must fit the source's bits.
    table_.resize(std::size_t{1} << from.BitsPerPixel);
    for (std::uint32_t i = 0; i < table_.size(); ++i)
      table_[i] = to.PixelFromRgb(from.RgbFromPixel(i));
    return;
  }
  // 4096 slots for a palette target, else 16. Colours that share a slot evict each other, which
  // costs a repeated conversion but gives no wrong value.
  cache_.resize(std::size_t{1} << cacheBits_);
}

void Convert(const PixelBuffer& from, int sx, int sy, PixelBuffer& to, int dx, int dy, int width,
             int height) {
  const int fromBits = from.Format().BitsPerPixel, toBits = to.Format().BitsPerPixel;
  // At 1 and 4 bits a pixel may start inside a byte, so equal formats of those depths go pixel by
  // pixel below, their values unchanged.
  if (from.Format() == to.Format() && fromBits % 8 == 0) {
    const std::size_t bytes = static_cast<std::size_t>(fromBits / 8);
    for (int r = 0; r < height; ++r)
      std::memcpy(to.Row(dy + r) + static_cast<std::size_t>(dx) * bytes,
                  from.Row(sy + r) + static_cast<std::size_t>(sx) * bytes,
                  static_cast<std::size_t>(width) * bytes);
    return;
  }
  // Three bytes a pixel into four of the same channels (the portal's picture for a compositor's
  // buffer): a byte copy, the fourth zero, at a few times the converter's speed.
  const bool sameChannels = !from.Format().IsPalette() && !to.Format().IsPalette() &&
                            from.Format().HasMasks(to.Format().RedMask, to.Format().GreenMask,
                                                   to.Format().BlueMask);
  // The masks must cover all 24 bits, or the byte copy would carry over bits that belong to no
  // channel.
  if (fromBits == 24 && toBits == 32 && sameChannels && (to.Format().RedMask | to.Format().GreenMask |
                                                         to.Format().BlueMask) == 0xFFFFFF) {
    for (int r = 0; r < height; ++r) {
      const std::uint8_t* source = from.Row(sy + r) + static_cast<std::size_t>(sx) * 3;
      std::uint8_t* target = to.Row(dy + r) + static_cast<std::size_t>(dx) * 4;
      for (int c = 0; c < width; ++c, source += 3, target += 4) {
        target[0] = source[0];
        target[1] = source[1];
        target[2] = source[2];
        target[3] = 0;
      }
    }
    return;
  }
  // One converter for the whole rectangle, so its table or cache carries over from row to row.
  Converter convert(from.Format(), to.Format());
  for (int r = 0; r < height; ++r) {
    const std::uint8_t* source = from.Row(sy + r);
    std::uint8_t* target = to.Row(dy + r);
    for (int c = 0; c < width; ++c)
      Store(target, dx + c, toBits, convert(Load(source, sx + c, fromBits)));
  }
}

}  // namespace pixels

}  // namespace vcl

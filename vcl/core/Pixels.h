#pragma once
// The pixel vocabulary: how a stored pixel value is read and written, how a colour channel is
// widened or narrowed, and how the values of one pixel format become those of another. Whatever
// touches pixels one at a time (the canvas, the BMP writer, the presenters) says it with these,
// so that the arithmetic exists once.
//
// Storage as in Graphics.h: 16- and 32-bit pixels little-endian, 24-bit pixels as three
// little-endian bytes, at 1 and 4 bits per pixel the leftmost pixel in the highest bits.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "vcl/core/Graphics.h"

namespace vcl::pixels {

// A channel value of `from` bits as one of `to` bits: its top bits when narrower, its bits
// repeated when wider, so that all ones stays all ones at any width. 0 when either width is 0.
constexpr std::uint32_t Rescale(std::uint32_t value, int from, int to) {
  if (from <= 0 || to <= 0) return 0;
  if (from >= to) return value >> (from - to);
  std::uint64_t r = 0;
  int filled = 0;
  for (; filled < to; filled += from) r = r << from | value;
  return static_cast<std::uint32_t>(r >> (filled - to));
}

// One colour channel of a true-colour pixel, found by its mask. The X protocol makes a visual's
// masks contiguous; should one have a hole all the same, the channel spans from its lowest to its
// highest bit and reads the hole as zeros: it never takes a bit that is not in its mask, which may
// be another channel's.
class Channel {
 public:
  constexpr explicit Channel(std::uint32_t mask)
      : mask_(mask),
        shift_(mask ? std::countr_zero(mask) : 0),
        bits_(mask ? std::bit_width(mask >> std::countr_zero(mask)) : 0) {}
  constexpr int Bits() const { return bits_; }
  // The channel's own bits of `pixel`, at the bottom.
  constexpr std::uint32_t Value(std::uint32_t pixel) const { return (pixel & mask_) >> shift_; }
  // The channel's value in `pixel` as `n` bits; a missing channel (zero mask) reads 0.
  constexpr std::uint32_t Top(std::uint32_t pixel, int n) const {
    return Rescale(Value(pixel), bits_, n);
  }
  // An `n`-bit channel value in its place within a pixel value.
  constexpr std::uint32_t Place(std::uint32_t value, int n) const {
    return bits_ ? Rescale(value, n, bits_) << shift_ & mask_ : 0;
  }
  constexpr int Shift() const { return shift_; }

 private:
  std::uint32_t mask_;
  int shift_, bits_;
};

// The colour of a stored pixel value of one format: a palette's entry, or each channel's bits
// widened or narrowed as Rescale does. Narrow channels read their 8-bit value from a table, since
// this is the inner loop of every conversion to a file's colours.
class ColourReader {
 public:
  explicit ColourReader(const PixelFormat& f);
  // The top `n` bits of each channel.
  void Channels(std::uint32_t pixel, int n, std::uint32_t& r, std::uint32_t& g,
                std::uint32_t& b) const {
    if (palette_) {
      const std::uint32_t rgb = Entry(pixel);
      r = Rescale(rgb >> 16 & 0xFF, 8, n);
      g = Rescale(rgb >> 8 & 0xFF, 8, n);
      b = Rescale(rgb & 0xFF, 8, n);
    } else {
      r = channels_[0].Top(pixel, n);
      g = channels_[1].Top(pixel, n);
      b = channels_[2].Top(pixel, n);
    }
  }
  // 0x00RRGGBB.
  std::uint32_t Rgb(std::uint32_t pixel) const {
    if (palette_) return Entry(pixel);
    return Top8(0, pixel) << 16 | Top8(1, pixel) << 8 | Top8(2, pixel);
  }
  // For a channel of 8 bits or more (0 red, 1 green, 2 blue): the shift that brings its top 8
  // bits to the lowest byte.
  int TopShift8(int channel) const {
    return channels_[channel].Shift() + channels_[channel].Bits() - 8;
  }

 private:
  std::uint32_t Entry(std::uint32_t pixel) const {
    return pixel < palette_->size() ? (*palette_)[pixel] & 0xFFFFFF : 0;
  }
  std::uint32_t Top8(int c, std::uint32_t pixel) const {
    const std::uint32_t v = channels_[c].Value(pixel);
    const int bits = channels_[c].Bits();
    return bits >= 8 ? v >> (bits - 8) : widened_[c][v];
  }
  const std::vector<std::uint32_t>* palette_;
  Channel channels_[3];
  std::uint8_t widened_[3][256] = {};
};

// A row of any pixel format as 8-bit RGB, three bytes a pixel (red first), as the files that
// hold true colour take it: each channel's top 8 bits, a narrower one widened by repeating its
// bits, a palette's entry for an index. The common screens' rows (32 bits 8-8-8 and 24 bits) are
// moved byte by byte, which the compiler does many at a time.
class RgbRow {
 public:
  RgbRow(const PixelFormat& f, int width);
  // `dst` takes 3 × width bytes.
  void operator()(const std::uint8_t* src, std::uint8_t* dst) const;

 private:
  enum class Kind { Bgrx, Bgr, Other };
  int width_, bits_;
  Kind kind_;
  ColourReader colour_;
};

// The bytes that `width` pixels take in a row, without its padding.
constexpr std::size_t UsedBytes(int width, int bitsPerPixel) {
  return (static_cast<std::size_t>(width) * static_cast<std::size_t>(bitsPerPixel) + 7) / 8;
}

// Copies the indexes of `width` pixels at 1, 4 or 8 bits per pixel, the bytes they use, and
// clears the spare low bits of the last byte at 1 and 4 bits: a screen may leave anything there,
// and a file's reader may take them for pixels.
inline void CopyIndexes(const std::uint8_t* src, std::uint8_t* dst, int width, int bitsPerPixel) {
  const std::size_t n = UsedBytes(width, bitsPerPixel);
  if (n == 0) return;
  std::memcpy(dst, src, n);
  const int spare = static_cast<int>(
      (8 - static_cast<std::size_t>(width) * static_cast<std::size_t>(bitsPerPixel) % 8) % 8);
  dst[n - 1] &= static_cast<std::uint8_t>(0xFF << spare);
}

// 0x00RRGGBB <-> 0x00BBGGRR (a TColor); the top byte is dropped.
constexpr std::uint32_t SwapRedBlue(std::uint32_t c) {
  return (c & 0x00FF00) | (c & 0xFF) << 16 | (c >> 16 & 0xFF);
}

inline std::uint32_t Load16(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0] | p[1] << 8);
}
inline std::uint32_t Load24(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0] | p[1] << 8 | p[2] << 16);
}
inline std::uint32_t Load32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
inline void Store16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void Store24(std::uint8_t* p, std::uint32_t v) {
  Store16(p, v);
  p[2] = static_cast<std::uint8_t>(v >> 16);
}
inline void Store32(std::uint8_t* p, std::uint32_t v) {
  Store24(p, v);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

// The value of pixel `x` of a row.
inline std::uint32_t Load(const std::uint8_t* row, int x, int bitsPerPixel) {
  const auto at = static_cast<std::ptrdiff_t>(x);
  switch (bitsPerPixel) {
    case 1:
      return row[x >> 3] >> (7 - (x & 7)) & 1u;
    case 4:
      return row[x >> 1] >> ((x & 1) ? 0 : 4) & 0xFu;
    case 8:
      return row[x];
    case 16:
      return Load16(row + 2 * at);
    case 24:
      return Load24(row + 3 * at);
    default:
      return Load32(row + 4 * at);
  }
}

inline void Store(std::uint8_t* row, int x, int bitsPerPixel, std::uint32_t value) {
  const auto at = static_cast<std::ptrdiff_t>(x);
  switch (bitsPerPixel) {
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
    case 16:
      Store16(row + 2 * at, value);
      break;
    case 24:
      Store24(row + 3 * at, value);
      break;
    default:
      Store32(row + 4 * at, value);
      break;
  }
}

// The palette entry nearest to an RGB colour (0x00RRGGBB), by squared distance; 0 when empty.
std::uint32_t NearestIndex(const std::vector<std::uint32_t>& palette, int bitsPerPixel,
                           std::uint32_t rgb);

// Maps pixel values of one format to the nearest of another, through RGB. Sources of 8 bits or
// fewer go through a table of all their values; into a palette, through a cache of recent values,
// so that the nearest colour is searched once per colour rather than once per pixel.
class Converter {
 public:
  Converter(const PixelFormat& from, const PixelFormat& to);
  std::uint32_t operator()(std::uint32_t pixel) {
    if (same_) return pixel;
    if (!table_.empty()) return table_[pixel];
    Slot& slot = cache_[Hash(pixel)];
    if (!slot.valid || slot.from != pixel)
      slot = {pixel, to_.PixelFromRgb(from_.RgbFromPixel(pixel)), true};
    return slot.to;
  }

 private:
  struct Slot {
    std::uint32_t from = 0, to = 0;
    bool valid = false;
  };
  std::size_t Hash(std::uint32_t pixel) const { return (pixel * 0x9E3779B1u) >> (32 - cacheBits_); }
  const PixelFormat& from_;
  const PixelFormat& to_;
  bool same_;
  int cacheBits_;
  std::vector<std::uint32_t> table_;
  std::vector<Slot> cache_;
};

// `width` × `height` pixels from one buffer into another of any format.
void Convert(const PixelBuffer& from, int sx, int sy, PixelBuffer& to, int dx, int dy, int width,
             int height);

}  // namespace vcl::pixels

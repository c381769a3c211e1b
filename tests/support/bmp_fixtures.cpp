/*
 * Builds test pictures in memory and works out what a reader of the written file should see. A
 * colour function gives MakePixels a 0x00RRGGBB value for each pixel, Encode turns it into the
 * format's stored value, and StorePixel puts that into the row. Expected and Widened start from
 * the same colour and format, so a test can compare them with what it decodes. The palettes are
 * filled so that Encode can find the colours FColour and PatternColour hand out.
 */
#include "tests/support/bmp_fixtures.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace quorvane::test {
namespace {

vcl::PixelFormat TrueColour(int bitsPerPixel, int depth, std::uint32_t r, std::uint32_t g,
                            std::uint32_t b) {
  vcl::PixelFormat f;
  f.BitsPerPixel = bitsPerPixel;
  f.Depth = depth;
  f.RedMask = r;
  f.GreenMask = g;
  f.BlueMask = b;
  return f;
}

// patternAt[k] is the index that receives kPatternColours[k], so it holds at most as many
// positions as there are colours, each below `entries`. The other entries are 0x808080 with i
// mixed into the blue byte: distinct up to 256 entries and equal to no pattern colour, so Encode
// finds one index per colour. In palette8 red sits at 3 and blue at 37.
vcl::PixelFormat Palette(int bitsPerPixel, int entries, const std::vector<int>& patternAt) {
  vcl::PixelFormat f;
  f.BitsPerPixel = f.Depth = bitsPerPixel;
  f.RedMask = f.GreenMask = f.BlueMask = 0;
  for (int i = 0; i < entries; ++i) f.Palette.push_back(0x808080u ^ static_cast<std::uint32_t>(i));
  if (bitsPerPixel == 1) f.Palette = {0x000000, 0xFFFFFF};
  for (std::size_t k = 0; k < patternAt.size(); ++k)
    f.Palette[static_cast<std::size_t>(patternAt[k])] = kPatternColours[k];
  return f;
}

// Wider channels repeat the byte and drop the excess low bits: 0x80 at 10 bits becomes 0x8080 >> 6
// = 0x202. Narrower ones keep the top bits.
std::uint32_t Widen(std::uint32_t c8, int bits) {
  if (bits <= 8) return c8 >> (8 - bits);
  std::uint32_t v = 0;
  int filled = 0;
  for (; filled < bits; filled += 8) v = (v << 8) | c8;
  return v >> (filled - bits);
}

// The mask must be one unbroken run of bits. For green 0xF0 at mask 0x07E0: 6 bits wide, so 0x3C,
// moved up 5 places to 0x0780. An empty mask returns early, since its shift count would be 32.
std::uint32_t Place(std::uint32_t c8, std::uint32_t mask) {
  if (!mask) return 0;
  return Widen(c8, std::popcount(mask)) << std::countr_zero(mask);
}

}  // namespace

std::vector<SourceFormat> SourceFormats() {
  return {
      {"x8r8g8b8", TrueColour(32, 24, 0xFF0000, 0x00FF00, 0x0000FF)},
      {"x8b8g8r8", TrueColour(32, 24, 0x0000FF, 0x00FF00, 0xFF0000)},
      {"x2r10g10b10", TrueColour(32, 30, 0x3FF00000, 0x000FFC00, 0x000003FF)},
      {"r8g8b8", TrueColour(24, 24, 0xFF0000, 0x00FF00, 0x0000FF)},
      {"b8g8r8", TrueColour(24, 24, 0x0000FF, 0x00FF00, 0xFF0000)},
      {"r5g6b5", TrueColour(16, 16, 0xF800, 0x07E0, 0x001F)},
      {"b5g6r5", TrueColour(16, 16, 0x001F, 0x07E0, 0xF800)},
      {"x1r5g5b5", TrueColour(16, 15, 0x7C00, 0x03E0, 0x001F)},
      {"palette8", Palette(8, 200, {3, 37, 71, 105, 139, 173, 190, 199})},
      {"palette4", Palette(4, 12, {11, 0, 5, 2, 9, 7, 1, 4})},
      {"mono", Palette(1, 0, {})},
  };
}

// The list is static, so the returned reference stays valid after the call.
const SourceFormat& SourceFormatNamed(const std::string& name) {
  static const std::vector<SourceFormat> all = SourceFormats();
  for (const auto& f : all)
    if (f.Name == name) return f;
  throw std::invalid_argument("no source format " + name);
}

std::uint32_t Encode(const vcl::PixelFormat& f, std::uint32_t rgb) {
  if (f.BitsPerPixel == 1) return rgb == 0xFFFFFF ? 1 : 0;
  if (f.IsPalette()) {
    const auto it = std::find(f.Palette.begin(), f.Palette.end(), rgb);
    if (it == f.Palette.end()) throw std::invalid_argument("colour not in the palette");
    return static_cast<std::uint32_t>(it - f.Palette.begin());
  }
  // Shifting a 32-bit 1 by 32 is undefined, so the full mask is written out for 32 bits. Red at
  // x8r8g8b8 is stored as 0xFFFF0000, its top byte being unused.
  const std::uint32_t all = f.BitsPerPixel == 32 ? 0xFFFFFFFFu : (1u << f.BitsPerPixel) - 1;
  const std::uint32_t unused = all & ~(f.RedMask | f.GreenMask | f.BlueMask);
  return unused | Place((rgb >> 16) & 0xFF, f.RedMask) | Place((rgb >> 8) & 0xFF, f.GreenMask) |
         Place(rgb & 0xFF, f.BlueMask);
}

std::uint32_t Top5(std::uint32_t rgb) {
  return rgb & 0xF8F8F8;
}

std::uint32_t Widened(const vcl::PixelFormat& f, std::uint32_t rgb) {
  if (f.IsPalette()) return rgb;
  std::uint32_t out = 0;
  for (auto [mask, shift] : {std::pair{f.RedMask, 16}, {f.GreenMask, 8}, {f.BlueMask, 0}}) {
    // Each mask needs at least one bit, because the loop below advances by this width. Wider
    // channels count as 8 bits, so 10-bit ones return the colour unchanged.
    const int bits = std::min(8, std::popcount(mask));
    const std::uint32_t top = ((rgb >> shift) & 0xFF) >> (8 - bits);
    std::uint32_t wide = 0;
    for (int filled = 0; filled < 8; filled += bits) wide = wide << bits | top;
    // Bits filled beyond 8. For 0xA8 at 5 bits: top is 10101, repeated to 1010110101, and dropping
    // 2 bits leaves 10101101 = 0xAD.
    const int excess = (8 + bits - 1) / bits * bits - 8;
    out |= ((wide >> excess) & 0xFF) << shift;
  }
  return out;
}

std::uint32_t Expected(const vcl::PixelFormat& f, std::uint32_t rgb) {
  return f.BitsPerPixel == 16 ? Top5(rgb) : rgb;
}

void StorePixel(const vcl::PixelFormat& f, std::uint8_t* row, int x, std::uint32_t v) {
  const int b = f.BitsPerPixel;
  if (b >= 8) {
    // Lowest byte first: 0xFF0000 at 24 bits is stored as 00 00 FF.
    for (int i = 0; i < b / 8; ++i) row[x * (b / 8) + i] = static_cast<std::uint8_t>(v >> (8 * i));
    return;
  }
  const int bit = x * b;  // the leftmost pixel in the highest bits
  // At 4 bits pixel 0 gets shift 4 and pixel 1 shift 0; at 1 bit pixel 10 is in byte 1 at shift 5.
  const int shift = 8 - b - bit % 8;
  const auto mask = static_cast<std::uint8_t>(((1u << b) - 1) << shift);
  std::uint8_t& byte = row[bit / 8];
  byte = static_cast<std::uint8_t>((byte & ~mask) | ((v << shift) & mask));
}

std::shared_ptr<vcl::PixelBuffer> MakePixels(const vcl::PixelFormat& f, int width, int height,
                                             const std::function<std::uint32_t(int, int)>& colour,
                                             int extraStride) {
  const int stride = static_cast<int>(f.StrideFor(width)) + extraStride;
  const std::size_t size = static_cast<std::size_t>(stride) * static_cast<std::size_t>(height);
  auto* data = new std::uint8_t[size ? size : 1];
  // Has to come before the pixels are stored: below 8 bits StorePixel keeps the neighbouring bits,
  // so the unused end of a row still holds this filling.
  std::memset(data, 0xA5, size);
  auto buffer = std::make_shared<vcl::PixelBuffer>(width, height, stride, f, data,
                                                   [](std::uint8_t* p) { delete[] p; });
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) StorePixel(f, buffer->Row(y), x, Encode(f, colour(x, y)));
  return buffer;
}

std::uint32_t FColour(const vcl::PixelFormat& f, int x, int y) {
  static const char* const kF[] = {".FFFF.", ".F....", ".FFF..", ".F....", ".F...."};
  const bool ink = kF[y][x] == 'F';
  if (f.BitsPerPixel == 1) return ink ? 0xFFFFFF : 0x000000;
  return ink ? kRed : kBlue;
}

std::shared_ptr<vcl::PixelBuffer> MakeF(const vcl::PixelFormat& f) {
  return MakePixels(f, 6, 5, [&](int x, int y) { return FColour(f, x, y); });
}

// Depends only on the position, so a test can call it again for the expected colour. The unsigned
// products wrap by design of the type. (0, 0) gives pick 0, red; (1, 0) gives h = 0x9E3779B6 and
// an index of 1, blue.
std::uint32_t PatternColour(const vcl::PixelFormat& f, int x, int y) {
  const auto h =
      (static_cast<std::uint32_t>(x) * 2654435761u) ^ (static_cast<std::uint32_t>(y) * 40503u + 7u);
  const std::uint32_t pick = (h >> 7) ^ (h >> 13) ^ static_cast<std::uint32_t>(x + 3 * y);
  if (f.BitsPerPixel == 1) return (pick & 1) ? 0xFFFFFF : 0x000000;
  return kPatternColours[pick % kPatternColours.size()];
}

}  // namespace quorvane::test

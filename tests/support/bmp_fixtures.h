#pragma once
// Small pictures for BMP tests, built byte by byte from the storage rules of Graphics.h, so that
// they do not depend on the code under test.
//
// The "F": 6 × 5, red on blue (white on black at 1 bit). Neither a flip, a mirror, a channel swap
// nor a shifted row leaves it as it was:
//   . F F F F .
//   . F . . . .
//   . F F F . .
//   . F . . . .
//   . F . . . .
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vcl/core/Graphics.h"

namespace quorvane::test {

inline constexpr std::uint32_t kRed = 0xFF0000, kBlue = 0x0000FF;
// Colours for patterns, distinct in the top 5 bits of every channel.
inline const std::vector<std::uint32_t> kPatternColours = {kRed,     kBlue,    0x00FF00, 0xFFFFFF,
                                                           0x000000, 0x12F0A8, 0x8040C0, 0xC8A010};

// A source format for tests, with a name for test output.
struct SourceFormat {
  std::string Name;
  vcl::PixelFormat Format;
};
// x8r8g8b8 and x8b8g8r8, x2r10g10b10, r8g8b8 and b8g8r8 at 24 bits, r5g6b5 and b5g6r5, x1r5g5b5,
// an 8-bit palette of 200 entries, a 4-bit palette of 12 entries, 1 bit.
std::vector<SourceFormat> SourceFormats();
const SourceFormat& SourceFormatNamed(const std::string& name);

// The stored value of `rgb` (0x00RRGGBB) in `format`: at true colour every channel to the mask's
// width (widened by repeating bits), unused bits set to show that nobody relies on them; at
// palette formats the index of the colour, which must be in the palette.
std::uint32_t Encode(const vcl::PixelFormat& format, std::uint32_t rgb);
// What the file must show for `rgb` taken from `format`: the colour itself, at 16 bits per pixel
// only its top 5 bits per channel (as 0x00RRGGBB with the low 3 bits 0).
std::uint32_t Expected(const vcl::PixelFormat& format, std::uint32_t rgb);
std::uint32_t Top5(std::uint32_t rgb);
// What a file of 8-bit RGB (PNG, JPEG) must hold for `rgb` stored in `format`: a palette's colour
// as it is; at true colour each channel's top bits as the mask keeps them, widened back to 8 bits
// by repeating them (5 bits abcde: abcdeabc), so that the top 5 bits are the BMP's.
std::uint32_t Widened(const vcl::PixelFormat& format, std::uint32_t rgb);

// Pixels of `format`, colour(x, y) each (0x00RRGGBB); row padding and spare bits are filled with
// garbage, which must never reach a file. Rows are `extraStride` bytes longer than 32-bit padding
// needs, so that nobody takes the source's row length for the file's.
std::shared_ptr<vcl::PixelBuffer> MakePixels(const vcl::PixelFormat& format, int width, int height,
                                             const std::function<std::uint32_t(int, int)>& colour,
                                             int extraStride = 8);

// The "F" picture's colour at (x, y) at that format's two colours.
std::uint32_t FColour(const vcl::PixelFormat& format, int x, int y);
std::shared_ptr<vcl::PixelBuffer> MakeF(const vcl::PixelFormat& format);
// An irregular pattern of the format's colours, different under every flip and mirror.
std::uint32_t PatternColour(const vcl::PixelFormat& format, int x, int y);

// Writes one pixel value at the storage rules of Graphics.h.
void StorePixel(const vcl::PixelFormat& format, std::uint8_t* row, int x, std::uint32_t value);

}  // namespace quorvane::test

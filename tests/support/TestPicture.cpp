/*
 * Builds a deterministic picture as raw pixel values and the matching colours for palette cells.
 * MakeTestPicture first lays ramps and seeded random blocks, then overwrites some of them with the
 * grid and border. The same size, format and seed give the same values, so a caller can keep the
 * result as an exact reference. Both functions cut a palette into quarters the same way, so
 * colours stored in cell order turn the index ramps into colour ramps.
 */
#include "tests/support/TestPicture.h"

#include <algorithm>
#include <bit>
#include <random>
#include <stdexcept>

namespace quorvane::test {
namespace {

constexpr int kGrid = 16;
constexpr int kBlockWidth = 7, kBlockHeight = 5;

// A channel at `level` of `levels - 1`, placed in its mask.
std::uint32_t Channel(std::uint32_t mask, int position, int span) {
  if (mask == 0) return 0;
  const int bits = std::popcount(mask);
  const int shift = std::countr_zero(mask);
  // Computed in 64 bits, because shifting a 32-bit one by 32 would be undefined for a full-width
  // mask.
  const std::uint64_t top = (std::uint64_t{1} << bits) - 1;
  const std::uint64_t level =
      span > 1 ? top * static_cast<std::uint64_t>(position) / static_cast<std::uint64_t>(span - 1)
               : top;
  return static_cast<std::uint32_t>(level << shift) & mask;
}

}  // namespace

std::vector<std::uint32_t> TestPaletteColors(int count) {
  std::vector<std::uint32_t> colors(static_cast<std::size_t>(count));
  const int slice = std::max(count / 4, 1);
  for (int i = 0; i < count; ++i) {
    const int band = std::min(i / slice, 3);
    const int pos = i - band * slice;
    // The last band takes the remainder: 10 cells give slices of 2, 2, 2 and 4.
    const int len = band == 3 ? count - 3 * slice : slice;
    const std::uint32_t v = len > 1 ? static_cast<std::uint32_t>(255 * pos / (len - 1)) : 255;
    const std::uint32_t shifts[] = {16, 8, 0};
    colors[static_cast<std::size_t>(i)] = band < 3 ? v << shifts[band] : v << 16 | v << 8 | v;
  }
  return colors;
}

std::vector<std::uint32_t> MakeTestPicture(int width, int height, const PictureFormat& format,
                                           unsigned seed) {
  if (width <= 0 || height <= 0) throw std::invalid_argument("empty test picture");
  const std::size_t n = format.Pixels.size();
  // With fewer than four values a slice would be empty and n / 4 - 1 below would wrap around.
  if (format.IsPalette() && n < 4)
    throw std::invalid_argument("a palette test picture needs 4 pixel values");
  const std::uint32_t significant =
      format.Depth >= 32 ? 0xFFFFFFFFu : (std::uint32_t{1} << format.Depth) - 1;
  const std::uint32_t all = format.RedMask | format.GreenMask | format.BlueMask;

  // std::mt19937 is the same sequence everywhere; distributions are not, so values are cut by hand.
  std::mt19937 random(seed);
  auto randomValue = [&] {
    const std::uint32_t r = static_cast<std::uint32_t>(random());
    return format.IsPalette() ? format.Pixels[r % n] : r & significant;
  };
  const std::uint32_t gridValue = format.IsPalette() ? format.Pixels[n - 1] : all;
  // The last cell of the first slice, full red under TestPaletteColors; with channel masks, red
  // and blue together.
  const std::uint32_t borderValue =
      format.IsPalette() ? format.Pixels[n / 4 - 1] : format.RedMask | format.BlueMask;

  std::vector<std::uint32_t> picture(static_cast<std::size_t>(width) *
                                     static_cast<std::size_t>(height));
  const int rampRows = height / 2;
  const int bandHeight = std::max(rampRows / 4, 1);
  for (int y = 0; y < rampRows; ++y) {
    // Rows left over by the division join the fourth band: 541 ramp rows make bands of 135, and
    // row 540 would otherwise be band 4.
    const int band = std::min(y / bandHeight, 3);
    for (int x = 0; x < width; ++x) {
      std::uint32_t v;
      if (format.IsPalette()) {
        const std::size_t slice = n / 4;
        const std::size_t len = band == 3 ? n - 3 * slice : slice;
        // Since x < width, the offset stays below len: with 232 values and width 1920, x = 1919
        // gives 174 + 57 = 231, the last index.
        v = format.Pixels[band * slice +
                          static_cast<std::size_t>(x) * len / static_cast<std::size_t>(width)];
      } else {
        const std::uint32_t masks[] = {format.RedMask, format.GreenMask, format.BlueMask, all};
        const std::uint32_t mask = masks[band];
        v = band < 3 ? Channel(mask, x, width)
                     : Channel(format.RedMask, x, width) | Channel(format.GreenMask, x, width) |
                           Channel(format.BlueMask, x, width);
      }
      picture[static_cast<std::size_t>(y) * width + x] = v;
    }
  }
  // Rounded up so that a partial block at the right edge has a value: width 1920 needs 275.
  const int blocksAcross = (width + kBlockWidth - 1) / kBlockWidth;
  std::vector<std::uint32_t> blockRow(static_cast<std::size_t>(blocksAcross));
  for (int y = rampRows; y < height; ++y) {
    // Counting from rampRows makes the first lower row fill blockRow before it is read.
    if ((y - rampRows) % kBlockHeight == 0)
      for (auto& b : blockRow) b = randomValue();
    for (int x = 0; x < width; ++x)
      picture[static_cast<std::size_t>(y) * width + x] = blockRow[x / kBlockWidth];
  }
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      std::uint32_t& p = picture[static_cast<std::size_t>(y) * width + x];
      if (x % kGrid == 0 || y % kGrid == 0) p = gridValue;
      // Tested after the grid, so the border wins where they cross.
      if (x == width - 1 || y == height - 1) p = borderValue;
    }
  return picture;
}

}  // namespace quorvane::test

#pragma once
// The test picture: pixel values that make any shift, scaling, channel swap, lost bit or stray
// mark of a grab visible pixel by pixel.
//
//   upper half  four bands of ramps over the width: red, green, blue, then all channels at once
//   lower half  blocks of 7 x 5 pixels, each a random value of all significant bits (seeded)
//   grid        a one-pixel line every 16 pixels in both directions, over both halves
//   border      the last column and the last row in a value of their own
//
// It is made of pixel values, not colours, so that it can be painted at any depth and compared
// exactly with what the server hands back.
#include <cstdint>
#include <vector>

namespace quorvane::test {

struct PictureFormat {
  int Depth = 24;
  // True colour: the channels' masks.
  std::uint32_t RedMask = 0xFF0000, GreenMask = 0x00FF00, BlueMask = 0x0000FF;
  // Palette visuals: the pixel values the picture may use. The ramps take four equal slices of
  // them in order (meant to be ramps of red, green, blue and grey); the rest is picked at random.
  std::vector<std::uint32_t> Pixels;

  bool IsPalette() const { return !Pixels.empty(); }
};

// Row-major pixel values, width * height of them.
std::vector<std::uint32_t> MakeTestPicture(int width, int height, const PictureFormat& format,
                                           unsigned seed);

// The colours for `count` palette cells laid out as MakeTestPicture expects: four ramps
// (red, green, blue, grey), 0x00RRGGBB.
std::vector<std::uint32_t> TestPaletteColors(int count);

}  // namespace quorvane::test

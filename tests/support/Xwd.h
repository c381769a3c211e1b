#pragma once
// The X server's own copy of the screen, as `xwd` writes it, and comparisons of a grab with it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vcl/core/Graphics.h"

namespace quorvane::test {

// An XWD file (version 7) as the server sent the image: raw pixel values at the server's format.
struct XwdImage {
  int Width = 0, Height = 0, Depth = 0, BitsPerPixel = 0, BytesPerLine = 0;
  bool MsbFirst = false;     // byte order of the pixel data
  bool MsbFirstBits = true;  // bit order at 1 bit per pixel
  int VisualClass =
      0;  // X visual class: 0 StaticGray ... 3 PseudoColor, 4 TrueColor, 5 DirectColor
  std::uint32_t RedMask = 0, GreenMask = 0, BlueMask = 0;
  // The colour map's entries, indexed by pixel value, 0x00RRGGBB (top 8 bits of each channel).
  std::vector<std::uint32_t> Colormap;
  std::vector<std::uint8_t> Data;

  // The pixel value at (x, y).
  std::uint32_t Pixel(int x, int y) const;
  bool IsPalette() const { return VisualClass <= 3; }
};

// Throws std::runtime_error on a malformed or unsupported file.
XwdImage ParseXwd(const std::vector<std::uint8_t>& bytes);
XwdImage ReadXwd(const std::string& path);

// A pixel value of a PixelBuffer, decoded here from its storage convention (not through the
// class), so that a comparison does not trust the code it checks.
std::uint32_t StoredPixel(const vcl::PixelBuffer& pixels, int x, int y);

// Every pixel of `grab` equals the reference pixel at (left + x, top + y); on failure the message
// names the first differing pixels and how many differ.
::testing::AssertionResult SamePixels(const vcl::PixelBuffer& grab, const XwdImage& reference,
                                      int left = 0, int top = 0);
// The grab's format is the reference's: bits per pixel, depth, masks, and at palette visuals the
// colour map.
::testing::AssertionResult SameFormat(const vcl::PixelFormat& format, const XwdImage& reference);

}  // namespace quorvane::test

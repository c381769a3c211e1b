// What the X device decides without a display: which monitor is the screen, the format of a
// visual, and the reordering of images from servers whose byte or bit order is not ours (Xvfb
// always speaks the host's order, so only these tests reach that code).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "vcl/platform/x11/XScreen.h"

namespace {

using vcl::Rect;
using vcl::TRect;
using vcl::platform::x11::ImageOrder;
using vcl::platform::x11::Monitor;

TEST(PrimaryArea, IsThePrimaryElseTheFirstElseTheRoot) {
  struct Case {
    const char* Name;
    std::vector<Monitor> Monitors;
    TRect Expected;
  };
  const Case cases[] = {
      {"no monitors: the root window", {}, Rect(0, 0, 1024, 768)},
      {"the primary, wherever it is",
       {{0, 0, 400, 768, false}, {400, 100, 500, 300, true}},
       Rect(400, 100, 900, 400)},
      {"no primary: the first",
       {{640, 0, 384, 768, false}, {0, 0, 640, 768, false}},
       Rect(640, 0, 1024, 768)},
      {"clipped to a shrunken screen", {{500, 600, 800, 600, true}}, Rect(500, 600, 1024, 768)},
      {"a primary off the screen does not count",
       {{0, 0, 300, 200, false}, {2000, 0, 100, 100, true}},
       Rect(0, 0, 300, 200)},
      {"nothing on the screen: the root window",
       {{1024, 0, 100, 100, true}},
       Rect(0, 0, 1024, 768)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(vcl::platform::x11::PrimaryArea(c.Monitors, 1024, 768), c.Expected);
  }
}

TEST(TrueColorFormat, TakesTheMasksAndStandsInForZeroOnes) {
  struct Case {
    int Bpp, Depth;
    std::uint32_t R, G, B;
    std::uint32_t ExpectR, ExpectG, ExpectB;
  };
  const Case cases[] = {
      {32, 24, 0xFF0000, 0xFF00, 0xFF, 0xFF0000, 0xFF00, 0xFF},
      {32, 24, 0xFF, 0xFF00, 0xFF0000, 0xFF, 0xFF00, 0xFF0000},  // BGR stays BGR
      {16, 16, 0, 0, 0, 0xF800, 0x07E0, 0x001F},
      {16, 15, 0x7C00, 0, 0x1F, 0x7C00, 0x03E0, 0x001F},
      {32, 30, 0, 0, 0, 0x3FF00000, 0xFFC00, 0x3FF},
      {32, 24, 0, 0, 0, 0xFF0000, 0xFF00, 0xFF},
  };
  for (const Case& c : cases) {
    const vcl::PixelFormat f = vcl::platform::x11::TrueColorFormat(c.Bpp, c.Depth, c.R, c.G, c.B);
    EXPECT_EQ(f.BitsPerPixel, c.Bpp);
    EXPECT_EQ(f.Depth, c.Depth);
    EXPECT_FALSE(f.IsPalette());
    EXPECT_EQ(f.RedMask, c.ExpectR);
    EXPECT_EQ(f.GreenMask, c.ExpectG);
    EXPECT_EQ(f.BlueMask, c.ExpectB);
  }
}

TEST(ToStorageOrder, TurnsServerOrderIntoOurs) {
  struct Case {
    const char* Name;
    int Width, Bpp;
    ImageOrder Order;
    std::vector<std::uint8_t> In, Out;  // one row; the stride is its length
  };
  const ImageOrder msb{true, true, 32}, lsb{false, false, 32};
  const Case cases[] = {
      {"16 bits, big-endian server",
       2,
       16,
       msb,
       {0x12, 0x34, 0x56, 0x78},
       {0x34, 0x12, 0x78, 0x56}},
      {"24 bits, big-endian server",
       2,
       24,
       msb,
       {1, 2, 3, 4, 5, 6, 0xEE, 0xEE},
       {3, 2, 1, 6, 5, 4, 0xEE, 0xEE}},
      {"32 bits, big-endian server",
       1,
       32,
       msb,
       {0x00, 0x11, 0x22, 0x33},
       {0x33, 0x22, 0x11, 0x00}},
      {"32 bits, our order already",
       1,
       32,
       lsb,
       {0x00, 0x11, 0x22, 0x33},
       {0x00, 0x11, 0x22, 0x33}},
      {"8 bits never change", 4, 8, msb, {1, 2, 3, 4}, {1, 2, 3, 4}},
      {"4 bits, leftmost in the low nibble",
       3,
       4,
       lsb,
       {0x21, 0x03, 0xAB, 0xCD},
       {0x12, 0x30, 0xAB, 0xCD}},
      {"4 bits, leftmost in the high nibble", 3, 4, msb, {0x12, 0x30, 0, 0}, {0x12, 0x30, 0, 0}},
      {"1 bit, least significant bit first",
       32,
       1,
       lsb,
       {0x01, 0x80, 0x0F, 0x00},
       {0x80, 0x01, 0xF0, 0x00}},
      // Pixel 0 is the top bit of the 32-bit unit, which a little-endian unit keeps in byte 3.
      {"1 bit, MSB bits in LSB units",
       32,
       1,
       {false, true, 32},
       {0x00, 0x00, 0x00, 0x80},
       {0x80, 0x00, 0x00, 0x00}},
      {"1 bit, our order already", 32, 1, msb, {0x80, 0x01, 0x02, 0x03}, {0x80, 0x01, 0x02, 0x03}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::uint8_t> rows = c.In;
    rows.insert(rows.end(), c.In.begin(), c.In.end());  // two rows: the stride is honoured
    const int stride = static_cast<int>(c.In.size());
    vcl::platform::x11::ToStorageOrder(rows.data(), c.Width, 2, stride, c.Bpp, c.Order);
    EXPECT_EQ(std::vector<std::uint8_t>(rows.begin(), rows.begin() + stride), c.Out);
    EXPECT_EQ(std::vector<std::uint8_t>(rows.begin() + stride, rows.end()), c.Out);
  }
}

}  // namespace

// The pointer's premultiplied ARGB over a grab: opaque pixels replace, clear ones keep, a half
// one lets half through, and only the part inside the grab lands, at the right place.
TEST(DrawCursor, CompositesPremultipliedAtItsPlace) {
  using vcl::PixelBuffer;
  using vcl::PixelFormat;
  for (const PixelFormat& format : {PixelFormat::Rgb32(), PixelFormat::Rgb565()}) {
    SCOPED_TRACE(format.BitsPerPixel);
    auto pixels = PixelBuffer::Allocate(4, 3, format);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 4; ++x) pixels->SetPixel(x, y, format.PixelFromRgb(0xFFFFFF));
    // A 3 x 2 image whose top-left lands at (-1, 1) of the grab, the grab being at (10, 20).
    const std::uint32_t image[] = {0xFFFF0000, 0x00000000, 0x80000080,
                                   0xFF00FF00, 0xFF0000FF, 0x00123456};
    vcl::platform::x11::DrawCursor(*pixels, 10, 20, image, 3, 2, 9, 21);
    const auto rgb = [&](int x, int y) { return format.RgbFromPixel(pixels->Pixel(x, y)); };
    const std::uint32_t white = format.RgbFromPixel(format.PixelFromRgb(0xFFFFFF));
    EXPECT_EQ(rgb(0, 0), white);                                               // above the image
    EXPECT_EQ(rgb(0, 1), white);                                               // clear
    EXPECT_EQ(rgb(1, 1), format.RgbFromPixel(format.PixelFromRgb(0x7F7FFF)));  // half blue
    EXPECT_EQ(rgb(0, 2), format.RgbFromPixel(format.PixelFromRgb(0x0000FF)));
    EXPECT_EQ(rgb(1, 2), white);  // clear, with colour bits that must not count
    EXPECT_EQ(rgb(2, 2), white);  // beyond the image
  }
}

TEST(WithFrame, GrowsTheClientByLeftRightTopBottom) {
  const long extents[4] = {1, 2, 20, 3};
  EXPECT_EQ(vcl::platform::x11::WithFrame(Rect(10, 30, 110, 80), extents), Rect(9, 10, 112, 83));
}

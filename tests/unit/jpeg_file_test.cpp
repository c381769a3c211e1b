// The command line's JPEG files, from pixels of every format a screen can have, read back by
// Pillow, ImageMagick and netpbm (jpegtopnm).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "src/cli/JpegFile.h"
#include "tests/support/Process.h"
#include "tests/support/bmp_fixtures.h"
#include "tests/support/bmp_readers.h"
#include "vcl/core/SysUtils.h"

namespace quorvane::test {
namespace {

// Every reader decodes `path` to colour(x, y) within `tolerance` in each channel at every pixel.
::testing::AssertionResult ReadsAs(const std::string& path, int width, int height,
                                   const std::function<std::uint32_t(int, int)>& colour,
                                   int tolerance) {
  for (BmpReader reader : {BmpReader::Pillow, BmpReader::ImageMagick, BmpReader::Netpbm}) {
    const RgbImage image = ReadJpeg(reader, path);
    if (!image.Error.empty()) return ::testing::AssertionFailure() << image.Error;
    if (image.Width != width || image.Height != height)
      return ::testing::AssertionFailure()
             << ReaderName(reader) << ": " << image.Width << "x" << image.Height;
    int worst = 0, worstX = 0, worstY = 0;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        for (int shift : {16, 8, 0}) {
          const int got = static_cast<int>(image.At(x, y) >> shift & 0xFF);
          const int want = static_cast<int>(colour(x, y) >> shift & 0xFF);
          if (std::abs(got - want) > worst) worst = std::abs(got - want), worstX = x, worstY = y;
        }
    if (worst > tolerance) {
      char text[128];
      std::snprintf(text, sizeof text, "%s: (%d, %d) is %06X instead of %06X", ReaderName(reader),
                    worstX, worstY, image.At(worstX, worstY), colour(worstX, worstY));
      return ::testing::AssertionFailure() << text << ", " << worst << " off in a channel";
    }
  }
  return ::testing::AssertionSuccess();
}

// At the highest quality a JPEG of flat 8 × 8 blocks is its colours within the rounding of the
// colour transform, so that each format's reading of its pixels shows: a channel swapped or a
// narrow channel not widened (5 bits 11111 as F8, not FF) is off by far more. Single pixels of
// another colour in a row (coloured text) keep their colour only at full chroma resolution:
// with the chroma halved they would take half their neighbour's.
TEST(JpegFile, EveryFormatGivesItsColours) {
  const TempDir dir;
  constexpr int kWidth = 67, kHeight = 35;  // blocks cut at the edges too
  for (const SourceFormat& source : SourceFormats()) {
    SCOPED_TRACE(source.Name);
    const vcl::PixelFormat& f = source.Format;
    const auto blocks = [&](int x, int y) { return PatternColour(f, x / 8, y / 8); };
    const auto pixels = MakePixels(f, kWidth, kHeight, blocks);
    const std::string path = WriteBinaryFile(dir.File("blocks.jpg"), EncodeJpeg(*pixels, 100));
    EXPECT_TRUE(ReadsAs(
        path, kWidth, kHeight, [&](int x, int y) { return Widened(f, blocks(x, y)); }, 3));

    // Columns of the pattern's first two colours (red and blue; black and white at 1 bit).
    const auto stripes = [&](int x, int) { return PatternColour(f, x % 2, 0); };
    const auto striped = MakePixels(f, 32, 8, stripes);
    const std::string stripesPath =
        WriteBinaryFile(dir.File("stripes.jpg"), EncodeJpeg(*striped, 100));
    EXPECT_TRUE(ReadsAs(
        stripesPath, 32, 8, [&](int x, int y) { return Widened(f, stripes(x, y)); }, 8));
  }
}

// libjpeg's refusal of a picture comes back as an exception with its words, and the process
// goes on: the next picture is written as if nothing had happened.
TEST(JpegFile, APictureLibjpegRefusesIsAnException) {
  const auto wide = MakePixels(vcl::PixelFormat::Rgb32(), 70000, 1, [](int, int) { return 0u; });
  try {
    EncodeJpeg(*wide, 90);
    ADD_FAILURE() << "a 70000 pixels wide JPEG";
  } catch (const vcl::Exception& e) {
    EXPECT_NE(std::string(e.what()).find("65500"), std::string::npos) << e.what();
  }
  const TempDir dir;
  const auto small = MakeF(vcl::PixelFormat::Rgb32());
  const std::string path = WriteBinaryFile(dir.File("f.jpg"), EncodeJpeg(*small, 100));
  EXPECT_TRUE(ReadsAs(
      path, 6, 5, [](int x, int y) { return FColour(vcl::PixelFormat::Rgb32(), x, y); }, 8));
}

// Lower quality, fewer bytes: the value reaches libjpeg.
TEST(JpegFile, QualityChangesTheFile) {
  const vcl::PixelFormat f = vcl::PixelFormat::Rgb32();
  const auto pixels = MakePixels(f, 64, 64, [&](int x, int y) { return PatternColour(f, x, y); });
  const std::size_t low = EncodeJpeg(*pixels, 10).size(), mid = EncodeJpeg(*pixels, 50).size(),
                    high = EncodeJpeg(*pixels, 100).size();
  EXPECT_LT(low, mid);
  EXPECT_LT(mid, high);
}

}  // namespace
}  // namespace quorvane::test

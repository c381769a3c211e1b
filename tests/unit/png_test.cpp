// The PNG writer, read back by independent decoders (Pillow, ImageMagick, netpbm's pngtopnm)
// and checked by pngcheck, at every source format; the bands it compresses on several threads
// joined into one valid stream; the command line's choice of format.
#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "src/cli/CommandLine.h"
#include "tests/support/Process.h"
#include "tests/support/bmp_fixtures.h"
#include "tests/support/bmp_readers.h"
#include "vcl/core/Png.h"
#include "vcl/core/SysUtils.h"

namespace quorvane::test {
namespace {

namespace fs = std::filesystem;

// What the file must hold for `rgb` stored in `format`: a palette's colour as it is; at true
// colour each channel's top bits as the mask keeps them, widened back to 8 bits by repeating
// them (5 bits abcde: abcdeabc), so that the top 5 bits are the BMP's.
std::uint32_t Widened(const vcl::PixelFormat& f, std::uint32_t rgb) {
  if (f.IsPalette()) return rgb;
  std::uint32_t out = 0;
  for (auto [mask, shift] : {std::pair{f.RedMask, 16}, {f.GreenMask, 8}, {f.BlueMask, 0}}) {
    const int bits = std::min(8, std::popcount(mask));
    const std::uint32_t top = ((rgb >> shift) & 0xFF) >> (8 - bits);
    std::uint32_t wide = 0;
    for (int filled = 0; filled < 8; filled += bits) wide = wide << bits | top;
    const int excess = (8 + bits - 1) / bits * bits - 8;
    out |= ((wide >> excess) & 0xFF) << shift;
  }
  return out;
}

std::string Save(const TempDir& dir, const std::string& name,
                 const std::vector<std::uint8_t>& png) {
  const std::string path = dir.File(name);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(png.data(), 1, png.size(), f);
  std::fclose(f);
  return path;
}

// Every reader decodes `path` to colour(x, y) at every pixel.
::testing::AssertionResult ReadsAs(const std::string& path, int width, int height,
                                   const std::function<std::uint32_t(int, int)>& colour,
                                   std::initializer_list<BmpReader> readers = {
                                       BmpReader::Pillow, BmpReader::ImageMagick,
                                       BmpReader::Netpbm}) {
  if (const std::string e = PngCheckErrors(path); !e.empty())
    return ::testing::AssertionFailure() << e;
  for (BmpReader reader : readers) {
    const RgbImage image = ReadPng(reader, path);
    if (!image.Error.empty()) return ::testing::AssertionFailure() << image.Error;
    if (image.Width != width || image.Height != height)
      return ::testing::AssertionFailure()
             << ReaderName(reader) << ": " << image.Width << "x" << image.Height << " instead of "
             << width << "x" << height;
    int differing = 0;
    std::string first;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        if (image.At(x, y) != colour(x, y) && differing++ == 0) {
          char text[96];
          std::snprintf(text, sizeof text, "(%d, %d): %06X instead of %06X", x, y, image.At(x, y),
                        colour(x, y));
          first = text;
        }
    if (differing)
      return ::testing::AssertionFailure()
             << ReaderName(reader) << ": " << differing << " pixels differ, the first at " << first;
  }
  return ::testing::AssertionSuccess();
}

// Bit depth and colour type, bytes 24 and 25 of the file (in IHDR, right after the signature).
std::pair<int, int> DepthAndType(const std::vector<std::uint8_t>& png) {
  return {png.at(24), png.at(25)};
}

TEST(PngWriter, EveryFormatReadsBackAsItsColours) {
  TempDir dir;
  for (const SourceFormat& source : SourceFormats()) {
    SCOPED_TRACE(source.Name);
    const vcl::PixelFormat& f = source.Format;
    // The "F" shows flips, mirrors and channel swaps; the pattern at an odd width, row padding
    // and spare bits (filled with garbage by MakePixels).
    const auto f6x5 = MakeF(f);
    const std::string fPath = Save(dir, source.Name + "-f.png", vcl::EncodePng(*f6x5));
    EXPECT_TRUE(ReadsAs(fPath, 6, 5, [&](int x, int y) { return Widened(f, FColour(f, x, y)); }));

    const auto pattern =
        MakePixels(f, 37, 23, [&](int x, int y) { return PatternColour(f, x, y); });
    const std::vector<std::uint8_t> png = vcl::EncodePng(*pattern);
    EXPECT_TRUE(ReadsAs(Save(dir, source.Name + ".png", png), 37, 23,
                        [&](int x, int y) { return Widened(f, PatternColour(f, x, y)); }));
    // Indexes stay indexes at their own depth; true colour is 8-bit RGB.
    const std::pair<int, int> expected =
        f.IsPalette() ? std::pair{f.BitsPerPixel, 3} : std::pair{8, 2};
    EXPECT_EQ(DepthAndType(png), expected);
  }
}

// Many bands, each compressed on its own and joined: every join must be exact at each of the
// eight bit positions a band can end on, whatever the level.
TEST(PngWriter, BandsJoinIntoOneStream) {
  TempDir dir;
  const vcl::PixelFormat& f = SourceFormatNamed("x8r8g8b8").Format;
  // Colours that compress unevenly: smooth ramps, the pattern, and flat stretches.
  const auto colour = [](int x, int y) -> std::uint32_t {
    if (y % 97 < 30) return std::uint32_t(x * 255 / 1023) << 16 | std::uint32_t(y & 0xFF) << 8;
    if (x % 300 < 150) return 0x336699;
    return kPatternColours[(std::uint32_t(x) * 2654435761u ^ std::uint32_t(y) * 40503u) >> 29];
  };
  // 4 MiB of rows: 8 bands, 7 joins for each level, at bit positions that vary with it.
  const int width = 1024, height = 1400;
  const auto pixels = MakePixels(f, width, height, colour);
  for (int level = 1; level <= 12; ++level) {
    const int threads = level % 3 == 0 ? 1 : level % 3 == 1 ? 3 : 16;
    SCOPED_TRACE("level " + std::to_string(level) + ", " + std::to_string(threads) + " threads");
    const std::string path =
        Save(dir, "bands.png", vcl::EncodePng(*pixels, {level, vcl::PngFilter::Sub, threads}));
    EXPECT_TRUE(ReadsAs(path, width, height, colour, {BmpReader::Pillow}));
  }
  // Each filter, on bands.
  for (auto filter : {vcl::PngFilter::None, vcl::PngFilter::Up, vcl::PngFilter::Average,
                      vcl::PngFilter::Paeth, vcl::PngFilter::Adaptive}) {
    SCOPED_TRACE(static_cast<int>(filter));
    const std::string path = Save(dir, "filter.png", vcl::EncodePng(*pixels, {3, filter, 16}));
    EXPECT_TRUE(ReadsAs(path, width, height, colour, {BmpReader::Pillow}));
  }
}

TEST(PngWriter, AnEmptyPictureHasNoPng) {
  const auto empty = vcl::PixelBuffer::Allocate(0, 5, vcl::PixelFormat::Rgb32());
  EXPECT_THROW(vcl::EncodePng(*empty), vcl::EInvalidOperation);
}

TEST(PngWriter, SavesAtomically) {
  TempDir dir;
  const auto pixels = MakeF(SourceFormatNamed("r5g6b5").Format);
  const std::string target = dir.File("grab.png");
  vcl::SavePngFile(target, *pixels);
  EXPECT_TRUE(ReadsAs(target, 6, 5, [&](int x, int y) {
    return Widened(pixels->Format(), FColour(pixels->Format(), x, y));
  }));
  const std::string missing = dir.File("missing") + "/grab.png";
  try {
    vcl::SavePngFile(missing, *pixels);
    ADD_FAILURE() << "saved into a missing folder";
  } catch (const vcl::EFCreateError& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot create file " + missing);
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.Path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"grab.png"});
}

TEST(CommandLineFormat, AskedForOrByTheSuffix) {
  using quorvane::TFileFormat;
  struct Case {
    std::optional<TFileFormat> asked;
    const char* file;
    TFileFormat expected;
  };
  const Case cases[] = {
      {std::nullopt, "grab.png", TFileFormat::Png},
      {std::nullopt, "GRAB.PNG", TFileFormat::Png},
      {std::nullopt, "dir.png/grab", TFileFormat::Bmp},
      {std::nullopt, "grab.bmp", TFileFormat::Bmp},
      {std::nullopt, "grab", TFileFormat::Bmp},
      {std::nullopt, ".png", TFileFormat::Png},
      {std::nullopt, "grab.png.bmp", TFileFormat::Bmp},
      {std::nullopt, "-", TFileFormat::Bmp},
      {TFileFormat::Bmp, "grab.png", TFileFormat::Bmp},
      {TFileFormat::Png, "grab.bmp", TFileFormat::Png},
      {TFileFormat::Png, "-", TFileFormat::Png},
  };
  for (const Case& c : cases) EXPECT_EQ(quorvane::FormatFor(c.asked, c.file), c.expected) << c.file;
  EXPECT_EQ(quorvane::ParseFormat("png"), TFileFormat::Png);
  EXPECT_EQ(quorvane::ParseFormat("BMP"), TFileFormat::Bmp);
  for (const char* bad : {"", "gif", "png ", "jpeg"})
    EXPECT_EQ(quorvane::ParseFormat(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace quorvane::test

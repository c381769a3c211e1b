// The PNG writer, read back by independent decoders (Pillow, ImageMagick, netpbm's pngtopnm)
// and checked by pngcheck, at every source format; the bands it compresses on several threads
// joined into one valid stream; the command line's choice of format.
#include <gtest/gtest.h>

#include <zlib.h>

#include <bit>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "src/cli/CommandLine.h"
#include "tests/support/Process.h"
#include "tests/support/bmp_fixtures.h"
#include "tests/support/bmp_readers.h"
#include "vcl/core/Bmp.h"
#include "vcl/core/Png.h"
#include "vcl/core/SysUtils.h"

namespace quorvane::test {
namespace {

namespace fs = std::filesystem;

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

// What the file's header must say for a picture of `format` whose widened colours are
// `colours`: a palette's indexes at their own depth; true colour of 256 colours or fewer as
// indexes at the fewest bits that hold them, else 8-bit RGB.
std::pair<int, int> ExpectedDepthAndType(const vcl::PixelFormat& f,
                                         const std::set<std::uint32_t>& colours,
                                         bool fewAsPalette = true) {
  if (f.IsPalette()) return {f.BitsPerPixel, 3};
  if (!fewAsPalette || colours.size() > 256) return {8, 2};
  const std::size_t n = colours.size();
  return {n <= 2 ? 1 : n <= 4 ? 2 : n <= 16 ? 4 : 8, 3};
}

std::set<std::uint32_t> ColoursOf(int width, int height,
                                  const std::function<std::uint32_t(int, int)>& colour) {
  std::set<std::uint32_t> colours;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) colours.insert(colour(x, y));
  return colours;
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
    const auto expected = [&](int x, int y) { return Widened(f, PatternColour(f, x, y)); };
    // Its few colours as indexes, and as 8-bit RGB when that is turned off.
    for (bool fewAsPalette : {true, false}) {
      SCOPED_TRACE(fewAsPalette ? "few colours as a palette" : "RGB");
      vcl::PngOptions options;
      options.FewColoursAsPalette = fewAsPalette;
      const std::vector<std::uint8_t> png = vcl::EncodePng(*pattern, options);
      EXPECT_TRUE(ReadsAs(Save(dir, source.Name + ".png", png), 37, 23, expected));
      EXPECT_EQ(DepthAndType(png),
                ExpectedDepthAndType(f, ColoursOf(37, 23, expected), fewAsPalette));
    }
  }
}

// One kind of screen of bench/screen_contents.py, made in `dir` and read back.
RgbImage ScreenContent(const TempDir& dir, const std::string& kind, int width, int height) {
  const std::string picture = dir.File(kind + ".png");
  const CommandResult made =
      RunCommand({"/usr/bin/python3", QUORVANE_SOURCE_DIR "/bench/screen_contents.py", kind,
                  std::to_string(width), std::to_string(height), picture});
  if (!made.Ok()) ADD_FAILURE() << made.Errors;
  return ReadPng(BmpReader::Pillow, picture);
}

// The kinds of screen the writer is measured on (bench/screen_contents.py), small, in every
// source format: what each holds decides the file's form (a photo's many colours as RGB with
// Sub or Up per row, a gradient's or a flat screen's few as indexes, with their rows of one
// colour or repeated), and every reader must see the same pixels.
class ScreenContents : public ::testing::TestWithParam<const char*> {};

// The palette entry nearest to `rgb`, as the test pictures of a palette format hold them.
std::uint32_t NearestEntry(const vcl::PixelFormat& f, std::uint32_t rgb) {
  const std::vector<std::uint32_t> mono = {0x000000, 0xFFFFFF};
  const std::vector<std::uint32_t>& palette = f.BitsPerPixel == 1 ? mono : f.Palette;
  std::uint32_t best = palette[0];
  long bestDistance = -1;
  for (std::uint32_t c : palette) {
    long d = 0;
    for (int shift : {16, 8, 0}) {
      const long delta = long(c >> shift & 0xFF) - long(rgb >> shift & 0xFF);
      d += delta * delta;
    }
    if (bestDistance < 0 || d < bestDistance) bestDistance = d, best = c;
  }
  return best;
}

TEST_P(ScreenContents, EveryFormatReadsBackAsItsColours) {
  TempDir dir;
  const int width = 320, height = 180;
  const RgbImage content = ScreenContent(dir, GetParam(), width, height);
  ASSERT_EQ(content.Width, width) << content.Error;
  for (const SourceFormat& source : SourceFormats()) {
    SCOPED_TRACE(source.Name);
    const vcl::PixelFormat& f = source.Format;
    const auto stored = [&](int x, int y) {
      const std::uint32_t rgb = content.At(x, y);
      return f.IsPalette() ? NearestEntry(f, rgb) : rgb;
    };
    const auto expected = [&](int x, int y) { return Widened(f, stored(x, y)); };
    const auto pixels = MakePixels(f, width, height, stored);
    const std::vector<std::uint8_t> png = vcl::EncodePng(*pixels);
    EXPECT_TRUE(ReadsAs(Save(dir, source.Name + ".png", png), width, height, expected));
    EXPECT_EQ(DepthAndType(png), ExpectedDepthAndType(f, ColoursOf(width, height, expected)));
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ScreenContents,
                         ::testing::Values("desktop", "photo", "terminal", "vgradient", "hgradient",
                                           "flat", "editor", "icons", "checker", "dither"),
                         [](const auto& info) { return std::string(info.param); });

// The filter type byte of each row: the IDAT chunks' data joined and inflated, for a file whose
// rows are `rowBytes` long.
std::vector<int> RowFilters(const std::vector<std::uint8_t>& png, std::size_t rowBytes,
                            int height) {
  std::vector<std::uint8_t> stream;
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::size_t n =
        std::size_t(png[at]) << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3];
    if (std::memcmp(&png[at + 4], "IDAT", 4) == 0)
      stream.insert(stream.end(), png.begin() + long(at) + 8, png.begin() + long(at + 8 + n));
    at += 12 + n;
  }
  std::vector<std::uint8_t> rows((rowBytes + 1) * std::size_t(height));
  uLongf size = rows.size();
  if (uncompress(rows.data(), &size, stream.data(), stream.size()) != Z_OK || size != rows.size())
    return {};
  std::vector<int> filters;
  for (int y = 0; y < height; ++y) filters.push_back(rows[(rowBytes + 1) * std::size_t(y)]);
  return filters;
}

// Rows that each favour one filter, many colours (8-bit RGB): a ramp across with a new start on
// every row (Sub), noise repeated from the row above (Up), a plane tilted both ways (Paeth
// predicts it exactly), each pixel the mean of its left and upper neighbours (Average), and
// noise (None). Every filter, forced, must give the same pixels to every reader; the adaptive
// choice takes Sub or Up where they win and gives the same pixels too.
TEST(PngWriter, EachFilterIsExactOnRowsThatFavourIt) {
  TempDir dir;
  const int width = 97, band = 8;
  enum Rows { Sub, Up, Paeth, Average, Noise, kinds };
  const int height = band * kinds;
  std::vector<std::uint32_t> colours(std::size_t(width) * height);
  const auto noise = [](int x, int y) {
    return (std::uint32_t(x) * 2654435761u ^ std::uint32_t(y + 1) * 40503u) * 2246822519u >> 8;
  };
  const auto at = [&](int x, int y) -> std::uint32_t& {
    return colours[std::size_t(y) * width + x];
  };
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const int row = y % band;
      switch (y / band) {
        case Sub:
          at(x, y) = (noise(0, y) + 0x010203u * std::uint32_t(x)) & 0xFFFFFF;
          break;
        case Up:
          at(x, y) = noise(x, y - row) & 0xFFFFFF;
          break;
        case Paeth:
          at(x, y) = std::uint32_t(20 + x) << 16 | std::uint32_t(10 + x + 2 * row) << 8 |
                     std::uint32_t(200 - x / 2 - row);
          break;
        case Average:
          if (x == 0 || row == 0) {
            at(x, y) = noise(x, y) & 0xFFFFFF;
          } else {
            for (int shift : {16, 8, 0})
              at(x, y) |= ((at(x - 1, y) >> shift & 0xFF) + (at(x, y - 1) >> shift & 0xFF)) / 2
                          << shift;
          }
          break;
        default:
          at(x, y) = noise(x, y) & 0xFFFFFF;
      }
    }
  const vcl::PixelFormat& f = SourceFormatNamed("x8r8g8b8").Format;
  const auto colour = [&](int x, int y) { return at(x, y); };
  const auto pixels = MakePixels(f, width, height, colour);
  const std::size_t rowBytes = 3 * std::size_t(width);
  const struct {
    vcl::PngFilter filter;
    const char* name;
    int type;
  } cases[] = {{vcl::PngFilter::None, "None", 0},   {vcl::PngFilter::Sub, "Sub", 1},
               {vcl::PngFilter::Up, "Up", 2},       {vcl::PngFilter::Average, "Average", 3},
               {vcl::PngFilter::Paeth, "Paeth", 4}, {vcl::PngFilter::Adaptive, "Adaptive", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vcl::PngOptions options;
    options.Filter = c.filter;
    const std::vector<std::uint8_t> png = vcl::EncodePng(*pixels, options);
    EXPECT_TRUE(ReadsAs(Save(dir, std::string(c.name) + ".png", png), width, height, colour));
    const std::vector<int> filters = RowFilters(png, rowBytes, height);
    ASSERT_EQ(filters.size(), std::size_t(height));
    for (int y = 0; y < height; ++y) {
      // The adaptive choice: Up for a row that repeats the one above, Sub for the ramps.
      const int kind = y / band, row = y % band;
      const int expected = c.type >= 0 ? c.type : kind == Up && row > 0 ? 2 : kind == Sub ? 1 : -1;
      if (expected >= 0) {
        EXPECT_EQ(filters[std::size_t(y)], expected) << "row " << y;
      }
    }
  }
}

// Indexes (a palette screen, or a true-colour one of few colours): no filter, except Up for a
// row that repeats the one above and is not one colour; a row of one colour is a run already.
// (Few-bit indexes may take Paeth instead, band by band: below.)
TEST(PngWriter, IndexRowsAreUpWhenTheyRepeatTheRowAboveElseUnfiltered) {
  TempDir dir;
  const int width = 53, height = 12;
  // Rows 0-3 the pattern anew each row, 4-7 one pattern repeated, 8-11 one colour each.
  const auto colour = [](int x, int y) {
    if (y < 4) return kPatternColours[std::size_t(x * 7 + y * 3) % kPatternColours.size()];
    if (y < 8) return kPatternColours[std::size_t(x * 5) % kPatternColours.size()];
    return kPatternColours[std::size_t(y) % 2];
  };
  const std::vector<int> expected = {0, 0, 0, 0, 0, 2, 2, 2, 0, 0, 0, 0};
  for (const char* name : {"x8r8g8b8", "palette8", "palette4"}) {
    SCOPED_TRACE(name);
    const vcl::PixelFormat& f = SourceFormatNamed(name).Format;
    const auto pixels = MakePixels(f, width, height, colour);
    const std::vector<std::uint8_t> png = vcl::EncodePng(*pixels);
    EXPECT_TRUE(ReadsAs(Save(dir, std::string(name) + ".png", png), width, height,
                        [&](int x, int y) { return Widened(f, colour(x, y)); }));
    const int depth = DepthAndType(png).first;
    EXPECT_EQ(RowFilters(png, (std::size_t(width) * std::size_t(depth) + 7) / 8, height), expected);
  }
}

// Text in a dark theme: lines of the same few glyphs, their edges in four shades of each line's
// colour (a hundred lines, so more colours than a palette holds), on one background. Unfiltered
// rows of it compress smaller than Sub or Up: the writer leaves them so.
std::uint32_t TextColour(int x, int y) {
  constexpr std::uint32_t kBackground = 0x282C34;
  const int line = y / 14, row = y % 14, column = x % 8, glyph = (x / 8 + line) % 5;
  if (row >= 10 || column >= 6) return kBackground;
  const std::uint32_t bits = std::uint32_t(glyph + 1) * 2654435761u >> (row + column);
  const std::uint32_t coverage = bits & 3;  // 0: background, 3: the ink itself
  const std::uint32_t k = std::uint32_t(line % 100);
  const std::uint32_t ink = (0x40 + k) << 16 | (0x60 + k) << 8 | (0x80 + k / 2);
  std::uint32_t out = 0;
  for (int shift : {16, 8, 0}) {
    const std::uint32_t b = kBackground >> shift & 0xFF, i = ink >> shift & 0xFF;
    out |= (b + (i - b) * coverage / 3) << shift;
  }
  return out;
}

// Smooth colour that never repeats: each channel a random walk along each row, by -1, 0 or 1 a
// pixel from a start of its own. Sub makes it three small numbers; as it is, it hardly repeats.
std::function<std::uint32_t(int, int)> WalkColour(int width, int height) {
  auto colours = std::make_shared<std::vector<std::uint32_t>>(std::size_t(width) * height);
  for (int y = 0; y < height; ++y) {
    std::uint32_t c = std::uint32_t(y) * 2654435761u;
    for (int x = 0; x < width; ++x) {
      const std::uint32_t step = (std::uint32_t(x) * 40503u ^ std::uint32_t(y) * 2246822519u) >> 7;
      for (int shift : {16, 8, 0}) {
        const std::uint32_t v = (c >> shift & 0xFF) + (step >> shift) % 3 + 255;  // -1, 0, +1
        c = (c & ~(0xFFu << shift)) | (v - 256) % 256 << shift;
      }
      (*colours)[std::size_t(y) * width + x] = c & 0xFFFFFF;
    }
  }
  return [colours, width](int x, int y) { return (*colours)[std::size_t(y) * width + x]; };
}

// Each band of true colour is left unfiltered or takes Sub and Up, as a sample of it says, and
// the file reads back the same either way, at every level the unfiltered bands can take, on one
// thread and on several; a forced filter is kept on every row.
TEST(PngWriter, TrueColourBandsAreUnfilteredWhereThatCompressesSmaller) {
  TempDir dir;
  const vcl::PixelFormat& f = SourceFormatNamed("x8r8g8b8").Format;
  const int width = 1024, height = 1400;  // 4 MiB of rows: several bands
  // What each row must be: 0 unfiltered, 1 Sub or Up; -1 either (a band that straddles the
  // text and the photo).
  const auto walk = WalkColour(width, height);
  const auto mixed = [&](int x, int y) { return y < 700 ? TextColour(x, y) : walk(x, y); };
  const struct {
    const char* name;
    std::function<std::uint32_t(int, int)> colour;
    std::function<int(int)> expected;
  } cases[] = {{"text", TextColour, [](int) { return 0; }},
               {"smooth colour", walk, [](int) { return 1; }},
               {"text over smooth colour", mixed, [](int y) {
                  return y < 500 ? 0 : y >= 900 ? 1 : -1;
                }}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pixels = MakePixels(f, width, height, c.colour);
    for (int threads : {1, 4}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      const std::vector<std::uint8_t> png =
          vcl::EncodePng(*pixels, {4, vcl::PngFilter::Adaptive, threads});
      ASSERT_EQ(DepthAndType(png), (std::pair{8, 2}));
      EXPECT_TRUE(
          ReadsAs(Save(dir, "bands.png", png), width, height, c.colour, {BmpReader::Pillow}));
      const std::vector<int> filters = RowFilters(png, 3 * std::size_t(width), height);
      ASSERT_EQ(filters.size(), std::size_t(height));
      for (int y = 0; y < height; ++y) {
        const int expected = c.expected(y), got = filters[std::size_t(y)];
        if (expected == 0 ? got != 0 : expected == 1 && got != 1 && got != 2) {
          ADD_FAILURE() << "row " << y << " has filter " << got << ", the first of its kind";
          break;
        }
      }
    }
  }
  // Unfiltered bands and photographic ones at every level; and the forced filters stay what they
  // are on text.
  const auto text = MakePixels(f, width, height, TextColour);
  const auto both = MakePixels(f, width, height, mixed);
  for (int level = 1; level <= 12; ++level) {
    SCOPED_TRACE("level " + std::to_string(level));
    vcl::PngOptions options;
    options.UnfilteredLevel = level;
    options.PhotoLevel = level;
    options.Threads = level % 2 ? 1 : 3;
    EXPECT_TRUE(ReadsAs(Save(dir, "level.png", vcl::EncodePng(*text, options)), width, height,
                        TextColour, {BmpReader::Pillow}));
    EXPECT_TRUE(ReadsAs(Save(dir, "level.png", vcl::EncodePng(*both, options)), width, height,
                        mixed, {BmpReader::Pillow}));
  }
  // The photographic bands' level is theirs alone: the smooth colour's bands take it, text's not.
  const auto withPhotoLevel = [&](const vcl::PixelBuffer& pixels, int level) {
    vcl::PngOptions options;
    options.PhotoLevel = level;
    return vcl::EncodePng(pixels, options).size();
  };
  const auto smooth = MakePixels(f, width, height, walk);
  EXPECT_GT(withPhotoLevel(*smooth, 1), withPhotoLevel(*smooth, 6));
  EXPECT_EQ(withPhotoLevel(*text, 1), withPhotoLevel(*text, 6));
  for (auto [filter, type] :
       {std::pair{vcl::PngFilter::Sub, 1}, {vcl::PngFilter::Up, 2}, {vcl::PngFilter::Paeth, 4}}) {
    SCOPED_TRACE(type);
    const std::vector<std::uint8_t> png = vcl::EncodePng(*text, {4, filter, 3});
    EXPECT_EQ(RowFilters(png, 3 * std::size_t(width), height), std::vector<int>(height, type));
  }
}

// Indexes of fewer than 8 bits hold several pixels a byte, whose difference from the byte above
// follows the picture: a band of them takes Paeth where a sample says it compresses smaller, else
// the rule for indexes. The checkerboard screen (5 colours, 4 bits) has both kinds of band: the
// plain checkerboard unfiltered, the bands through its halftone and striped windows Paeth. From
// true colour and from a palette source alike, every reader must see the same pixels.
TEST(PngWriter, FewBitIndexesTakePaethWhereThatCompressesSmaller) {
  TempDir dir;
  const int width = 1920, height = 1080;
  const RgbImage content = ScreenContent(dir, "checker", width, height);
  ASSERT_EQ(content.Width, width) << content.Error;
  for (const char* name : {"x8r8g8b8", "palette4"}) {
    SCOPED_TRACE(name);
    const vcl::PixelFormat& f = SourceFormatNamed(name).Format;
    const auto stored = [&](int x, int y) {
      return f.IsPalette() ? NearestEntry(f, content.At(x, y)) : content.At(x, y);
    };
    const auto pixels = MakePixels(f, width, height, stored);
    for (int threads : {1, 5}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      const std::vector<std::uint8_t> png =
          vcl::EncodePng(*pixels, {4, vcl::PngFilter::Adaptive, threads});
      ASSERT_EQ(DepthAndType(png).first, 4);
      EXPECT_TRUE(ReadsAs(Save(dir, std::string(name) + ".png", png), width, height,
                          [&](int x, int y) { return Widened(f, stored(x, y)); }));
      const std::vector<int> filters = RowFilters(png, std::size_t(width) / 2, height);
      const std::set<int> types(filters.begin(), filters.end());
      if (!f.IsPalette()) {
        EXPECT_EQ(types, (std::set<int>{0, 4}));
      }
    }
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
  // Bands whose rows are each of one colour are compressed otherwise than the rest: both kinds
  // must join, either way round, at true colour and as indexes.
  const auto runsAndNot = [](int colours) {
    return [colours](int x, int y) -> std::uint32_t {
      const auto tone = [&](std::uint32_t k) {
        return k % std::uint32_t(colours) * 0x010307u & 0xFFFFFF;
      };
      const std::uint32_t c = std::uint32_t(y) * 2654435761u >> 8;
      if (y < 300) return tone(c);                              // one colour a row
      if (y < 600) return tone(std::uint32_t(x) * 40503u ^ c);  // noise
      if (y < 800) return tone(std::uint32_t(x));               // repeated
      if (y < 1100) return tone(c);                             // one colour a row
      return tone(std::uint32_t(x + y) * 2246822519u >> 8);     // noise
    };
  };
  for (int colours : {4096, 200}) {
    SCOPED_TRACE(std::to_string(colours) + " colours");
    const auto mixed = runsAndNot(colours);
    const auto picture = MakePixels(f, 2048, 1400, mixed);
    for (int threads : {1, 5}) {
      const std::vector<std::uint8_t> png =
          vcl::EncodePng(*picture, {4, vcl::PngFilter::Adaptive, threads});
      EXPECT_EQ(DepthAndType(png), (colours > 256 ? std::pair{8, 2} : std::pair{8, 3}));
      EXPECT_TRUE(ReadsAs(Save(dir, "mixed.png", png), 2048, 1400, mixed, {BmpReader::Pillow}));
    }
  }
}

// A picture that another thread is still filling is encoded band by band as its rows arrive: the
// file is the one the finished picture gives, whether it has many colours or few (counted over
// every row first), on one thread and on several; a fill that fails half-way ends the encoding
// with an exception rather than a file of rows that never came, or a wait for ever.
TEST(PngWriter, EncodesRowsAsTheyArrive) {
  const vcl::PixelFormat& f = SourceFormatNamed("x8r8g8b8").Format;
  const int width = 1024, height = 1400;
  for (int colours : {4096, 200}) {
    const auto colour = [colours](int x, int y) -> std::uint32_t {
      const std::uint32_t k = (std::uint32_t(x) * 40503u ^ std::uint32_t(y) * 2654435761u) >> 8;
      return y % 200 < 100 ? k % std::uint32_t(colours) * 0x010307u & 0xFFFFFF : 0x336699;
    };
    const auto finished = MakePixels(f, width, height, colour);
    for (int threads : {1, 3}) {
      SCOPED_TRACE(std::to_string(colours) + " colours, " + std::to_string(threads) + " threads");
      vcl::PngOptions options;
      options.Threads = threads;
      const std::vector<std::uint8_t> expected = vcl::EncodePng(*finished, options);
      for (const bool failing : {false, true}) {
        SCOPED_TRACE(failing ? "failing" : "whole");
        auto filling = vcl::PixelBuffer::Allocate(width, height, f);
        std::memset(filling->Data(), 0, std::size_t(filling->Stride()) * height);
        vcl::TArrivingRows rows;
        std::thread filler([&] {
          for (int y = 0; y < height; ++y) {
            if (failing && y == height / 2) return rows.Fail();
            std::memcpy(filling->Row(y), finished->Row(y), std::size_t(filling->Stride()));
            if (y % 16 == 15 || y + 1 == height) rows.Arrive(y + 1);
          }
        });
        options.Arriving = &rows;
        std::vector<std::uint8_t> png;
        bool threw = false;
        try {
          png = vcl::EncodePng(*filling, options);
        } catch (const vcl::EInvalidOperation&) {
          threw = true;
        }
        filler.join();
        options.Arriving = nullptr;
        EXPECT_EQ(threw, failing);
        if (!failing) {
          EXPECT_TRUE(png == expected) << "not the finished picture's file";
        }
      }
    }
  }
}

// A visual's masks are contiguous by the X protocol; one with a hole all the same (red at bits
// 16 and 18-23) must not read the hole, nor lose its top bit: the channel spans from its lowest
// bit to its highest and reads the hole as zero, in the PNG (as indexes and as RGB) and in the
// BMP alike.
TEST(PngWriter, AMaskWithAHoleReadsOnlyItsOwnBits) {
  TempDir dir;
  vcl::PixelFormat f = vcl::PixelFormat::Rgb32();
  f.RedMask = 0x00FD0000;
  const int width = 256, height = 2;
  const auto pixels = vcl::PixelBuffer::Allocate(width, height, f);
  // Every red value, the hole's bit set on the second row: both rows read the same.
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      pixels->SetPixel(x, y, std::uint32_t(x) << 16 | (y ? 0x20000u : 0) | 0x4080u);
  const auto colour = [](int x, int) { return (std::uint32_t(x) & 0xFD) << 16 | 0x4080u; };
  for (bool fewAsPalette : {true, false}) {
    vcl::PngOptions options;
    options.FewColoursAsPalette = fewAsPalette;
    EXPECT_TRUE(ReadsAs(Save(dir, "holed.png", vcl::EncodePng(*pixels, options)), width, height,
                        colour, {BmpReader::Pillow}));
  }
  const auto dib = vcl::MakeDib(*pixels);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      ASSERT_EQ(dib->Bits->Pixel(x, height - 1 - y) & 0xFFFFFF, colour(x, y)) << x << ", " << y;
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
      {std::nullopt, "grab.jpg", TFileFormat::Jpeg},
      {std::nullopt, "GRAB.JPEG", TFileFormat::Jpeg},
      {std::nullopt, "grab.Jpe", TFileFormat::Jpeg},
      {std::nullopt, "grab.jfif", TFileFormat::Jpeg},
      {std::nullopt, "dir.jpg/grab", TFileFormat::Bmp},
      {std::nullopt, ".jpg", TFileFormat::Bmp},  // a hidden file's whole name
      {std::nullopt, "grab.jpg.png", TFileFormat::Png},
      {std::nullopt, "grab.jpgx", TFileFormat::Bmp},
      {TFileFormat::Jpeg, "grab.png", TFileFormat::Jpeg},
      {TFileFormat::Jpeg, "-", TFileFormat::Jpeg},
      {TFileFormat::Png, "grab.jpg", TFileFormat::Png},
  };
  for (const Case& c : cases) EXPECT_EQ(quorvane::FormatFor(c.asked, c.file), c.expected) << c.file;
  EXPECT_EQ(quorvane::ParseFormat("png"), TFileFormat::Png);
  EXPECT_EQ(quorvane::ParseFormat("BMP"), TFileFormat::Bmp);
  for (const char* jpeg : {"jpeg", "JPG", "Jpeg", "jpg"})
    EXPECT_EQ(quorvane::ParseFormat(jpeg), TFileFormat::Jpeg) << jpeg;
  for (const char* bad : {"", "gif", "png ", "jpe", "jpegs", "jfif"})
    EXPECT_EQ(quorvane::ParseFormat(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace quorvane::test

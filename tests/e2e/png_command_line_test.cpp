// `quorvane ... FILE.png` and `--format`, run as a user runs them, on private displays of every
// depth Xvfb serves: the PNG, read back by Pillow and ImageMagick and checked by pngcheck, holds
// the X server's own copy of the screen (`xwd -root`).
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/DisplayTest.h"
#include "tests/support/XvfbDisplay.h"
#include "tests/support/bmp_readers.h"

namespace quorvane::test {
namespace {

namespace fs = std::filesystem;

constexpr int kWidth = 640, kHeight = 480;

// The colour a reader must see for a pixel value of the reference: the colour map's entry, or
// each channel's top 8 bits, a narrower channel widened by repeating its bits (whose top 5 bits
// are the BMP file's 5-5-5).
std::uint32_t ColourOf(const XwdImage& reference, std::uint32_t pixel) {
  if (reference.IsPalette()) return reference.Colormap.at(pixel) & 0xFFFFFF;
  std::uint32_t rgb = 0;
  for (std::uint32_t mask : {reference.RedMask, reference.GreenMask, reference.BlueMask}) {
    const int bits = std::popcount(mask);
    const std::uint32_t c = (pixel & mask) >> std::countr_zero(mask);
    std::uint32_t byte;
    if (bits >= 8) {
      byte = c >> (bits - 8);
    } else {
      std::uint64_t wide = 0;
      int filled = 0;
      for (; filled < 8; filled += bits) wide = wide << bits | c;
      byte = static_cast<std::uint32_t>(wide >> (filled - 8)) & 0xFF;
    }
    rgb = rgb << 8 | byte;
  }
  return rgb;
}

// The PNG at `path` is the box (left, top, width x height) of the reference, to every reader.
::testing::AssertionResult IsPngOf(const std::string& path, const XwdImage& reference, int left,
                                   int top, int width, int height) {
  if (const std::string e = PngCheckErrors(path); !e.empty())
    return ::testing::AssertionFailure() << e;
  for (BmpReader reader : {BmpReader::Pillow, BmpReader::ImageMagick}) {
    const RgbImage image = ReadPng(reader, path);
    if (!image.Error.empty()) return ::testing::AssertionFailure() << image.Error;
    if (image.Width != width || image.Height != height)
      return ::testing::AssertionFailure()
             << ReaderName(reader) << ": " << image.Width << "x" << image.Height;
    int differing = 0;
    std::string first;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const std::uint32_t want = ColourOf(reference, reference.Pixel(left + x, top + y));
        if (image.At(x, y) != want && differing++ == 0) {
          char text[96];
          std::snprintf(text, sizeof text, "(%d, %d): %06X instead of %06X", x, y, image.At(x, y),
                        want);
          first = text;
        }
      }
    if (differing)
      return ::testing::AssertionFailure()
             << ReaderName(reader) << ": " << differing << " pixels differ, the first at " << first;
  }
  return ::testing::AssertionSuccess();
}

TEST(PngCommandLine, EveryDepthGivesTheScreensPixels) {
  for (int depth : {24, 16, 15, 8, 30}) {
    SCOPED_TRACE("depth " + std::to_string(depth));
    XvfbDisplay display(
        {.Width = kWidth, .Height = kHeight, .Depth = depth, .WindowManager = false});
    const XwdImage reference = display.Reference();
    const std::string full = display.Dir().File("full.png");
    CommandResult r = RunCommand(Command({"--full", full}));
    ASSERT_EQ(r.ExitCode, 0) << r.Errors;
    EXPECT_EQ(r.Errors, "");
    EXPECT_TRUE(IsPngOf(full, reference, 0, 0, kWidth, kHeight));

    const std::string box = display.Dir().File("box.PNG");
    r = RunCommand(Command({"--geometry", "101x50+600+7", box}));
    ASSERT_EQ(r.ExitCode, 0) << r.Errors;
    EXPECT_TRUE(IsPngOf(box, reference, 600, 7, 40, 50));
  }
}

using PngCommandLineTest = OneDisplayTest<kWidth, kHeight>;

TEST_F(PngCommandLineTest, FormatOverridesTheSuffixAndReachesStandardOutput) {
  const std::string png = dir_.File("grab.png"), bmpNamedPng = dir_.File("bmp.png"),
                    pngNamedBmp = dir_.File("png.bmp");
  ASSERT_EQ(RunCommand(Command({"--full", png})).ExitCode, 0);
  ASSERT_EQ(RunCommand(Command({"-F", "bmp", "--full", bmpNamedPng})).ExitCode, 0);
  ASSERT_EQ(RunCommand(Command({"--format", "PNG", "--full", pngNamedBmp})).ExitCode, 0);
  const auto start = [](const std::string& path) {
    const auto bytes = ReadBinaryFile(path);
    return std::string(bytes.begin(), bytes.begin() + std::min<std::size_t>(4, bytes.size()));
  };
  EXPECT_EQ(start(png), "\x89PNG");
  EXPECT_EQ(start(bmpNamedPng).substr(0, 2), "BM");
  EXPECT_EQ(start(pngNamedBmp), "\x89PNG");

  // The same screen, the same bytes: the encoder is deterministic.
  const CommandResult r = RunCommand(Command({"--format", "png", "--full", "-"}));
  ASSERT_EQ(r.ExitCode, 0) << r.Errors;
  const auto bytes = ReadBinaryFile(png);
  EXPECT_TRUE(r.Output == std::string(bytes.begin(), bytes.end()))
      << r.Output.size() << " bytes on stdout, " << bytes.size() << " in the file";
  // Without --format standard output stays BMP.
  EXPECT_EQ(RunCommand(Command({"--full", "-"})).Output.substr(0, 2), "BM");
}

// A name that says another image format (shot.gif) is refused before the grab, and a file of
// that name is left as it was; --format given explicitly writes it under any name.
TEST_F(PngCommandLineTest, ANameOfAnotherFormatIsRefusedUnlessFormatChooses) {
  const std::string old = "an old file\n";
  for (const char* name : {"shot.jp2", "shot.GIF", "shot.webp", "shot.tiff", "shot.ppm"}) {
    SCOPED_TRACE(name);
    const std::string file = dir_.File(name);
    { std::ofstream(file) << old; }
    const CommandResult r = RunCommand(Command({"--full", file}));
    EXPECT_EQ(r.ExitCode, 2);
    EXPECT_NE(r.Errors.find("the formats are BMP, PNG and JPEG, chosen by the name's extension or "
                            "by --format bmp, png or jpeg.\n"),
              std::string::npos)
        << r.Errors;
    EXPECT_EQ(std::count(r.Errors.begin(), r.Errors.end(), '\n'), 1) << r.Errors;
    EXPECT_EQ(ReadTextFile(file), old);
    EXPECT_EQ(FilesIn(dir_.Path()), std::vector<std::string>{name});
    fs::remove(file);
  }
  const struct {
    std::vector<std::string> args;
    const char* name;
    std::string start;
  } written[] = {
      {{}, "shot", "BM"},
      {{}, "shot.bmp", "BM"},
      {{}, ".gif", "BM"},  // a hidden file's name, no extension
      {{"-F", "bmp"}, "shot.gif", "BM"},
      {{"--format", "png"}, "shot.webp", "\x89PNG"},
      {{"-F", "png"}, "shot.jpg", "\x89PNG"},
      {{}, "shot.JPG", "\xFF\xD8\xFF"},
      {{"--format", "jpeg"}, "shot.tiff", "\xFF\xD8\xFF"},
  };
  for (const auto& w : written) {
    SCOPED_TRACE(w.name);
    std::vector<std::string> args = w.args;
    args.insert(args.end(), {"--full", dir_.File(w.name)});
    const CommandResult r = RunCommand(Command(args));
    ASSERT_EQ(r.ExitCode, 0) << r.Errors;
    const auto bytes = ReadBinaryFile(dir_.File(w.name));
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + std::min(bytes.size(), w.start.size())),
              w.start);
    fs::remove(dir_.File(w.name));
  }
}

TEST_F(PngCommandLineTest, AnUnknownFormatIsAnErrorAndNoFile) {
  const CommandResult r = RunCommand(Command({"--format", "gif", "--full", dir_.File("f.png")}));
  EXPECT_EQ(r.ExitCode, 2);
  EXPECT_EQ(r.Errors, "quorvane: Invalid format \"gif\": expected png, bmp or jpeg.\n");
  EXPECT_EQ(FilesIn(dir_.Path()), std::vector<std::string>{});
}

// A disk too small for the file: the old file stays as it was and nothing else is left, for a
// PNG and a JPEG as for a BMP, and the message names the file. The disk is a small tmpfs in a mount
// namespace of the command's own.
TEST_F(PngCommandLineTest, AFullDiskLeavesTheOldFileAndNoOther) {
  const std::string reference = dir_.File("reference.png");
  ASSERT_EQ(RunCommand(Command({"--full", reference})).ExitCode, 0);
  constexpr std::size_t kDisk = 8 * 1024;
  ASSERT_GT(ReadBinaryFile(reference).size(), 2 * kDisk) << "the picture fits the disk";
  const std::string disk = dir_.File("disk");
  fs::create_directory(disk);
  for (const char* name : {"grab.png", "grab.bmp", "grab.jpg"}) {
    SCOPED_TRACE(name);
    const std::string file = disk + "/" + name;
    const std::string script =
        "mount --make-rprivate / && mount -t tmpfs -o size=" + std::to_string(kDisk) + " tmpfs " +
        disk + " || exit 77\n" + "printf old > " + file + "\n" + QUORVANE_BINARY + " --full " +
        file + "\n" + "echo \"status $?\"; ls -A " + disk + "; cat " + file + "; echo\n";
    const CommandResult r = RunCommand({"unshare", "-m", "sh", "-c", script});
    if (r.ExitCode == 77 || r.ExitCode == 1) GTEST_SKIP() << "no private tmpfs here: " << r.Errors;
    EXPECT_EQ(r.Output, "status 2\n" + std::string(name) + "\nold\n");
    EXPECT_EQ(r.Errors, "quorvane: Stream write error: " + file + ".\n");
  }
}

}  // namespace
}  // namespace quorvane::test

// `quorvane ... FILE.jpg`, `--format jpeg` and `--quality`, run as a user runs them, on private
// displays of every depth Xvfb serves: the JPEG, read back by Pillow and ImageMagick, is the BMP
// of the same screen within the loss that its quality allows, measured as PSNR.
//
// The test picture is a hard case for JPEG: its lower half is blocks of 7 × 5 pixels of random
// colours, edges everywhere and none on the codec's 8 × 8 grid. At quality 90 with full chroma no
// baseline encoder gets it to 40 dB (Pillow's and ImageMagick's own: 33.5 dB; with the chroma
// halved, 21 dB), so the yardstick at quality 90 is Pillow's encoder on the same BMP, and 40 dB is
// asked of a higher quality.
#include <gtest/gtest.h>

#include <cmath>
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

// The peak signal-to-noise ratio of `image` against `reference` over every channel of every
// pixel, in dB; infinite where they are equal, 0 for pictures of different sizes.
double Psnr(const RgbImage& image, const RgbImage& reference) {
  if (image.Width != reference.Width || image.Height != reference.Height) return 0;
  double squares = 0;
  for (std::size_t i = 0; i < image.Pixels.size(); ++i)
    for (int shift : {16, 8, 0}) {
      const double d = static_cast<double>(image.Pixels[i] >> shift & 0xFF) -
                       static_cast<double>(reference.Pixels[i] >> shift & 0xFF);
      squares += d * d;
    }
  if (squares == 0) return INFINITY;
  const double mse = squares / (3.0 * static_cast<double>(image.Pixels.size()));
  return 10 * std::log10(255.0 * 255.0 / mse);
}

// The BMP at `path` as Pillow's encoder writes it at `quality` with full chroma, read back by
// Pillow: an encoder independent of the command's.
RgbImage PillowJpegOf(const std::string& bmp, int quality) {
  const std::string jpeg = bmp + ".pillow.jpg";
  const CommandResult r = RunCommand(
      {"/usr/bin/python3", "-c",
       "import sys\nfrom PIL import Image\n"
       "Image.open(sys.argv[1]).convert('RGB').save(sys.argv[2], quality=int(sys.argv[3]), "
       "subsampling=0)\n",
       bmp, jpeg, std::to_string(quality)});
  if (!r.Ok()) {
    RgbImage failed;
    failed.Error = "Pillow cannot write the JPEG: " + r.Errors;
    return failed;
  }
  return ReadJpeg(BmpReader::Pillow, jpeg);
}

std::string Identify(const std::string& format, const std::string& path) {
  const CommandResult r = RunCommand({"/usr/bin/identify", "-format", format, path});
  return r.Ok() ? r.Output : "identify failed: " + r.Errors;
}

// At every depth the JPEG at the default quality 90 is as close to the BMP of the same screen as
// Pillow's own JPEG of that BMP (within 0.3 dB), to both readers, with chroma at full resolution
// (1x1 for every component); at quality 98, 40 dB or better.
TEST(JpegCommandLine, EveryDepthIsTheBmpWithinTheLossOfItsQuality) {
  for (int depth : {24, 16, 15, 8, 30}) {
    SCOPED_TRACE("depth " + std::to_string(depth));
    XvfbDisplay display(
        {.Width = kWidth, .Height = kHeight, .Depth = depth, .WindowManager = false});
    const std::string bmp = display.Dir().File("full.bmp"), jpeg = display.Dir().File("full.jpg"),
                      fine = display.Dir().File("fine.jpg");
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--full", bmp},
                                                 {"--full", jpeg},
                                                 {"-q", "98", "--full", fine}}) {
      const CommandResult r = RunCommand(Command(args));
      ASSERT_EQ(r.ExitCode, 0) << r.Errors;
      EXPECT_EQ(r.Errors, "");
    }
    const RgbImage reference = ReadBmp(BmpReader::Pillow, bmp);
    ASSERT_EQ(reference.Error, "");
    ASSERT_EQ(reference.Width, kWidth);
    const RgbImage pillows = PillowJpegOf(bmp, 90);
    ASSERT_EQ(pillows.Error, "");
    const double yardstick = Psnr(pillows, reference);
    for (BmpReader reader : {BmpReader::Pillow, BmpReader::ImageMagick}) {
      SCOPED_TRACE(ReaderName(reader));
      const RgbImage image = ReadJpeg(reader, jpeg), fineImage = ReadJpeg(reader, fine);
      ASSERT_EQ(image.Error, "");
      ASSERT_EQ(fineImage.Error, "");
      EXPECT_EQ(image.Width, kWidth);
      EXPECT_EQ(image.Height, kHeight);
      const double psnr = Psnr(image, reference), finePsnr = Psnr(fineImage, reference);
      EXPECT_GE(psnr, yardstick - 0.3);
      EXPECT_GE(finePsnr, 40.0);
      std::printf("depth %d, %s: PSNR %.2f dB at 90 (Pillow's encoder %.2f dB), %.2f dB at 98\n",
                  depth, ReaderName(reader), psnr, yardstick, finePsnr);
    }
    EXPECT_EQ(Identify("%[jpeg:sampling-factor] %Q", jpeg), "1x1,1x1,1x1 90");
  }
}

using JpegCommandLineTest = OneDisplayTest<kWidth, kHeight>;

// The name's extension in any case or --format chooses JPEG; --quality reaches the file (as
// ImageMagick reads it back from the quantization tables), and standard output gets the bytes of
// the file.
TEST_F(JpegCommandLineTest, ChosenByNameOrFormatAtTheQualityAsked) {
  const struct {
    std::vector<std::string> args;
    const char* name;
    const char* quality;
  } cases[] = {
      {{}, "a.jpg", "90"},
      {{}, "b.JPEG", "90"},
      {{"--format", "jpeg"}, "c.bmp", "90"},
      {{"-F", "JPG", "-q", "1"}, "d", "1"},
      {{"--quality=55"}, "e.jpeg", "55"},
      {{"--quality", "100"}, "f.jpg", "100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--full", dir_.File(c.name)});
    const CommandResult r = RunCommand(Command(args));
    ASSERT_EQ(r.ExitCode, 0) << r.Errors;
    EXPECT_EQ(r.Output, "");
    EXPECT_EQ(Identify("%m %wx%h %Q", dir_.File(c.name)),
              "JPEG " + std::to_string(kWidth) + "x" + std::to_string(kHeight) + " " + c.quality);
  }
  const CommandResult r = RunCommand(Command({"--format", "jpeg", "--full", "-"}));
  ASSERT_EQ(r.ExitCode, 0) << r.Errors;
  const auto bytes = ReadBinaryFile(dir_.File("a.jpg"));
  EXPECT_TRUE(r.Output == std::string(bytes.begin(), bytes.end()))
      << r.Output.size() << " bytes on stdout, " << bytes.size() << " in the file";
}

// libjpeg missing, or one without its functions: one line naming it, status 2, no file (an old
// one as it was), before the grab; BMP and PNG, which need no libjpeg, are written as ever.
TEST_F(JpegCommandLineTest, AMissingLibjpegIsOneLineAndStatusTwo) {
  TempDir broken, lacking, home;
  std::ofstream(broken.File("libjpeg.so.62")) << "not a library\n";
  fs::copy_file(QUORVANE_TEST_EMPTYLIB, lacking.File("libjpeg.so.62"));
  const struct {
    const TempDir& libraries;
    std::string line;
  } cases[] = {
      {broken, "quorvane: JPEG needs libjpeg.so.62, which cannot be loaded (" +
                   broken.File("libjpeg.so.62") + ": file too short)."},
      {lacking, "quorvane: JPEG needs jpeg_std_error from libjpeg.so.62, which lacks it."},
  };
  const std::string old = dir_.File("old.jpg");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::ofstream(old) << "old\n";
    const std::vector<std::string> env = {"env", "-u", "XDG_CONFIG_HOME",
                                          "LD_LIBRARY_PATH=" + c.libraries.Path(),
                                          "HOME=" + home.Path()};
    const std::vector<std::string> grabs[] = {{"--full", dir_.File("f.jpg")},
                                              {"--full", old},
                                              {"-F", "jpeg", "-g", "4x4+0+0", "-"},
                                              {"--full", "--format", "jpeg"}};
    for (const std::vector<std::string>& grab : grabs) {
      SCOPED_TRACE(grab.back());
      std::vector<std::string> args = env;
      args.push_back(QUORVANE_BINARY);
      args.insert(args.end(), grab.begin(), grab.end());
      const CommandResult r = RunCommand(args);
      EXPECT_EQ(r.ExitCode, 2);
      EXPECT_EQ(r.Errors, c.line + "\n");
      EXPECT_EQ(r.Output, "");
      EXPECT_EQ(FilesIn(dir_.Path()), std::vector<std::string>{"old.jpg"});
      EXPECT_EQ(ReadTextFile(old), "old\n");
      EXPECT_EQ(FilesIn(home.Path()), std::vector<std::string>{});
    }
    for (const char* name : {"f.png", "f.bmp"}) {
      std::vector<std::string> args = env;
      args.insert(args.end(), {QUORVANE_BINARY, "--full", dir_.File(name)});
      const CommandResult r = RunCommand(args);
      EXPECT_EQ(r.ExitCode, 0) << r.Errors;
      fs::remove(dir_.File(name));
    }
  }
}

}  // namespace
}  // namespace quorvane::test

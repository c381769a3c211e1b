// The `quorvane` command on a private headless sway: the grab through the compositor, the file it
// writes, and the refusal on an X server that is XWayland.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/SwayDisplay.h"
#include "tests/support/bmp_readers.h"
#include "vcl/core/SysUtils.h"
#include "vcl/platform/Backend.h"
#include "vcl/platform/x11/XScreen.h"

namespace quorvane::test {
namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

CommandResult Quorvane(std::vector<std::string> args) {
  args.insert(args.begin(), QUORVANE_BINARY);
  return RunCommand(args);
}

// The BMP file shows exactly what grim shows, at the compositor's 32 bits a pixel.
void ExpectFileIsGrims(const std::string& path, const Ppm& reference) {
  BmpHeaders headers;
  std::string error;
  ASSERT_TRUE(ParseBmpHeaders(ReadBinaryFile(path), headers, error)) << error;
  EXPECT_EQ(headers.Type, 0x4D42);
  EXPECT_EQ(headers.Width, reference.Width);
  EXPECT_EQ(headers.Height, reference.Height);  // bottom-up
  EXPECT_EQ(headers.BitCount, 32);
  EXPECT_EQ(headers.Compression, 0u);
  EXPECT_EQ(headers.FileSize, 54u + 4u * reference.Width * reference.Height);
  EXPECT_EQ(headers.OffBits, 54u);
  const RgbImage image = ReadBmp(BmpReader::Pillow, path);
  ASSERT_TRUE(image.Error.empty()) << image.Error;
  ASSERT_EQ(image.Width, reference.Width);
  ASSERT_EQ(image.Height, reference.Height);
  EXPECT_EQ(DifferingPixels(image, reference), 0);
  // The fourth byte of every pixel is 0, so that no reader takes it for alpha.
  EXPECT_EQ(ImageMagickAlpha(path).find("True"), std::string::npos);
}

TEST(CommandLineOnWayland, FullGrabIsGrimsPictureAsA32BitBmp) {
  SwayDisplay sway({.Width = 1920, .Height = 1080});
  const std::string file = sway.File("full.bmp");
  const CommandResult r = Quorvane({"--full", file});
  ASSERT_EQ(r.ExitCode, 0) << r.Errors;
  EXPECT_EQ(r.Errors, "");
  ExpectFileIsGrims(file, sway.Grim());
}

// A rotated or mirrored output is grabbed as the user sees it: sway's eight transforms, each
// against grim; and a box that exists only in the portrait screen is grabbed from it.
TEST(CommandLineOnWayland, EachTransformIsGrabbedAsSeenAndBoxesFollowThePortraitScreen) {
  SwayDisplay sway({.Width = 640, .Height = 400});
  const std::string file = sway.File("turned.bmp");
  unsigned seed = 2;
  for (const char* transform :
       {"90", "180", "270", "flipped", "flipped-90", "flipped-180", "flipped-270", "normal"}) {
    SCOPED_TRACE(transform);
    sway.Msg({"output", "HEADLESS-1", "transform", transform});
    const bool turned = std::string(transform).find("90") != std::string::npos ||
                        std::string(transform).find("270") != std::string::npos;
    sway.ShowPicture("HEADLESS-1", turned ? 400 : 640, turned ? 640 : 400, seed++);
    const CommandResult r = Quorvane({"--full", file});
    ASSERT_EQ(r.ExitCode, 0) << r.Errors;
    ExpectFileIsGrims(file, sway.Grim());
  }

  sway.Msg({"output", "HEADLESS-1", "transform", "90"});
  sway.ShowPicture("HEADLESS-1", 400, 640, 11);
  const Ppm portrait = sway.Grim();
  const CommandResult r = Quorvane({"--geometry", "100x50+290+580", file});
  ASSERT_EQ(r.ExitCode, 0) << r.Errors;
  const RgbImage image = ReadBmp(BmpReader::Pillow, file);
  ASSERT_TRUE(image.Error.empty()) << image.Error;
  // Clipped to the portrait screen: 100 x 50 from (290, 580) ends at its right edge, x 390.
  ASSERT_EQ(image.Width, 100);
  ASSERT_EQ(image.Height, 50);
  EXPECT_EQ(DifferingPixels(image, portrait, 290, 580), 0);
  const CommandResult outside = Quorvane({"--geometry", "10x10+400+0", sway.File("none.bmp")});
  EXPECT_EQ(outside.Errors,
            "quorvane: The geometry 10x10+400+0 has no pixel on the primary screen (400x640).\n");
}

// One frame per grab: the frame whose description gives the format is the one copied (the
// requests as libwayland logs them, WAYLAND_DEBUG=1).
TEST(CommandLineOnWayland, AGrabAsksTheCompositorForOneFrame) {
  SwayDisplay sway({.Width = 640, .Height = 480});
  for (const char* mode : {"--full", "--geometry=64x32+5+5"}) {
    SCOPED_TRACE(mode);
    const std::string file = sway.File("one.bmp");
    const CommandResult r = RunCommand({"env", "WAYLAND_DEBUG=1", QUORVANE_BINARY, mode, file});
    ASSERT_EQ(r.ExitCode, 0) << r.Errors;
    std::size_t frames = 0, copies = 0;
    for (std::size_t at = 0; (at = r.Errors.find(".capture_output(", at)) != std::string::npos;
         ++at)
      ++frames;
    for (std::size_t at = 0; (at = r.Errors.find(".copy(", at)) != std::string::npos; ++at)
      ++copies;
    EXPECT_EQ(frames, 1u);
    EXPECT_EQ(copies, 1u);
    EXPECT_TRUE(Exists(file));
    ::unlink(file.c_str());
  }
}

TEST(CommandLineOnWayland, GeometryIsRelativeToThePrimaryOutputAndStdoutTakesTheFile) {
  SwayDisplay sway({.Width = 800, .Height = 600});
  // A second output to the left: the primary's own coordinates count, not the layout's.
  sway.AddOutput(-640, 0, 640, 480, 5);
  const Ppm primary = sway.Grim("HEADLESS-1");
  const std::string file = sway.File("box.bmp");
  const CommandResult r =
      RunShell(std::string(QUORVANE_BINARY) + " --delay 0.1 --geometry 100x50+700+580 - > " + file);
  ASSERT_EQ(r.ExitCode, 0) << r.Errors;
  const RgbImage image = ReadBmp(BmpReader::Pillow, file);
  ASSERT_TRUE(image.Error.empty()) << image.Error;
  // Clipped to the primary output: 100 x 20 from (700, 580).
  ASSERT_EQ(image.Width, 100);
  ASSERT_EQ(image.Height, 20);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 100; ++x)
      ASSERT_EQ(image.At(x, y), primary.Pixel(700 + x, 580 + y)) << x << "," << y;

  const CommandResult outside = Quorvane({"--geometry", "10x10+800+0", sway.File("none.bmp")});
  EXPECT_EQ(outside.ExitCode, 2);
  EXPECT_EQ(outside.Errors,
            "quorvane: The geometry 10x10+800+0 has no pixel on the primary screen (800x600).\n");
  EXPECT_FALSE(Exists(sway.File("none.bmp")));
}

TEST(CommandLineOnWayland, NoCompositorIsOneErrorLineAndNoFile) {
  TempDir dir;
  const std::string file = dir.File("f.bmp");
  const CommandResult r =
      RunCommand({"env", "XDG_RUNTIME_DIR=" + dir.Path(), "WAYLAND_DISPLAY=wayland-77",
                  QUORVANE_BINARY, "--full", file});
  EXPECT_EQ(r.ExitCode, 2);
  EXPECT_EQ(r.Errors, "quorvane: Cannot connect to the Wayland compositor \"wayland-77\"\n");
  EXPECT_FALSE(Exists(file));
}

// XWayland serves only sway's user, so the X clients here run as nobody, like sway.
std::vector<std::string> AsNobody(const SwayDisplay& sway, std::vector<std::string> argv) {
  std::vector<std::string> prefix = {"setpriv",
                                     "--reuid=65534",
                                     "--regid=65534",
                                     "--clear-groups",
                                     "env",
                                     "-u",
                                     "WAYLAND_DISPLAY",
                                     "DISPLAY=" + sway.XDisplay()};
  argv.insert(argv.begin(), prefix.begin(), prefix.end());
  return argv;
}

TEST(CommandLineOnWayland, AnXServerThatIsXWaylandIsRefusedWithoutAFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the X clients as sway's user";
  SwayDisplay sway({.Width = 1024, .Height = 768, .XWayland = true});
  const std::string file = sway.File("x.bmp");
  const CommandResult refused =
      RunCommand(AsNobody(sway, {"QUORVANE_PLATFORM=x11", QUORVANE_BINARY, "--full", file}));
  EXPECT_EQ(refused.ExitCode, 2);
  EXPECT_EQ(refused.Errors,
            "quorvane: " + vcl::WithFullStop(vcl::platform::x11::SXWaylandRefused) + "\n");
  EXPECT_FALSE(Exists(file));

  // The device says the same to the window program, whose grab fails with this message; the
  // next grab through the compositor works.
  const std::string viaDevice = ReportFromChild([&] {
    if (setgid(65534) != 0 || setuid(65534) != 0) return std::string("setuid failed");
    setenv("DISPLAY", sway.XDisplay().c_str(), 1);
    auto device = vcl::platform::x11::MakeXScreenDevice();
    if (!device->Available()) return std::string("XWayland did not accept the connection");
    try {
      device->Read(vcl::Rect(0, 0, device->Width(), device->Height()));
      return std::string("read");
    } catch (const vcl::Exception& e) {
      return e.Message();
    }
  });
  EXPECT_EQ(viaDevice, vcl::platform::x11::SXWaylandRefused);
  const CommandResult works = Quorvane({"--full", file});
  ASSERT_EQ(works.ExitCode, 0) << works.Errors;
  ExpectFileIsGrims(file, sway.Grim());
}

}  // namespace
}  // namespace quorvane::test

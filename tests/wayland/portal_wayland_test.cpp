// Grabs through the desktop portal (org.freedesktop.portal.Screenshot) on a private headless
// sway with xdg-desktop-portal and its wlr and gtk backends, and without a portal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/DesktopSession.h"
#include "tests/support/PortalSession.h"
#include "tests/support/SwayDisplay.h"
#include "tests/support/bmp_readers.h"

namespace quorvane::test {
namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

CommandResult ThroughThePortal(const SwayDisplay& sway, const PortalSession& portal,
                               const std::vector<std::string>& args) {
  std::vector<std::string> argv = {
      "env", "QUORVANE_WAYLAND_GRAB=portal", "XDG_RUNTIME_DIR=" + portal.ClientRuntimeDir(),
      "WAYLAND_DISPLAY=" + sway.File(sway.WaylandDisplay()), QUORVANE_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCommand(argv);
}

TEST(Portal, FullGrabIsThePrimaryOutputOfGrimsPictureAt24Bits) {
  SwayDisplay sway({.Width = 1024, .Height = 768});
  // The portal hands out the whole desktop; only the primary output is kept.
  sway.AddOutput(1024, 0, 800, 600, 4);
  PortalSession portal(sway);
  const std::string file = sway.File("portal.bmp");
  const CommandResult r = ThroughThePortal(sway, portal, {"--full", file});
  ASSERT_EQ(r.ExitCode, 0) << r.Errors;
  BmpHeaders headers;
  std::string error;
  ASSERT_TRUE(ParseBmpHeaders(ReadBinaryFile(file), headers, error)) << error;
  EXPECT_EQ(headers.BitCount, 24);
  const Ppm reference = sway.Grim("HEADLESS-1");
  const RgbImage image = ReadBmp(BmpReader::Pillow, file);
  ASSERT_TRUE(image.Error.empty()) << image.Error;
  ASSERT_EQ(image.Width, reference.Width);
  ASSERT_EQ(image.Height, reference.Height);
  EXPECT_EQ(DifferingPixels(image, reference), 0);
}

// Outputs of scales 1 and 2: the portal's picture (grim's, of the whole layout) has the density
// of the scale-2 output all over. A primary at scale 2 is there pixel for pixel; a primary at
// scale 1 only enlarged and smoothed, from which its own pixels cannot be had: an error, never a
// blurred or wrong picture.
TEST(Portal, OutputsOfScales1And2ThePrimaryAtItsOwnPixelsOrAnError) {
  SwayDisplay sway({.Width = 1024, .Height = 768});
  sway.AddOutput(1024, 0, 800, 600, 4);
  PortalSession portal(sway);
  const std::string file = sway.File("mixed.bmp");

  sway.Msg({"output", "HEADLESS-1", "scale", "2"});
  sway.ShowPicture("HEADLESS-1", 1024, 768, 1);
  CommandResult r = ThroughThePortal(sway, portal, {"--full", file});
  ASSERT_EQ(r.ExitCode, 0) << r.Errors;
  const RgbImage image = ReadBmp(BmpReader::Pillow, file);
  ASSERT_TRUE(image.Error.empty()) << image.Error;
  EXPECT_EQ(DifferingPixels(image, sway.Grim("HEADLESS-1")), 0);

  sway.Msg({"output", "HEADLESS-1", "scale", "1"});
  sway.Msg({"output", "HEADLESS-2", "scale", "2"});
  sway.ShowPicture("HEADLESS-1", 1024, 768, 1);
  sway.ShowPicture("HEADLESS-2", 800, 600, 4);
  unlink(file.c_str());
  r = ThroughThePortal(sway, portal, {"--full", file});
  EXPECT_EQ(r.ExitCode, 2);
  EXPECT_EQ(r.Errors,
            "quorvane: The desktop portal's picture shows the primary screen enlarged 2 times and "
            "smoothed: its own pixels cannot be had from it; give the screens one scale.\n");
  EXPECT_FALSE(Exists(file));
}

TEST(Portal, NoPortalOnTheBusIsOneErrorLineAndNoFile) {
  SwayDisplay sway({.Width = 640, .Height = 480});
  PortalSession busOnly(sway, false);
  const std::string file = sway.File("none.bmp");
  const CommandResult r = ThroughThePortal(sway, busOnly, {"--full", file});
  EXPECT_EQ(r.ExitCode, 2);
  EXPECT_EQ(r.Errors,
            "quorvane: No desktop portal is running (org.freedesktop.portal.Desktop): install "
            "xdg-desktop-portal and the portal of your desktop.\n");
  EXPECT_FALSE(Exists(file));
}

// A desktop of 7000 × 7000 pixels: its picture needs more than Qt's default 128 MiB to decode.
TEST(Portal, ALargeDesktopIsRead) {
  SwayDisplay sway({.Width = 7000, .Height = 7000});
  PortalSession portal(sway);
  const std::string file = sway.File("large.bmp");
  const CommandResult r = ThroughThePortal(sway, portal, {"--full", file});
  ASSERT_EQ(r.ExitCode, 0) << r.Errors;
  const RgbImage image = ReadBmp(BmpReader::Pillow, file);
  ASSERT_TRUE(image.Error.empty()) << image.Error;
  EXPECT_EQ(DifferingPixels(image, sway.Grim("HEADLESS-1")), 0);
}

// A portal of the test's own that answers as real ones may: each answer is said as what it is,
// and the picture file it names is removed whether or not it can be read.
TEST(Portal, EachAnswerOfThePortalIsSaidAsWhatItIs) {
  SwayDisplay sway({.Width = 1024, .Height = 768});
  PortalSession bus(sway, false);
  const std::string dir = sway.File("portal-files");
  mkdir(dir.c_str(), 0755);
  struct Case {
    const char* mode;
    int status;
    std::string errors;
  };
  const Case cases[] = {
      {"garbage", 2,
       "quorvane: The desktop portal's picture " + dir + "/picture.png cannot be read.\n"},
      // A Latin-1 name, percent-encoded: read as the bytes it is.
      {"latin1", 0, ""},
      {"cancel", 1, "quorvane: The screenshot was cancelled.\n"},
      {"noreply", 2, "quorvane: The desktop portal did not reply.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ChildProcess portal({QUORVANE_TEST_DESKTOP, "fake-portal", c.mode, dir},
                        ChildProcess::Options{sway.File("fake-portal.log")});
    ASSERT_TRUE(WaitFor([&] {
      return RunCommand({"gdbus", "call", "--session", "-d", "org.freedesktop.DBus", "-o",
                         "/org/freedesktop/DBus", "-m", "org.freedesktop.DBus.NameHasOwner",
                         "org.freedesktop.portal.Desktop"})
                 .Output.find("true") != std::string::npos;
    }));
    const std::string file = sway.File("grab.bmp");
    unlink(file.c_str());
    const CommandResult r = ThroughThePortal(sway, bus, {"--full", file});
    EXPECT_EQ(r.ExitCode, c.status);
    EXPECT_EQ(r.Errors, c.errors);
    EXPECT_EQ(Exists(file), c.status == 0);
    EXPECT_EQ(FilesIn(dir), std::vector<std::string>{});
  }
}

// weston has no screencopy, and the portals installed beside it have no backend that can read it:
// said at once, not after a wait for a portal that never answers.
TEST(Portal, ACompositorNoPortalCanReadIsSaidAtOnce) {
  if (const std::string missing = WestonDisplay::Missing(); !missing.empty())
    GTEST_SKIP() << missing;
  WestonDisplay weston;
  const std::string file = weston.File("none.bmp");
  const auto start = std::chrono::steady_clock::now();
  const CommandResult r = weston.Run(Command({"--full", file}));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.ExitCode, 2);
  EXPECT_EQ(r.Errors,
            "quorvane: The Wayland compositor weston-test-0 does not let programs copy the screen "
            "(it lacks the screencopy protocol), and the desktop portal cannot read it either: "
            "its screenshots need GNOME Shell, KWin or that protocol.\n");
  // Not the portal's silence: no waiting line, and well before any timeout.
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_FALSE(Exists(file));
}

// weston has no data-control either; its headless backend has no seat, so not even a window of
// the server's own could set the selection: refused before anything is grabbed.
TEST(Weston, TheClipboardWithoutASeatIsRefusedBeforeTheGrab) {
  if (const std::string missing = WestonDisplay::Missing(); !missing.empty())
    GTEST_SKIP() << missing;
  WestonDisplay weston;
  const std::string file = weston.File("none.png");
  const CommandResult r = weston.Run(Command({"--full", "--clipboard", file}));
  EXPECT_EQ(r.ExitCode, 2);
  EXPECT_EQ(r.Errors,
            "quorvane: the Wayland compositor (weston-test-0) offers no clipboard to programs "
            "without a window (data-control)\n");
  EXPECT_FALSE(Exists(file));
}

}  // namespace
}  // namespace quorvane::test

// Grabs through the desktop portal (org.freedesktop.portal.Screenshot) on a private headless
// sway with xdg-desktop-portal and its wlr and gtk backends, and without a portal.
#include <gtest/gtest.h>
#include <sys/stat.h>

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

}  // namespace
}  // namespace quorvane::test

// Grabs on GNOME's own compositor, headless (gnome-shell --headless, xdg-desktop-portal-gnome),
// through the desktop portal, at the monitor scales GNOME users run.
#include <gtest/gtest.h>

#include <QImage>
#include <chrono>

#include "tests/support/DesktopSession.h"

namespace quorvane::test {
namespace {

using Clock = std::chrono::steady_clock;

#define SKIP_WITHOUT_GNOME()                                           \
  if (const std::string missing = GnomeDisplay::Missing(); !missing.empty()) \
  GTEST_SKIP() << missing

// One gnome-shell for the scales it can change to at run time; the picture is shown again after
// each change, since a client draws for the scale it started at.
TEST(Gnome, FullGrabIsTheScreenAtScales1And2) {
  SKIP_WITHOUT_GNOME();
  GnomeDisplay gnome;
  for (double scale : {1.0, 2.0}) {
    SCOPED_TRACE("scale " + std::to_string(scale));
    gnome.SetScale(scale);
    gnome.ShowPicture(static_cast<unsigned>(scale * 10));
    const std::string file = gnome.File("full.png");
    const CommandResult r = gnome.Run(Command({"--full", file}));
    ASSERT_EQ(r.ExitCode, 0) << r.Errors;
    EXPECT_EQ(r.Errors, "");
    EXPECT_EQ(DifferingPixels(QImage(QString::fromStdString(file)), gnome.Reference()), 0);
  }
}

}  // namespace
}  // namespace quorvane::test

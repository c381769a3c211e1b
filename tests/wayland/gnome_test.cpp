// Grabs on GNOME's own compositor, headless (gnome-shell --headless, xdg-desktop-portal-gnome),
// through the desktop portal, at the monitor scales GNOME users run.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QImage>
#include <algorithm>
#include <chrono>

#include "tests/support/DesktopSession.h"

namespace quorvane::test {
namespace {

using Clock = std::chrono::steady_clock;

#define SKIP_WITHOUT_GNOME() \
  if (const std::string missing = GnomeDisplay::Missing(); !missing.empty()) GTEST_SKIP() << missing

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
    // The portal's own file is gone.
    for (const std::string& name : FilesIn(gnome.Home(""))) EXPECT_EQ(name[0], '.') << name;
  }
}

// mutter's fractional scaling lays monitors out in logical pixels; its portal's picture stays in
// device pixels. A client draws at scale 2 there and mutter shrinks it: GNOME Shell's own picture
// is the reference.
TEST(Gnome, FullGrabIsTheScreenAtTheFractionalScale1_5) {
  SKIP_WITHOUT_GNOME();
  GnomeDisplay gnome({.Fractional = true});
  gnome.SetScale(1.5);
  gnome.ShowPicture(15, false);
  const std::string file = gnome.File("full.png");
  const CommandResult r = gnome.Run(Command({"--full", file}));
  ASSERT_EQ(r.ExitCode, 0) << r.Errors;
  const QImage grab(QString::fromStdString(file));
  EXPECT_EQ(grab.size(), QSize(1920, 1080));
  EXPECT_EQ(DifferingPixels(grab, gnome.Reference()), 0);
}

// The primary monitor is the one with GNOME's top bar, whichever Wayland announced first.
TEST(Gnome, FullGrabIsThePrimaryMonitorOfGnomesOwnLayout) {
  SKIP_WITHOUT_GNOME();
  GnomeDisplay gnome({.Width = 1280, .Height = 720, .MoreMonitors = {"1024x768"}});
  gnome.SetLayout({{0, 0}, {1280, 0}}, 1);
  gnome.ShowPicture(4, false);
  const std::string file = gnome.File("full.png");
  const CommandResult r = gnome.Run(Command({"--full", file}));
  ASSERT_EQ(r.ExitCode, 0) << r.Errors;
  const QImage grab(QString::fromStdString(file));
  EXPECT_EQ(grab.size(), QSize(1024, 768));
  EXPECT_EQ(DifferingPixels(grab, gnome.Reference().copy(1280, 0, 1024, 768)), 0);
}

// mutter offers no data-control: --clipboard is refused before anything is grabbed.
TEST(Gnome, TheClipboardIsRefusedWithoutDataControl) {
  SKIP_WITHOUT_GNOME();
  GnomeDisplay gnome;
  const CommandResult r = gnome.Run(Command({"--full", "--clipboard"}));
  EXPECT_EQ(r.ExitCode, 2);
  EXPECT_NE(r.Errors.find("data-control"), std::string::npos) << r.Errors;
}

// The first grab asks "Allow Applications to Take Screenshots?". Nobody answers here: GNOME's
// portal gives up after its own 25 s without answering the request, and so does the program,
// with one line while it waits and one that says what to do.
TEST(GnomePermission, NoAnswerIsTheWaitingLineAndAnEndWithinThePortalsTime) {
  SKIP_WITHOUT_GNOME();
  GnomeDisplay gnome({.Permission = false});
  const std::string file = gnome.File("none.png");
  const Clock::time_point start = Clock::now();
  const CommandResult r = gnome.Run(Command({"--full", file}));
  const auto waited = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start);
  EXPECT_EQ(r.ExitCode, 2);
  EXPECT_EQ(r.Errors,
            "quorvane: waiting for the desktop's permission to take screenshots (answer its "
            "dialog)...\nquorvane: The desktop did not answer within 25 seconds: the permission "
            "to take screenshots was not given. Grab again and choose Allow in the desktop's "
            "dialog \"Allow Applications to Take Screenshots?\" when it shows.\n");
  // The portal's own limit and the program's start; not the minute it waited before.
  EXPECT_LT(waited.count(), 40);
  EXPECT_NE(::access(file.c_str(), F_OK), 0);
}

TEST(GnomePermission, ARefusalSaysWhereTheAnswerIsKeptAndAStoredYesAsksNothing) {
  SKIP_WITHOUT_GNOME();
  GnomeDisplay gnome({.Permission = false});
  gnome.StorePermission("no");
  const std::string file = gnome.File("refused.png");
  CommandResult r = gnome.Run(Command({"--full", file}));
  EXPECT_EQ(r.ExitCode, 2);
  EXPECT_EQ(r.Errors,
            "quorvane: The desktop refused screenshots for this program. Its answer is kept in "
            "the desktop's permission store, table \"screenshot\"; to be asked again, remove it "
            "(flatpak permission-remove screenshot screenshot) and choose Allow when the desktop "
            "asks.\n");
  // Allowed beforehand: the picture at once, no dialog and no waiting line.
  gnome.StorePermission("yes");
  r = gnome.Run(Command({"--full", file}));
  EXPECT_EQ(r.ExitCode, 0) << r.Errors;
  EXPECT_EQ(r.Errors, "");
}

}  // namespace
}  // namespace quorvane::test

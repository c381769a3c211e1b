// Grabs on KDE's own compositor, headless (kwin_wayland --virtual, xdg-desktop-portal-kde): through
// KWin's screenshot interface where KWin allows the program, else the desktop portal.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <QImage>

#include "tests/support/DesktopSession.h"

namespace quorvane::test {
namespace {

QImage Grab(const KdeDisplay& kde, CommandResult& r) {
  const std::string file = kde.File("full.png");
  r = kde.Run(Command({"--full", file}));
  QImage image(QString::fromStdString(file));
  unlink(file.c_str());
  return image;
}

// KWin's picture without the pointer, in device pixels, at each scale; the portal would have
// drawn the pointer in.
TEST(Kde, FullGrabIsTheScreenWithoutThePointerAtScales1And2) {
  SKIP_WITHOUT_KDE();
  for (int scale : {1, 2}) {
    SCOPED_TRACE("scale " + std::to_string(scale));
    KdeDisplay kde({.Scale = scale, .AllowedProgram = KdeDisplay::WindowProgram()});
    kde.ShowPicture(static_cast<unsigned>(scale));
    CommandResult r;
    const QImage grab = Grab(kde, r);
    ASSERT_EQ(r.ExitCode, 0) << r.Errors;
    EXPECT_EQ(r.Errors, "");
    EXPECT_EQ(grab.size(), QSize(1920 * scale, 1080 * scale));
    EXPECT_EQ(DifferingPixels(grab, kde.Reference()), 0);
    // KWin hands its picture through a pipe: nothing is written into ~/Pictures.
    EXPECT_EQ(FilesIn(kde.Home("Pictures")), std::vector<std::string>{});
  }
}

// KDE's primary is the first output of its output order (kde_output_order_v1), which the user
// sets; here the second one.
TEST(Kde, FullGrabIsThePrimaryOfKdesOutputOrder) {
  SKIP_WITHOUT_KDE();
  if (::access("/usr/bin/kscreen-doctor", X_OK) != 0)
    GTEST_SKIP() << "kscreen-doctor is missing (package libkf5screen-bin)";
  KdeDisplay kde(
      {.Width = 1024, .Height = 768, .Outputs = 2, .AllowedProgram = KdeDisplay::WindowProgram()});
  const CommandResult order = kde.Run({"kscreen-doctor", "output.Virtual-1.priority.1"});
  ASSERT_TRUE(order.Ok()) << order.Errors;
  kde.ShowPicture(5, false);
  const QImage reference = kde.Reference();
  CommandResult r;
  const QImage grab = Grab(kde, r);
  ASSERT_EQ(r.ExitCode, 0) << r.Errors;
  EXPECT_EQ(DifferingPixels(grab, reference.copy(1024, 0, 1024, 768)), 0);
  EXPECT_NE(DifferingPixels(grab, reference.copy(0, 0, 1024, 768)), 0);
}

// The desktop file as `cmake --install` puts it in place is the one KWin accepts: the installed
// command's grab leaves the pointer out, as the built one's does with a desktop file of the test's.
TEST(Kde, TheInstalledDesktopFileLetsKwinLeaveThePointerOut) {
  SKIP_WITHOUT_KDE();
  const std::string cli = QUORVANE_BINARY;
  const std::string build = cli.substr(0, cli.rfind('/'));
  char real[PATH_MAX];
  const std::string prefix =
      std::string(realpath("/tmp", real)) + "/quorvane-kde-prefix-" + std::to_string(getpid());
  const CommandResult install = RunCommand({"cmake", "--install", build, "--prefix", prefix});
  ASSERT_TRUE(install.Ok()) << install.Output << install.Errors;
  KdeDisplay kde(
      {.Scale = 2, .DesktopFile = prefix + "/share/applications/org.quorvane.Quorvane.desktop"});
  kde.ShowPicture(3);
  const std::string file = kde.File("installed.png");
  const CommandResult r = kde.Run({prefix + "/bin/quorvane", "--full", file});
  RunCommand({"rm", "-rf", prefix});
  ASSERT_EQ(r.ExitCode, 0) << r.Errors;
  EXPECT_EQ(DifferingPixels(QImage(QString::fromStdString(file)), kde.Reference()), 0);
  EXPECT_EQ(FilesIn(kde.Home("Pictures")), std::vector<std::string>{});
}

// KWin 5.27 offers wlroots' data-control: --clipboard works on KDE as on sway.
TEST(Kde, TheClipboardIsKwinsOwn) {
  SKIP_WITHOUT_KDE();
  KdeDisplay kde({.Width = 640, .Height = 480, .AllowedProgram = KdeDisplay::WindowProgram()});
  const CommandResult r = kde.Run(Command({"--full", "--clipboard"}));
  ASSERT_EQ(r.ExitCode, 0) << r.Errors;
  const CommandResult paste = kde.Run({"wl-paste", "-t", "image/png"}, std::chrono::seconds(20));
  ASSERT_EQ(paste.ExitCode, 0) << paste.Errors;
  const QImage image = QImage::fromData(QByteArray::fromStdString(paste.Output), "PNG");
  EXPECT_EQ(image.size(), QSize(640, 480));
}

// Without the desktop file KWin refuses its interface, and the portal takes the picture, with the
// pointer that KDE's portal asks KWin to draw in (no more than a pointer's worth of pixels).
TEST(Kde, WithoutTheDesktopFileThePortalGrabs) {
  SKIP_WITHOUT_KDE();
  KdeDisplay kde({.Scale = 2});
  kde.ShowPicture(3);
  CommandResult r;
  const QImage grab = Grab(kde, r);
  ASSERT_EQ(r.ExitCode, 0) << r.Errors << "KWin's log:\n"
                           << ReadTextFile(kde.File("compositor.log"));
  EXPECT_EQ(grab.size(), QSize(3840, 2160));
  EXPECT_LT(DifferingPixels(grab, kde.Reference()), 64 * 64 * 4);
  EXPECT_EQ(FilesIn(kde.Home("Pictures")), std::vector<std::string>{});
}

// KDE's portal answers "cancelled" when it cannot write into ~/Pictures: that is said as it is,
// as an error, not as the user's cancel.
TEST(Kde, APortalThatCannotSaveIsNoCancel) {
  SKIP_WITHOUT_KDE();
  KdeDisplay kde({.PicturesFolder = false});
  CommandResult r;
  Grab(kde, r);
  EXPECT_EQ(r.ExitCode, 2);
  EXPECT_EQ(r.Errors, "quorvane: KDE's desktop portal cannot save its picture into " +
                          kde.Home("Pictures") +
                          " (it says \"cancelled\" then): create that folder, or let this user "
                          "write there.\n");
}

}  // namespace
}  // namespace quorvane::test

// Grabs on KDE's own compositor, headless (kwin_wayland --virtual, xdg-desktop-portal-kde): through
// KWin's screenshot interface where KWin allows the program, else the desktop portal.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <linux/input-event-codes.h>

#include <QImage>
#include <algorithm>
#include <utility>

#include "tests/support/DesktopSession.h"
#include "tests/support/SwayDisplay.h"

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
    KdeDisplay kde(
        {.Scale = static_cast<double>(scale), .AllowedProgram = KdeDisplay::WindowProgram()});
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

// --select on KWin: the window program grabs through KWin and marks on an overlay of its own (a
// layer-shell surface over the output), driven through KWin's fake input. What it writes must be
// KWin's picture of the output, taken before, between the two corners with both inside.
using Point = std::pair<int, int>;

class KdeSelection {
 public:
  // `step`: the device pixels between two that KWin's pointer reaches (its scale). `output`:
  // the one named to --select, whose `area` of KWin's picture of the desktop the points are in.
  KdeSelection(KdeDisplay& kde, VirtualPointer& pointer, Point start, int step,
               const std::string& output = {}, const QRect& area = {})
      : kde_(kde), file_(kde.File("region.png")), area_(area) {
    unlink(file_.c_str());
    pointer.Move(start.first, start.second);
    reference_ = Screen();
    std::vector<std::string> args = {"--select", file_};
    if (!output.empty()) args.insert(args.end(), {"--output", output});
    program_ = kde.Start(Command(args), "program.log");
    // A surface that appears under the pointer may learn where it is only once it moves.
    const bool shown = WaitFor(
        [&] {
          pointer.Move(start.first + (start.first > 0 ? -step : step), start.second);
          pointer.Move(start.first, start.second);
          return ShowsCrosshair(start) || !program_->Running();
        },
        std::chrono::seconds(60), std::chrono::milliseconds(50));
    if (!shown || !program_->Running()) throw std::runtime_error("no overlay: " + Log());
  }
  const QImage& Reference() const { return reference_; }
  // KWin's picture of the screen (of the output's area, with one).
  QImage Screen() const {
    const QImage all = kde_.Reference().convertToFormat(QImage::Format_RGB32);
    return area_.isNull() ? all : all.copy(area_);
  }
  std::string Log() const { return ReadTextFile(kde_.File("program.log")); }

  // Whether the output shows each point of the reference with every bit inverted (the
  // crosshair's or the band's mark).
  bool ShowsInverted(const std::vector<Point>& points) const {
    const QImage now = Screen();
    if (now.size() != reference_.size()) return false;
    for (const auto& [x, y] : points)
      if ((now.pixel(x, y) & 0xFFFFFF) != (~reference_.pixel(x, y) & 0xFFFFFF)) return false;
    return true;
  }
  // The crosshair's row and column through `at`, looked at near the output's edges, where the
  // loupe never is.
  bool ShowsCrosshair(Point at) const {
    const int w = reference_.width(), h = reference_.height();
    const int farX = at.first < w / 2 ? w - 2 : 1, farY = at.second < h / 2 ? h - 2 : 1;
    return ShowsInverted({{farX, at.second}, {at.first, farY}});
  }
  void WaitForBand(Point from, Point to) const {
    const int midX = (from.first + to.first) / 2, midY = (from.second + to.second) / 2;
    if (!WaitFor(
            [&] {
              return ShowsInverted({{to.first, midY}, {midX, to.second}});
            },
            std::chrono::seconds(30), std::chrono::milliseconds(50)))
      throw std::runtime_error("no band to " + std::to_string(to.first) + "," +
                               std::to_string(to.second) + ": " + Log());
  }
  int Status() {
    if (!program_->Wait(std::chrono::seconds(30))) throw std::runtime_error("no end: " + Log());
    return program_->ExitCode();
  }
  // The file holds the reference's block between the two corners, both inside.
  void ExpectBlock(Point a, Point b) {
    ASSERT_EQ(Status(), 0) << Log();
    const QImage written(QString::fromStdString(file_));
    const int left = std::min(a.first, b.first), top = std::min(a.second, b.second);
    const QSize size(std::abs(a.first - b.first) + 1, std::abs(a.second - b.second) + 1);
    ASSERT_EQ(written.size(), size) << Log();
    EXPECT_EQ(DifferingPixels(written, reference_.copy(QRect(QPoint(left, top), size))), 0)
        << "of the block at (" << left << ", " << top << ")";
  }
  bool Wrote() const { return ::access(file_.c_str(), F_OK) == 0; }

 private:
  KdeDisplay& kde_;
  std::string file_;
  QRect area_;
  QImage reference_;
  std::unique_ptr<ChildProcess> program_;
};

struct KdeOverlayCase {
  const char* Name;
  double Scale;
  // The device pixels between two that KWin's pointer reaches (on whole logical pixels):
  // the largest gap at this scale.
  int Step;
};

class KdeOverlay : public ::testing::TestWithParam<KdeOverlayCase> {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_KDE();
    const KdeOverlayCase& c = GetParam();
    kde_ = std::make_unique<KdeDisplay>(KdeOptions{.Width = 1280,
                                                   .Height = 720,
                                                   .Scale = c.Scale,
                                                   .AllowedProgram = KdeDisplay::WindowProgram()});
    // At a fractional scale no client draws the output's device pixels: the picture is then
    // whatever KWin made of it, which its own picture shows as well.
    kde_->ShowPicture(7, c.Scale == static_cast<int>(c.Scale));
    pointer_ = kde_->Pointer();
    const QImage seen = kde_->Reference();
    width_ = seen.width();
    height_ = seen.height();
  }
  std::unique_ptr<KdeDisplay> kde_;
  std::unique_ptr<VirtualPointer> pointer_;
  int width_ = 0, height_ = 0;
};

// Two clicks at the output's first and last device pixels mark all of it; then a drag marks its
// block. KWin 5.27 tells clients its pointer's place in whole logical pixels, so at a scale
// above 1 it reaches only some device pixels (every second at 2, two of three at 1.5), never the
// last: there the arrow keys take it to the last one, as they would a user's.
TEST_P(KdeOverlay, ClicksAtTheCornersMarkTheWholeOutputAndADragItsBlock) {
  const int step = GetParam().Step;
  const bool unreachable = GetParam().Scale > 1;
  {
    const Point a{0, 0}, b{width_ - 1, height_ - 1};
    KdeSelection selection(*kde_, *pointer_, a, step);
    pointer_->Click();
    pointer_->Move(b.first - unreachable, b.second - unreachable);
    if (!unreachable) {
      selection.WaitForBand(a, b);
      pointer_->Click();
    } else {
      pointer_->Key(KEY_RIGHT);
      pointer_->Key(KEY_DOWN);
      selection.WaitForBand(a, b);
      pointer_->Key(KEY_ENTER);
    }
    selection.ExpectBlock(a, b);
  }
  {
    const Point a{width_ - 300, 150}, b{100, height_ - 200};
    KdeSelection selection(*kde_, *pointer_, a, step);
    pointer_->Press();
    pointer_->Move(b.first, b.second);
    selection.WaitForBand(a, b);
    pointer_->Release();
    selection.ExpectBlock(a, b);
  }
}

// Esc and a right click cancel (status 1, no file); the arrows move the crosshair one device
// pixel, and Enter and Space mark the corners there.
TEST_P(KdeOverlay, EscapeAndARightClickCancelAndTheKeysMarkABox) {
  const int step = GetParam().Step;
  for (const bool escape : {true, false}) {
    SCOPED_TRACE(escape ? "Esc" : "right click");
    KdeSelection selection(*kde_, *pointer_, {198, 102}, step);
    if (escape)
      pointer_->Key(KEY_ESC);
    else
      pointer_->RightClick();
    EXPECT_EQ(selection.Status(), 1) << selection.Log();
    EXPECT_FALSE(selection.Wrote());
  }
  const Point a{336, 210};
  KdeSelection selection(*kde_, *pointer_, a, step);
  pointer_->Key(KEY_ENTER);
  for (int i = 0; i < 3; ++i) pointer_->Key(KEY_RIGHT);
  for (int i = 0; i < 2; ++i) pointer_->Key(KEY_DOWN);
  pointer_->Key(KEY_LEFT);
  pointer_->Key(KEY_SPACE);
  selection.ExpectBlock(a, {a.first + 2, a.second + 2});
}

// QUORVANE_SELECT=window keeps the window program's selection window: KWin lists it by its
// caption, and Esc there cancels (status 1, no file).
TEST(Kde, SelectWindowKeepsTheSelectionWindow) {
  SKIP_WITHOUT_KDE();
  KdeDisplay kde({.Width = 1024, .Height = 768, .AllowedProgram = KdeDisplay::WindowProgram()});
  const auto pointer = kde.Pointer();
  pointer->Move(500, 400);
  const std::string file = kde.File("window.png");
  std::vector<std::string> argv = Command({"--select", file});
  argv.insert(argv.begin(), {"env", "QUORVANE_SELECT=window"});
  const auto program = kde.Start(argv, "program.log");
  const auto listed = [&] {
    return kde.Run({"gdbus", "call", "--session", "-d", "org.kde.KWin", "-o", "/WindowsRunner",
                    "-m", "org.kde.krunner1.Match", "Form2"})
               .Output.find("Form2") != std::string::npos;
  };
  ASSERT_TRUE(WaitFor([&] { return listed() || !program->Running(); }, std::chrono::seconds(60),
                      std::chrono::milliseconds(50)) &&
              program->Running())
      << ReadTextFile(kde.File("program.log"));
  pointer->Key(KEY_ESC);
  ASSERT_TRUE(program->Wait(std::chrono::seconds(30)));
  EXPECT_EQ(program->ExitCode(), 1) << ReadTextFile(kde.File("program.log"));
  EXPECT_NE(::access(file.c_str(), F_OK), 0);
}

// With --output the overlay covers the output named, and clicks at its first and last device
// pixels mark all of it: the block of KWin's picture of the desktop where that output lies (the
// first one, which shows the test picture; the second shows one colour).
TEST(Kde, SelectOnTheOutputNamedMarksItsWholeArea) {
  SKIP_WITHOUT_KDE();
  KdeDisplay kde(
      {.Width = 640, .Height = 480, .Outputs = 2, .AllowedProgram = KdeDisplay::WindowProgram()});
  kde.ShowPicture(4, false);
  const auto pointer = kde.Pointer("Virtual-0");
  const Point a{0, 0}, b{639, 479};
  KdeSelection selection(kde, *pointer, a, 1, "Virtual-0", QRect(0, 0, 640, 480));
  pointer->Click();
  pointer->Move(b.first, b.second);
  selection.WaitForBand(a, b);
  pointer->Click();
  selection.ExpectBlock(a, b);
}

void PrintTo(const KdeOverlayCase& c, std::ostream* os) {
  *os << c.Name;
}

INSTANTIATE_TEST_SUITE_P(Cases, KdeOverlay,
                         ::testing::Values(KdeOverlayCase{"Scale1", 1, 1},
                                           KdeOverlayCase{"Scale2", 2, 2},
                                           KdeOverlayCase{"Scale1_5", 1.5, 3}),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace quorvane::test

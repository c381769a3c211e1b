// What the command line grabs beyond the primary output on KWin 5.27 (kwin_wayland --virtual with
// two outputs side by side): each picture against KWin's own picture of its workspace, which the
// tests take themselves, and a window against the picture it shows and the frame KWin's
// scripting says it has.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <QImage>
#include <cstdio>
#include <fstream>
#include <regex>

#include "tests/support/DesktopSession.h"
#include "tests/support/SwayDisplay.h"
#include "tests/support/TestPicture.h"

namespace quorvane::test {
namespace {

// The PNG the command writes for `args`, decoded; `r` says how the command ended.
QImage Grab(const KdeDisplay& kde, std::vector<std::string> args, CommandResult& r) {
  const std::string file = kde.File("grab.png");
  args.push_back(file);
  r = kde.Run(Command(args));
  QImage image(QString::fromStdString(file));
  unlink(file.c_str());
  return image;
}

// The test picture of `seed` as a window of `width` x `height` device pixels shows it.
QImage Picture(int width, int height, unsigned seed) {
  const std::vector<std::uint32_t> pixels = MakeTestPicture(width, height, PictureFormat{}, seed);
  QImage image(width, height, QImage::Format_RGB32);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      image.setPixel(x, y, 0xFF000000u | pixels[static_cast<std::size_t>(y) * width + x]);
  return image;
}

// Runs `script` in KWin (its scripting over D-Bus); what it prints lands in the compositor's log.
void RunKWinScript(const KdeDisplay& kde, const std::string& script) {
  static int count = 0;
  const std::string name = "quorvane-test-" + std::to_string(++count);
  const std::string file = kde.File(name + ".js");
  std::ofstream(file) << script;
  kde.Call({"-d", "org.kde.KWin", "-o", "/Scripting", "-m", "org.kde.kwin.Scripting.loadScript",
            file, name});
  kde.Call({"-d", "org.kde.KWin", "-o", "/Scripting", "-m", "org.kde.kwin.Scripting.start"});
}

// The active window's frame in the layout, as KWin's scripting tells it: x, y, width, height.
std::vector<int> ActiveFrame(const KdeDisplay& kde) {
  static int count = 0;
  const std::string mark = "frame" + std::to_string(++count) + " ";
  RunKWinScript(kde, "var g = workspace.activeClient.frameGeometry; print('" + mark +
                         "' + g.x + ' ' + g.y + ' ' + g.width + ' ' + g.height);");
  const std::regex line(mark + "(-?[0-9]+) (-?[0-9]+) ([0-9]+) ([0-9]+)");
  std::smatch m;
  std::string log;
  if (!WaitFor([&] {
        log = ReadTextFile(kde.File("compositor.log"));
        return std::regex_search(log, m, line);
      }))
    throw std::runtime_error("KWin's script told no frame: " + log);
  return {std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4])};
}

class KdeTargets : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!KdeDisplay::Missing().empty()) return;
    kde_ = new KdeDisplay(
        {.Width = 640, .Height = 480, .Outputs = 2, .AllowedProgram = KdeDisplay::WindowProgram()});
    kde_->ShowPicture(5, false);
  }
  static void TearDownTestSuite() {
    delete kde_;
    kde_ = nullptr;
  }
  void SetUp() override { SKIP_WITHOUT_KDE(); }

  static KdeDisplay* kde_;
};
KdeDisplay* KdeTargets::kde_ = nullptr;

TEST_F(KdeTargets, ListsTheOutputsInKdesOrder) {
  const CommandResult r = kde_->Run(Command({"--list-outputs"}));
  ASSERT_EQ(r.ExitCode, 0) << r.Errors;
  EXPECT_EQ(r.Output,
            "Virtual-0 640x480+0+0 640x480 1 normal primary\n"
            "Virtual-1 640x480+640+0 640x480 1 normal\n");
}

TEST_F(KdeTargets, EachOutputAndTheDesktopAreKwinsOwnPixels) {
  const QImage reference = kde_->Reference();
  ASSERT_EQ(reference.size(), QSize(1280, 480));
  struct Case {
    std::vector<std::string> Args;
    QRect Part;  // of KWin's picture of the workspace
  };
  const std::vector<Case> cases = {
      {{"--output", "Virtual-0", "--full"}, QRect(0, 0, 640, 480)},
      {{"--output", "Virtual-1", "--full"}, QRect(640, 0, 640, 480)},
      // A box of an output is relative to it, clipped to it.
      {{"--output", "Virtual-1", "--geometry", "100x80+600+400"}, QRect(1240, 400, 40, 80)},
      {{"--all"}, QRect(0, 0, 1280, 480)},
      // A box of the desktop across both outputs.
      {{"--all", "--geometry", "200x100+540+100"}, QRect(540, 100, 200, 100)},
  };
  for (const Case& c : cases) {
    std::string said;
    for (const std::string& a : c.Args) said += a + " ";
    SCOPED_TRACE(said);
    CommandResult r;
    const QImage image = Grab(*kde_, c.Args, r);
    ASSERT_EQ(r.ExitCode, 0) << r.Errors;
    EXPECT_EQ(r.Errors, "");
    EXPECT_EQ(image.size(), c.Part.size());
    EXPECT_EQ(DifferingPixels(image, reference.copy(c.Part)), 0);
  }
}

TEST_F(KdeTargets, AnUnknownOutputIsToldWithTheNames) {
  CommandResult r;
  Grab(*kde_, {"--output", "Virtual-7", "--full"}, r);
  EXPECT_EQ(r.ExitCode, 2);
  EXPECT_NE(r.Errors.find("Unknown output \"Virtual-7\": the outputs are Virtual-0, Virtual-1"),
            std::string::npos)
      << r.Errors;
}

// KWin's picture of the active window holds its shadow and all of the window, also the part off
// the desktop: the command gives the frame, as far as it is on the desktop.
TEST(KdeTargetsAlone, TheFocusedWindowWithItsFrameAsFarAsItIsOnTheDesktop) {
  SKIP_WITHOUT_KDE();
  for (int scale : {1, 2}) {
    SCOPED_TRACE("scale " + std::to_string(scale));
    KdeDisplay kde({.Width = 640 * scale,
                    .Height = 480 * scale,
                    .Scale = scale,
                    .AllowedProgram = KdeDisplay::WindowProgram()});
    const std::unique_ptr<ChildProcess> window = kde.Start(
        {QUORVANE_TEST_DESKTOP, "window", "7", "0", "0", "300", "200", "framed"}, "window.log");
    ASSERT_TRUE(WaitFor(
        [&] { return ReadTextFile(kde.File("window.log")).find("shown") != std::string::npos; },
        std::chrono::seconds(30)))
        << ReadTextFile(kde.File("window.log"));
    // In the layout; the pictures are of device pixels, `scale` of them to a layout's pixel.
    const std::vector<int> frame = ActiveFrame(kde);
    const int width = frame[2], height = frame[3];
    ASSERT_GT(height, 200) << "KWin drew no title bar";
    CommandResult r;
    const QImage whole = Grab(kde, {"--window"}, r);
    ASSERT_EQ(r.ExitCode, 0) << r.Errors;
    EXPECT_EQ(r.Errors, "");
    ASSERT_EQ(whole.size(), QSize(width, height) * scale);
    // The window's picture sits in the frame's borders, above the bottom one.
    const int border = (width - 300) / 2;
    const QRect content(border * scale, (height - 200 - border) * scale, 300 * scale, 200 * scale);
    EXPECT_EQ(DifferingPixels(whole.copy(content), Picture(300 * scale, 200 * scale, 7)), 0);
    // Where nothing covers it, it is what KWin shows of the workspace (but for the title bar's
    // rounded corners, which KWin blends with what lies below).
    const QImage shown =
        kde.Reference().copy(frame[0] * scale, frame[1] * scale, width * scale, height * scale);
    const QRect body(0, 8 * scale, width * scale, (height - 8) * scale);
    EXPECT_EQ(DifferingPixels(whole.copy(body), shown.copy(body)), 0);

    RunKWinScript(kde,
                  "var w = workspace.activeClient; var g = w.frameGeometry; "
                  "w.frameGeometry = {x: -100, y: -50, width: g.width, height: g.height};");
    ASSERT_TRUE(WaitFor([&] { return ActiveFrame(kde)[0] == -100; }));
    const QImage part = Grab(kde, {"--window"}, r);
    ASSERT_EQ(r.ExitCode, 0) << r.Errors;
    const QRect onTheDesktop(100 * scale, 50 * scale, (width - 100) * scale, (height - 50) * scale);
    ASSERT_EQ(part.size(), onTheDesktop.size());
    EXPECT_EQ(DifferingPixels(part, whole.copy(onTheDesktop)), 0);
  }
}

// Outputs of scales 1 and 2: each output alone is its own device pixels, and the desktop is drawn
// at scale 2, output by output, the scale-1 one enlarged by repeating its pixels, as KWin draws
// its workspace itself.
TEST(KdeTargetsAlone, MixedScalesAreDrawnAtTheHighest) {
  SKIP_WITHOUT_KDE();
  if (::access("/usr/bin/kscreen-doctor", X_OK) != 0)
    GTEST_SKIP() << "kscreen-doctor is missing (package libkf5screen-bin)";
  KdeDisplay kde(
      {.Width = 640, .Height = 480, .Outputs = 2, .AllowedProgram = KdeDisplay::WindowProgram()});
  const CommandResult scaled = kde.Run({"kscreen-doctor", "output.Virtual-1.scale.2"});
  ASSERT_TRUE(scaled.Ok()) << scaled.Errors;
  const std::string layout =
      "Virtual-0 640x480+0+0 640x480 1 normal primary\n"
      "Virtual-1 320x240+640+0 640x480 2 normal\n";
  CommandResult list;
  EXPECT_TRUE(WaitFor([&] {
    list = kde.Run(Command({"--list-outputs"}));
    return list.Output == layout;
  })) << list.Output
      << list.Errors;
  kde.ShowPicture(5, false);
  const QImage reference = kde.Reference();
  ASSERT_EQ(reference.size(), QSize(1920, 960));
  CommandResult r;
  const QImage all = Grab(kde, {"--all"}, r);
  ASSERT_EQ(r.ExitCode, 0) << r.Errors;
  EXPECT_EQ(r.Errors,
            "quorvane: The outputs have different scales: the picture is drawn at the highest, "
            "2.\n");
  EXPECT_EQ(DifferingPixels(all, reference), 0);
  const QImage second = Grab(kde, {"--output", "Virtual-1", "--full"}, r);
  ASSERT_EQ(r.ExitCode, 0) << r.Errors;
  EXPECT_EQ(DifferingPixels(second, reference.copy(1280, 0, 640, 480)), 0);
  const QImage first = Grab(kde, {"--output", "Virtual-0", "--full"}, r);
  ASSERT_EQ(r.ExitCode, 0) << r.Errors;
  EXPECT_EQ(DifferingPixels(first.scaled(1280, 960), reference.copy(0, 0, 1280, 960)), 0);
}

// KWin draws the pointer in with include-cursor; its headless seat has a pointer once the tests'
// fake input moves one. The pointer is on the second output, over no window, so that its picture
// is KWin's own from the moment it is there, not one that a client sets later.
TEST(KdeTargetsAlone, ThePointerChangesOnlyItsOwnRectangle) {
  SKIP_WITHOUT_KDE();
  KdeDisplay kde({.Width = 640,
                  .Height = 480,
                  .Outputs = 2,
                  .NoPermissionChecks = true,
                  .AllowedProgram = KdeDisplay::WindowProgram()});
  kde.ShowPicture(3, false);
  const auto pointer = kde.Pointer("Virtual-1");
  pointer->Move(260, 200);  // (900, 200) of the layout
  struct Case {
    std::vector<std::string> Target;
    QPoint Pointer;  // in the picture; none when the pointer is elsewhere
  };
  const std::vector<Case> cases = {
      {{"--all"}, QPoint(900, 200)},
      {{"--output", "Virtual-1", "--full"}, QPoint(260, 200)},
      {{"--full"}, QPoint(-1000, -1000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Target[0]);
    CommandResult r;
    const QImage without = Grab(kde, c.Target, r);
    ASSERT_EQ(r.ExitCode, 0) << r.Errors;
    std::vector<std::string> args = c.Target;
    args.insert(args.begin(), "--pointer");
    const QImage with = Grab(kde, args, r);
    ASSERT_EQ(r.ExitCode, 0) << r.Errors;
    ASSERT_EQ(with.size(), without.size());
    long inside = 0, outside = 0;
    for (int y = 0; y < with.height(); ++y)
      for (int x = 0; x < with.width(); ++x)
        if (with.pixel(x, y) != without.pixel(x, y))
          ++(std::abs(x - c.Pointer.x()) < 64 && std::abs(y - c.Pointer.y()) < 64 ? inside
                                                                                  : outside);
    if (c.Pointer.x() >= 0) {
      EXPECT_GT(inside, 0);
    }
    EXPECT_EQ(outside, 0);
  }
}

// A desktop of its own, without a window, and one where KWin does not know the program.
TEST(KdeTargetsAlone, NoFocusedWindowAndNoPermissionAreOneLineEach) {
  SKIP_WITHOUT_KDE();
  {
    KdeDisplay kde({.Width = 320, .Height = 240, .AllowedProgram = KdeDisplay::WindowProgram()});
    CommandResult r;
    Grab(kde, {"--window"}, r);
    EXPECT_EQ(r.ExitCode, 2);
    EXPECT_EQ(r.Errors, "quorvane: No window has the focus.\n");
  }
  KdeDisplay kde({.Width = 320, .Height = 240, .Outputs = 2});
  const CommandResult list = kde.Run(Command({"--list-outputs"}));
  EXPECT_EQ(list.ExitCode, 0) << list.Errors;
  EXPECT_EQ(list.Output,
            "Virtual-0 320x240+0+0 320x240 1 normal primary\n"
            "Virtual-1 320x240+320+0 320x240 1 normal\n");
  // Without KWin's permission the desktop comes from the portal's picture of all of it; the
  // pointer does not.
  CommandResult r;
  const QImage all = Grab(kde, {"--all"}, r);
  EXPECT_EQ(r.ExitCode, 0) << r.Errors;
  EXPECT_EQ(all.size(), QSize(640, 240));
  EXPECT_EQ(r.Errors, "");
  Grab(kde, {"--all", "--pointer"}, r);
  EXPECT_EQ(r.ExitCode, 2);
  // The program's one line comes first. A process that ends this soon after its calls to KWin
  // sometimes has Qt D-Bus's thread still reading a message while the exit tears its types down,
  // and Qt's "Trying to construct an instance of an invalid type" follows (Qt 6.4).
  EXPECT_EQ(r.Errors.substr(0, r.Errors.find('\n') + 1),
            "quorvane: The pointer cannot be had on KDE: its desktop portal gives screenshots "
            "without it; with --window, its dialog offers to draw it in.\n");
}

}  // namespace
}  // namespace quorvane::test

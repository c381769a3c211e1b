// What the command line grabs beyond the primary screen, on a private X display of two RandR
// monitors with the primary on the right: the list of outputs, each output, the whole desktop,
// the focused window with and without openbox's frame, and the pointer. Each picture is checked
// pixel for pixel against the X server's own copy of the root window (`xwd -root`).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/SelectionWindow.h"
#include "tests/support/TestPicture.h"
#include "tests/support/XvfbDisplay.h"
#include "tests/support/bmp_readers.h"

namespace quorvane::test {
namespace {

constexpr int kWidth = 1200, kHeight = 700;

struct Box {
  int X, Y, W, H;
};

// The PNG at `path` is `box` of the reference, to Pillow.
::testing::AssertionResult IsCropOf(const std::string& path, const XwdImage& reference,
                                    const Box& box) {
  const RgbImage image = ReadPng(BmpReader::Pillow, path);
  if (!image.Error.empty()) return ::testing::AssertionFailure() << image.Error;
  if (image.Width != box.W || image.Height != box.H)
    return ::testing::AssertionFailure()
           << image.Width << "x" << image.Height << " instead of " << box.W << "x" << box.H;
  int differing = 0, firstX = 0, firstY = 0;
  for (int y = 0; y < box.H; ++y)
    for (int x = 0; x < box.W; ++x) {
      const std::uint32_t want = reference.Pixel(box.X + x, box.Y + y) & 0xFFFFFF;
      if (image.At(x, y) != want && differing++ == 0) firstX = x, firstY = y;
    }
  if (differing)
    return ::testing::AssertionFailure()
           << differing << " pixels differ, the first at (" << firstX << ", " << firstY << ")";
  return ::testing::AssertionSuccess();
}

class DesktopTargetsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    display_ = new XvfbDisplay({.Width = kWidth, .Height = kHeight});
    display_->SetMonitor("left", 0, 0, 500, 700);
    // On the server's one output, so that it stands in for the monitor the server made of it.
    display_->SetMonitor("right", 500, 0, 700, 700, true, "screen");
  }
  static void TearDownTestSuite() { delete display_; }
  void SetUp() override { setenv("DISPLAY", display_->Name().c_str(), 1); }

  // Runs the command and expects it to succeed without a word.
  void Grab(const std::vector<std::string>& args) {
    const CommandResult r = RunCommand(Command(args));
    ASSERT_EQ(r.ExitCode, 0) << r.Errors;
    EXPECT_EQ(r.Errors, "");
  }

  static XvfbDisplay* display_;
  TempDir dir_;
};
XvfbDisplay* DesktopTargetsTest::display_ = nullptr;

TEST_F(DesktopTargetsTest, ListsTheMonitorsByNameWithThePrimaryMarked) {
  const CommandResult r = RunCommand(Command({"--list-outputs"}));
  ASSERT_EQ(r.ExitCode, 0) << r.Errors;
  EXPECT_EQ(r.Output,
            "right 700x700+500+0 700x700 1 normal primary\n"
            "left 500x700+0+0 500x700 1 normal\n");
  // It writes nothing else and takes nothing else.
  const CommandResult withFile = RunCommand(Command({"--list-outputs", dir_.File("x.png")}));
  EXPECT_EQ(withFile.ExitCode, 2);
  EXPECT_FALSE(std::filesystem::exists(dir_.File("x.png")));
}

TEST_F(DesktopTargetsTest, EachTargetIsItsPartOfTheRootWindow) {
  const XwdImage reference = display_->Reference();
  struct Case {
    std::vector<std::string> Args;
    Box Expected;
  };
  const Case cases[] = {
      {{"--full"}, {500, 0, 700, 700}},  // the primary, as before
      {{"--output", "right", "--full"}, {500, 0, 700, 700}},
      {{"--output", "left", "--full"}, {0, 0, 500, 700}},
      // A box of an output is relative to it and clipped to it, not to the desktop.
      {{"--output", "left", "--geometry", "100x50+450+600"}, {450, 600, 50, 50}},
      {{"-o", "right", "-g", "30x20+5+6"}, {505, 6, 30, 20}},
      {{"--all"}, {0, 0, kWidth, kHeight}},
      {{"--all", "--full"}, {0, 0, kWidth, kHeight}},
      // A box of the desktop spans both monitors.
      {{"--all", "--geometry", "300x20+400+10"}, {400, 10, 300, 20}},
      {{"-a", "-g", "300x300+1000+500"}, {1000, 500, 200, 200}},
  };
  for (const Case& c : cases) {
    std::string text;
    for (const std::string& a : c.Args) text += a + " ";
    SCOPED_TRACE(text);
    const std::string file = dir_.File("grab.png");
    std::vector<std::string> args = c.Args;
    args.push_back(file);
    Grab(args);
    EXPECT_TRUE(IsCropOf(file, reference, c.Expected));
  }
}

TEST_F(DesktopTargetsTest, MistakesAreTheArgumentsStatusAndLeaveNoFile) {
  struct Case {
    std::vector<std::string> Args;
    std::string Message;
  };
  const Case cases[] = {
      {{"--output", "middle", "--full"},
       "quorvane: Unknown output \"middle\": the outputs are right, left.\n"},
      {{"--output", "left", "--all"},
       "quorvane: --output does not go with --all. Try quorvane --help.\n"},
      {{"--output", "left", "--window"},
       "quorvane: --output does not go with --window. Try quorvane --help.\n"},
      {{"--window", "--full"},
       "quorvane: Choose one of --full, --geometry, --select, --window and --all. Try quorvane "
       "--help.\n"},
      {{"--all", "--select", "--full"},
       "quorvane: Choose one of --full, --geometry, --select, --window and --all. Try quorvane "
       "--help.\n"},
      {{"--select", "--output", "middle"},
       "quorvane: Unknown output \"middle\": the outputs are right, left.\n"},
      {{"--output", "left", "--geometry", "10x10+500+0"},
       "quorvane: The geometry 10x10+500+0 has no pixel on the output left (500x700).\n"},
      {{"--all", "--geometry", "10x10+1200+0"},
       "quorvane: The geometry 10x10+1200+0 has no pixel on the desktop (1200x700).\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Message);
    const std::string file = dir_.File("grab.png");
    std::vector<std::string> args = c.Args;
    args.push_back(file);
    const CommandResult r = RunCommand(Command(args));
    EXPECT_EQ(r.ExitCode, 2);
    EXPECT_EQ(r.Errors, c.Message);
    EXPECT_FALSE(std::filesystem::exists(file));
  }
}

// The numbers that `command` prints after `label` (xwininfo's "Absolute upper-left X:  600").
int NumberAfter(const std::string& text, const std::string& label) {
  const std::size_t at = text.find(label);
  if (at == std::string::npos) throw std::runtime_error("no " + label + " in: " + text);
  return std::stoi(text.substr(at + label.size()));
}

TEST_F(DesktopTargetsTest, TheFocusedWindowWithAndWithoutItsFrame) {
  struct Case {
    const char* Decoration;
    int X, Y;
  };
  // The last one reaches beyond the desktop's right and bottom edges.
  const Case cases[] = {{"framed", 620, 120}, {"frameless", 40, 300}, {"frameless", 1100, 620}};
  constexpr int kW = 200, kH = 150;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Decoration) + " at " + std::to_string(c.X) + "," +
                 std::to_string(c.Y));
    const std::string log = std::string("window-") + c.Decoration + std::to_string(c.X) + ".log";
    const auto window =
        display_->Start({QUORVANE_TEST_DESKTOP, "window", "7", std::to_string(c.X),
                         std::to_string(c.Y), std::to_string(kW), std::to_string(kH), c.Decoration},
                        log);
    std::string shown;
    ASSERT_TRUE(WaitFor(
        [&] {
          shown = ReadTextFile(display_->Dir().File(log));
          return shown.find('\n') != std::string::npos || !window->Running();
        },
        std::chrono::seconds(30)))
        << shown;
    std::istringstream words(shown);
    std::string word, size, id;
    words >> word >> size >> id;
    ASSERT_EQ(word, "shown") << shown;

    // Where the server has the client, and the frame openbox announces around it.
    const CommandResult info = display_->Run({"xwininfo", "-id", id});
    ASSERT_TRUE(info.Ok()) << info.Errors;
    const int clientX = NumberAfter(info.Output, "Absolute upper-left X:");
    const int clientY = NumberAfter(info.Output, "Absolute upper-left Y:");
    const CommandResult frame = display_->Run({"xprop", "-id", id, "_NET_FRAME_EXTENTS"});
    ASSERT_TRUE(frame.Ok()) << frame.Errors;
    int left = 0, right = 0, top = 0, bottom = 0;
    ASSERT_EQ(std::sscanf(frame.Output.c_str(), "_NET_FRAME_EXTENTS(CARDINAL) = %d, %d, %d, %d",
                          &left, &right, &top, &bottom),
              4)
        << frame.Output;
    if (std::string(c.Decoration) == "framed")
      EXPECT_GT(top, 0) << "openbox drew no frame";
    else
      EXPECT_EQ(left + right + top + bottom, 0);
    const int x0 = std::max(clientX - left, 0), y0 = std::max(clientY - top, 0);
    const int x1 = std::min(clientX + kW + right, kWidth);
    const int y1 = std::min(clientY + kH + bottom, kHeight);

    const std::string file = dir_.File("window.png");
    Grab({"--window", file});
    const XwdImage reference = display_->Reference();
    EXPECT_TRUE(IsCropOf(file, reference, {x0, y0, x1 - x0, y1 - y0}));
    // The client's part is the picture it painted, not whatever the root holds.
    const std::vector<std::uint32_t> picture = MakeTestPicture(kW, kH, PictureFormat{}, 7);
    const RgbImage image = ReadPng(BmpReader::Pillow, file);
    int differing = 0;
    for (int y = std::max(clientY, 0); y < std::min(clientY + kH, kHeight); ++y)
      for (int x = std::max(clientX, 0); x < std::min(clientX + kW, kWidth); ++x)
        differing +=
            image.At(x - x0, y - y0) !=
            (picture[static_cast<std::size_t>(y - clientY) * kW + (x - clientX)] & 0xFFFFFF);
    EXPECT_EQ(differing, 0);
    window->Stop();
  }
}

TEST_F(DesktopTargetsTest, ThePointerChangesOnlyItsOwnRectangle) {
  // Xvfb's pointer: the core font's X, within 32 pixels of its hotspot either way.
  constexpr int kReach = 32;
  struct Case {
    int PointerX, PointerY;
    std::vector<std::string> Args;
    Box Area;  // the grab's place on the root window
    bool Shown;
  };
  const Case cases[] = {
      {800, 300, {"--full"}, {500, 0, 700, 700}, true},
      {200, 400, {"--all"}, {0, 0, kWidth, kHeight}, true},
      // At the left monitor's right edge: the part on the left monitor only.
      {499, 100, {"--output", "left", "--full"}, {0, 0, 500, 700}, true},
      // On the other monitor: nothing of it.
      {200, 400, {"--full"}, {500, 0, 700, 700}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.PointerX) + "," + std::to_string(c.PointerY));
    ASSERT_TRUE(
        display_
            ->Run({"xdotool", "mousemove", std::to_string(c.PointerX), std::to_string(c.PointerY)})
            .Ok());
    const std::string with = dir_.File("with.png"), without = dir_.File("without.png");
    std::vector<std::string> args = c.Args;
    args.push_back(without);
    Grab(args);
    args.back() = with;
    args.insert(args.begin(), "--pointer");
    Grab(args);
    const XwdImage reference = display_->Reference();
    EXPECT_TRUE(IsCropOf(without, reference, c.Area));
    const RgbImage a = ReadPng(BmpReader::Pillow, with), b = ReadPng(BmpReader::Pillow, without);
    ASSERT_EQ(a.Width, b.Width);
    ASSERT_EQ(a.Height, b.Height);
    int inside = 0, outside = 0;
    for (int y = 0; y < a.Height; ++y)
      for (int x = 0; x < a.Width; ++x) {
        if (a.At(x, y) == b.At(x, y)) continue;
        const int rootX = c.Area.X + x, rootY = c.Area.Y + y;
        const bool near =
            std::abs(rootX - c.PointerX) < kReach && std::abs(rootY - c.PointerY) < kReach;
        ++(near ? inside : outside);
      }
    EXPECT_EQ(outside, 0);
    if (c.Shown)
      EXPECT_GT(inside, 0);
    else
      EXPECT_EQ(inside, 0);
  }
}

// The overlay of --select lies over the output named or over the whole desktop, and the box marked
// on it is the root window's pixels between the points clicked, both included, wherever on the
// desktop they are.
TEST_F(DesktopTargetsTest, TheSelectionOverlayCoversTheChosenOutputs) {
  const XwdImage reference = display_->Reference();
  struct Case {
    std::vector<std::string> Args;
    Box Overlay;
    int X1, Y1, X2, Y2;  // the clicks, on the root window
    Box Expected;
  };
  const Case cases[] = {
      // The left monitor is not the primary; its corner pixels, both inside.
      {{"--output", "left"}, {0, 0, 500, 700}, 0, 0, 499, 699, {0, 0, 500, 700}},
      {{"--output", "left"}, {0, 0, 500, 700}, 499, 10, 480, 30, {480, 10, 20, 21}},
      // The whole desktop: a box across both monitors, and the desktop's corners.
      {{"--all"}, {0, 0, kWidth, kHeight}, 650, 300, 450, 100, {450, 100, 201, 201}},
      {{"--all"}, {0, 0, kWidth, kHeight}, 0, 0, kWidth - 1, kHeight - 1, {0, 0, kWidth, kHeight}},
  };
  for (const Case& c : cases) {
    std::string text;
    for (const std::string& a : c.Args) text += a + " ";
    SCOPED_TRACE(text + std::to_string(c.X1) + "," + std::to_string(c.Y1));
    const std::string file = dir_.File("select.png");
    std::vector<std::string> args = {"--select"};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    args.push_back(file);
    auto program = display_->Start(Command(args), "select.log");
    std::optional<SelectionWindow> overlay;
    ASSERT_TRUE(
        WaitFor([&] { return (overlay = FindOverlay(*display_, program->Pid())).has_value(); },
                std::chrono::seconds(20)))
        << ReadTextFile(display_->Dir().File("select.log"));
    EXPECT_EQ(overlay->x, c.Overlay.X);
    EXPECT_EQ(overlay->y, c.Overlay.Y);
    EXPECT_EQ(overlay->width, c.Overlay.W);
    EXPECT_EQ(overlay->height, c.Overlay.H);
    ASSERT_TRUE(ClickTwice(*display_, c.X1, c.Y1, c.X2, c.Y2));
    ASSERT_TRUE(program->Wait(std::chrono::seconds(20)));
    EXPECT_EQ(program->ExitCode(), 0) << ReadTextFile(display_->Dir().File("select.log"));
    EXPECT_TRUE(IsCropOf(file, reference, c.Expected));
    std::filesystem::remove(file);
  }
}

// With --pointer the pointer is drawn into the frozen picture, and so into the box: the box
// differs from the root window's pixels only near where the pointer was at the grab.
TEST_F(DesktopTargetsTest, TheSelectionWithThePointerHasItInTheBox) {
  constexpr int kReach = 32, kPx = 700, kPy = 300;
  ASSERT_TRUE(
      display_->Run({"xdotool", "mousemove", std::to_string(kPx), std::to_string(kPy)}).Ok());
  const XwdImage reference = display_->Reference();
  const std::string file = dir_.File("pointer.png");
  auto program = display_->Start(Command({"--select", "--pointer", file}), "pointer.log");
  ASSERT_TRUE(WaitFor([&] { return FindOverlay(*display_, program->Pid()).has_value(); },
                      std::chrono::seconds(20)));
  // The primary's (500, 0) to (1199, 699): all of it, the pointer's place inside.
  ASSERT_TRUE(ClickTwice(*display_, 500, 0, kWidth - 1, kHeight - 1));
  ASSERT_TRUE(program->Wait(std::chrono::seconds(20)));
  ASSERT_EQ(program->ExitCode(), 0) << ReadTextFile(display_->Dir().File("pointer.log"));
  const RgbImage image = ReadPng(BmpReader::Pillow, file);
  ASSERT_EQ(image.Width, 700);
  ASSERT_EQ(image.Height, kHeight);
  int inside = 0, outside = 0;
  for (int y = 0; y < image.Height; ++y)
    for (int x = 0; x < image.Width; ++x) {
      if (image.At(x, y) == (reference.Pixel(500 + x, y) & 0xFFFFFF)) continue;
      const bool near = std::abs(500 + x - kPx) < kReach && std::abs(y - kPy) < kReach;
      ++(near ? inside : outside);
    }
  EXPECT_EQ(outside, 0);
  EXPECT_GT(inside, 0);
}

}  // namespace
}  // namespace quorvane::test

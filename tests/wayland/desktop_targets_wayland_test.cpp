// What the command line grabs beyond the primary output on a private headless sway of three
// outputs: one at scale 1, one at scale 2 and one turned by 90 degrees. Each picture is checked
// pixel for pixel against grim's, which renders the whole layout at the highest scale too.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/SwayDisplay.h"
#include "tests/support/bmp_readers.h"

namespace quorvane::test {
namespace {

CommandResult Quorvane(std::vector<std::string> args) {
  args.insert(args.begin(), QUORVANE_BINARY);
  return RunCommand(args);
}

class DesktopTargetsOnSway : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sway_ = new SwayDisplay({.Width = 640, .Height = 480});
    sway_->AddOutput(640, 0, 400, 300, 2);
    sway_->Msg({"output", "HEADLESS-2", "scale", "2"});
    sway_->ShowPicture("HEADLESS-2", 400, 300, 2);
    sway_->AddOutput(840, 0, 300, 200, 3);
    sway_->Msg({"output", "HEADLESS-3", "transform", "90"});
    sway_->ShowPicture("HEADLESS-3", 200, 300, 3);
  }
  static void TearDownTestSuite() { delete sway_; }

  // The PNG that the command writes for `args`, decoded.
  RgbImage Grab(std::vector<std::string> args) {
    const std::string file = sway_->File("grab.png");
    args.push_back(file);
    const CommandResult r = Quorvane(args);
    EXPECT_EQ(r.ExitCode, 0) << r.Errors;
    return ReadPng(BmpReader::Pillow, file);
  }

  static SwayDisplay* sway_;
};
SwayDisplay* DesktopTargetsOnSway::sway_ = nullptr;

TEST_F(DesktopTargetsOnSway, ListsTheOutputsInTheLayout) {
  const CommandResult r = Quorvane({"--list-outputs"});
  ASSERT_EQ(r.ExitCode, 0) << r.Errors;
  EXPECT_EQ(r.Output,
            // wl_output's transform, counter-clockwise: sway's "transform 90" turns clockwise.
            "HEADLESS-1 640x480+0+0 640x480 1 normal primary\n"
            "HEADLESS-2 200x150+640+0 400x300 2 normal\n"
            "HEADLESS-3 200x300+840+0 200x300 1 270\n");
}

TEST_F(DesktopTargetsOnSway, EachOutputInItsOwnDevicePixels) {
  for (const char* name : {"HEADLESS-1", "HEADLESS-2", "HEADLESS-3"}) {
    SCOPED_TRACE(name);
    const Ppm reference = sway_->Grim(name);
    const RgbImage image = Grab({"--output", name, "--full"});
    ASSERT_TRUE(image.Error.empty()) << image.Error;
    ASSERT_EQ(image.Width, reference.Width);
    ASSERT_EQ(image.Height, reference.Height);
    EXPECT_EQ(DifferingPixels(image, reference), 0);
  }
  // A box of the scale-2 output is of its layout's pixels, in its device pixels.
  const Ppm reference = sway_->Grim("HEADLESS-2");
  const RgbImage box = Grab({"--output", "HEADLESS-2", "--geometry", "50x40+10+20"});
  ASSERT_TRUE(box.Error.empty()) << box.Error;
  ASSERT_EQ(box.Width, 100);
  ASSERT_EQ(box.Height, 80);
  EXPECT_EQ(DifferingPixels(box, reference, 20, 40), 0);
}

// How many pixels of the block of `image` at (left, top) differ from `reference` with each of its
// pixels repeated `times` x `times`.
int DifferingEnlarged(const RgbImage& image, const Ppm& reference, int left, int top, int times) {
  int differing = 0;
  for (int y = 0; y < reference.Height * times; ++y)
    for (int x = 0; x < reference.Width * times; ++x)
      differing += image.At(left + x, top + y) != reference.Pixel(x / times, y / times);
  return differing;
}

// grim draws the whole layout at scale 2 as well, but smooths the scale-1 outputs even at a
// whole ratio; there the picture is each of their pixels repeated, against grim's own picture of
// that output.
TEST_F(DesktopTargetsOnSway, TheWholeLayoutAtTheHighestScale) {
  const Ppm reference = sway_->Grim("");
  const CommandResult r = Quorvane({"--all", sway_->File("all.png")});
  ASSERT_EQ(r.ExitCode, 0) << r.Errors;
  EXPECT_EQ(r.Errors,
            "quorvane: The outputs have different scales: the picture is drawn at the highest, "
            "2.\n");
  const RgbImage image = ReadPng(BmpReader::Pillow, sway_->File("all.png"));
  ASSERT_TRUE(image.Error.empty()) << image.Error;
  ASSERT_EQ(image.Width, reference.Width);
  ASSERT_EQ(image.Height, reference.Height);
  ASSERT_EQ(image.Width, 2080);
  ASSERT_EQ(image.Height, 960);
  EXPECT_EQ(DifferingEnlarged(image, sway_->Grim("HEADLESS-1"), 0, 0, 2), 0);
  EXPECT_EQ(DifferingEnlarged(image, sway_->Grim("HEADLESS-2"), 1280, 0, 1), 0);
  EXPECT_EQ(DifferingEnlarged(image, sway_->Grim("HEADLESS-3"), 1680, 0, 2), 0);
  // The scale-2 output, and the black below it that no output covers, are grim's exactly.
  int differing = 0;
  for (int y = 0; y < 960; ++y)
    for (int x = 1280; x < 1680; ++x) differing += image.At(x, y) != reference.Pixel(x, y);
  EXPECT_EQ(differing, 0);
  EXPECT_EQ(image.At(1300, 700), 0u);

  // A box of one scale is said nothing of: HEADLESS-1 alone, pixel for pixel.
  const CommandResult one =
      Quorvane({"--all", "--geometry", "100x100+500+300", sway_->File("one.png")});
  ASSERT_EQ(one.ExitCode, 0) << one.Errors;
  EXPECT_EQ(one.Errors, "");
  const RgbImage part = ReadPng(BmpReader::Pillow, sway_->File("one.png"));
  ASSERT_EQ(part.Width, 100);
  EXPECT_EQ(DifferingPixels(part, sway_->Grim("HEADLESS-1"), 500, 300), 0);
}

// The focused window with the title bar and borders sway draws: the rectangle that sway's own
// tree gives (read here by swaymsg and Python), cut from grim's picture of the output.
TEST_F(DesktopTargetsOnSway, TheFocusedWindowWithItsTitleBar) {
  sway_->Msg({"default_border", "normal"});
  sway_->Msg({"focus", "output", "HEADLESS-1"});
  const std::string log = sway_->File("window.log");
  ChildProcess window({QUORVANE_TEST_DESKTOP, "window", "5", "0", "0", "300", "200", "framed"},
                      {.LogFile = log, .Environment = {"QT_QPA_PLATFORM=wayland"}});
  std::string shown;
  ASSERT_TRUE(WaitFor(
      [&] {
        shown = ReadTextFile(log);
        return shown.find("shown") != std::string::npos || !window.Running();
      },
      std::chrono::seconds(30)))
      << shown;
  ASSERT_NE(shown.find("shown"), std::string::npos) << shown;
  const CommandResult tree = RunShell(
      "swaymsg -t get_tree | python3 -c '\n"
      "import json, sys\n"
      "def walk(n):\n"
      "    if n.get(\"focused\"): return n\n"
      "    for c in n.get(\"nodes\", []) + n.get(\"floating_nodes\", []):\n"
      "        f = walk(c)\n"
      "        if f: return f\n"
      "f = walk(json.load(sys.stdin))\n"
      "r = f[\"rect\"]\n"
      "print(r[\"x\"], r[\"y\"], r[\"width\"], r[\"height\"], f[\"window_rect\"][\"height\"])\n"
      "'");
  ASSERT_TRUE(tree.Ok()) << tree.Errors;
  int x = 0, y = 0, w = 0, h = 0, contentHeight = 0;
  ASSERT_EQ(std::sscanf(tree.Output.c_str(), "%d %d %d %d %d", &x, &y, &w, &h, &contentHeight), 5)
      << tree.Output;
  EXPECT_GT(h, contentHeight) << "sway drew no title bar";
  const Ppm reference = sway_->Grim("HEADLESS-1");
  const RgbImage image = Grab({"--window"});
  ASSERT_TRUE(image.Error.empty()) << image.Error;
  ASSERT_EQ(image.Width, w);
  ASSERT_EQ(image.Height, h);
  EXPECT_EQ(DifferingPixels(image, reference, x, y), 0);
  window.Stop();
  sway_->Msg({"default_border", "none"});
}

// The pointer painted in: on the current sway (image copy's paint_cursors). Debian's sway 1.7
// hides the pointer 100 ms after it last moved (the session's setting, which a grab may come
// after), and once the setting is changed at run time it shows no pointer in any frame, grim -c's
// included: there the test has nothing to hold the command to.
TEST_F(DesktopTargetsOnSway, ThePointerChangesOnlyItsOwnRectangle) {
  const char* sway = std::getenv("QUORVANE_TEST_SWAY");
  if (!sway || std::string(sway) != "current")
    GTEST_SKIP() << "sway 1.7 shows no pointer in its frames once hide_cursor is changed";
  // The session hides a pointer that has not moved for 100 ms: here it stays for the test's time.
  VirtualPointer pointer("HEADLESS-1");
  // A theme that is not there: wlroots' own pointer image, in place of the session's invisible one.
  sway_->Msg({"seat", "*", "xcursor_theme", "quorvane-no-such-theme", "24"});
  pointer.Move(310, 210);
  sway_->Msg({"seat", "*", "hide_cursor", "600000"});
  pointer.Move(300, 200);
  const RgbImage without = Grab({"--full"});
  const RgbImage with = Grab({"--pointer", "--full"});
  ASSERT_EQ(with.Width, without.Width);
  ASSERT_EQ(with.Height, without.Height);
  int inside = 0, outside = 0;
  for (int y = 0; y < with.Height; ++y)
    for (int x = 0; x < with.Width; ++x)
      if (with.At(x, y) != without.At(x, y))
        ++(std::abs(x - 300) < 64 && std::abs(y - 200) < 64 ? inside : outside);
  EXPECT_GT(inside, 0);
  EXPECT_EQ(outside, 0);
  sway_->Msg({"seat", "*", "hide_cursor", "100"});
}

}  // namespace
}  // namespace quorvane::test

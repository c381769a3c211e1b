// The selection window on a private headless sway, driven as a user drives it: the tests'
// virtual pointer for moves and clicks, wtype for keys. `quorvane --select FILE` is the window
// program's selection window on its own (QUORVANE_SELECT=window); what it writes is the marked block of the frozen
// picture, which is grim's picture of the output taken before.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "tests/support/SwayDisplay.h"
#include "tests/support/bmp_readers.h"

namespace quorvane::test {
namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Whether the output shows pixel (x, y) of `frozen` with every bit inverted (a mark of the
// inverting pen) or, with `inverted` false, as it is.
bool Shows(const SwayDisplay& sway, const std::vector<std::pair<int, int>>& points,
           const Ppm& frozen, bool inverted) {
  const Ppm now = sway.Grim();
  for (const auto& [x, y] : points)
    if (now.Pixel(x, y) != (frozen.Pixel(x, y) ^ (inverted ? 0xFFFFFFu : 0u))) return false;
  return true;
}

constexpr int kCorner = 48;

// The selection window rather than the command line's overlay, which sway would show.
constexpr const char* kWindowProgram = "QUORVANE_SELECT=window";

// Whether `now` is `frozen` as the selection window shows it: exactly, or with a crosshair (one
// row and one column inverted), which the pointer entering the window may have drawn already.
bool ShowsFrozen(const Ppm& now, const Ppm& frozen) {
  if (now.Width != frozen.Width || now.Height != frozen.Height) return false;
  // Headless sway draws its pointer into the output's frames, for grim as for the program:
  // parked in the bottom-right corner, it covers at most this corner.
  const auto underPointer = [&](int x, int y) {
    return x >= now.Width - kCorner && y >= now.Height - kCorner;
  };
  std::vector<int> perRow(now.Height), perColumn(now.Width);
  std::vector<std::pair<int, int>> marks;
  for (int y = 0; y < now.Height; ++y)
    for (int x = 0; x < now.Width; ++x) {
      const std::uint32_t a = now.Pixel(x, y), b = frozen.Pixel(x, y);
      if (a == b || underPointer(x, y)) continue;
      if (a != (b ^ 0xFFFFFFu)) return false;
      ++perRow[y];
      ++perColumn[x];
      marks.emplace_back(x, y);
    }
  if (marks.empty()) return true;
  const int row = static_cast<int>(std::max_element(perRow.begin(), perRow.end()) - perRow.begin());
  const int column =
      static_cast<int>(std::max_element(perColumn.begin(), perColumn.end()) - perColumn.begin());
  return std::all_of(marks.begin(), marks.end(),
                     [&](const auto& m) { return m.first == column || m.second == row; });
}

// Where two pictures differ, for messages.
std::string Difference(const Ppm& a, const Ppm& b) {
  if (a.Width != b.Width || a.Height != b.Height) return "sizes differ";
  int n = 0, left = a.Width, top = a.Height, right = -1, bottom = -1;
  for (int y = 0; y < a.Height; ++y)
    for (int x = 0; x < a.Width; ++x)
      if (a.Pixel(x, y) != b.Pixel(x, y)) {
        ++n;
        left = std::min(left, x), top = std::min(top, y);
        right = std::max(right, x), bottom = std::max(bottom, y);
      }
  return std::to_string(n) + " pixels differ within (" + std::to_string(left) + "," +
         std::to_string(top) + ")-(" + std::to_string(right) + "," + std::to_string(bottom) + ")";
}

class SelectionOnWayland {
 public:
  SelectionOnWayland(SwayDisplay& sway, VirtualPointer& pointer, const std::string& file)
      : sway_(sway), file_(file) {
    const Ppm before = sway.Grim();
    pointer.Move(before.Width - 1, before.Height - 1);
    frozen_ = sway.Grim();
    program_ =
        std::make_unique<ChildProcess>(std::vector<std::string>{QUORVANE_BINARY, "--select", file},
                                       ChildProcess::Options{.LogFile = sway.File("program.log"),
                                                             .Environment = {kWindowProgram}});
    // Mapped (sway lists it) and showing the frozen picture one to one in device pixels, which
    // it does only at its final size and at the output's scale: from then on the pointer is
    // over it and its positions are device pixels.
    const bool shown = WaitFor(
        [&] {
          return sway.Msg({"-t", "get_tree"}).find("\"app_id\": \"org.quorvane.Quorvane\"") !=
                     std::string::npos &&
                 ShowsFrozen(sway.Grim(), frozen_);
        },
        std::chrono::seconds(20));
    if (!shown)
      throw std::runtime_error("no selection window (" + Difference(sway.Grim(), frozen_) +
                               "): " + Log());
  }
  const Ppm& Frozen() const { return frozen_; }
  ChildProcess& Program() { return *program_; }
  std::string Log() const { return ReadTextFile(sway_.File("program.log")); }

  // Moves there and waits until the crosshair is drawn through the point.
  void CrosshairAt(VirtualPointer& pointer, int x, int y) {
    pointer.Move(x, y);
    if (!WaitFor([&] { return Shows(sway_, {{x, 2}, {2, y}}, frozen_, true); }))
      throw std::runtime_error("no crosshair at " + std::to_string(x) + "," + std::to_string(y) +
                               " (" + Difference(sway_.Grim(), frozen_) + ")");
  }

  // Two clicks as a user marks a region, at `from` once the crosshair is there, then at `to` once
  // the band's left and top edges are drawn and the crosshair is gone; the program then writes
  // the block and ends. What it wrote, as Pillow reads it.
  RgbImage Mark(VirtualPointer& pointer, std::pair<int, int> from, std::pair<int, int> to) {
    CrosshairAt(pointer, from.first, from.second);
    pointer.Click();
    pointer.Move(to.first, to.second);
    const int left = std::min(from.first, to.first), top = std::min(from.second, to.second);
    const int width = std::abs(to.first - from.first), height = std::abs(to.second - from.second);
    if (!WaitFor([&] {
          return Shows(sway_, {{left, top + height / 2}, {left + width / 2, top}}, frozen_, true) &&
                 Shows(sway_, {{from.first, 2}, {2, from.second}}, frozen_, false);
        }))
      throw std::runtime_error("no band (" + Difference(sway_.Grim(), frozen_) + "): " + Log());
    pointer.Click();
    if (!program_->Wait(std::chrono::seconds(20)) || program_->ExitCode() != 0)
      throw std::runtime_error("the selection did not end well: " + Log());
    return ReadBmp(BmpReader::Pillow, file_);
  }

 private:
  SwayDisplay& sway_;
  std::string file_;
  Ppm frozen_;
  std::unique_ptr<ChildProcess> program_;
};

struct RegionCase {
  int scale;
  bool fromBottomRight;
  int offset;  // added to both corners: odd device pixels lie between logical ones at scale 2
  bool portrait = false;  // the output turned a quarter (sway's "transform 90")
};

std::string Name(const RegionCase& c) {
  return "Scale" + std::to_string(c.scale) +
         (c.fromBottomRight ? "FromBottomRight" : "FromTopLeft") + (c.offset ? "OddPixels" : "") +
         (c.portrait ? "Portrait" : "");
}
void PrintTo(const RegionCase& c, std::ostream* os) {
  *os << Name(c);
}

class RegionOnWayland : public ::testing::TestWithParam<RegionCase> {};

TEST_P(RegionOnWayland, TwoClicksGiveTheBlockBetweenThemInDevicePixels) {
  const RegionCase c = GetParam();
  SwayDisplay sway({.Width = 1280, .Height = 720, .Scale = static_cast<double>(c.scale)});
  if (c.portrait) {
    sway.Msg({"output", "HEADLESS-1", "transform", "90"});
    sway.ShowPicture("HEADLESS-1", 720, 1280, 4);
  }
  VirtualPointer pointer;
  const std::string file = sway.File("region.bmp");
  SelectionOnWayland selection(sway, pointer, file);
  const Ppm& frozen = selection.Frozen();

  // In portrait, below the bottom of the screen as it was before the turn.
  const int left = 40 + c.offset, top = (c.portrait ? 900 : 20) + c.offset, right = left + 60,
            bottom = top + 60;
  const std::pair<int, int> first =
      c.fromBottomRight ? std::pair{right, bottom} : std::pair{left, top};
  const std::pair<int, int> second =
      c.fromBottomRight ? std::pair{left, top} : std::pair{right, bottom};
  const RgbImage region = selection.Mark(pointer, first, second);
  ASSERT_TRUE(region.Error.empty()) << region.Error;
  ASSERT_EQ(region.Width, 60);
  ASSERT_EQ(region.Height, 60);
  EXPECT_EQ(DifferingPixels(region, frozen, left, top), 0)
      << "of the 60 x 60 block at (" << left << ", " << top << ")";
}

INSTANTIATE_TEST_SUITE_P(Cases, RegionOnWayland,
                         ::testing::Values(RegionCase{1, false, 0}, RegionCase{1, true, 0},
                                           RegionCase{2, false, 0}, RegionCase{2, true, 0},
                                           RegionCase{2, true, 1}, RegionCase{1, false, 0, true},
                                           RegionCase{2, true, 1, true}),
                         [](const auto& info) { return Name(info.param); });

// At a fractional scale the compositor lays out 1280 x 720 logical pixels on 1920 x 1080 device
// pixels (and Qt 6.4 draws at 2, which the compositor shrinks): the selection window still shows
// the frozen picture one to one, and each pointer position marks the device pixel under it,
// whichever third of a logical pixel it lies in.
TEST(SelectionAtAFractionalScale, EachPointerPositionMarksTheDevicePixelUnderIt) {
  SwayDisplay sway({.Width = 1920, .Height = 1080, .Scale = 1.5});
  VirtualPointer pointer;
  const std::string file = sway.File("region.bmp");
  SelectionOnWayland selection(sway, pointer, file);
  const Ppm& frozen = selection.Frozen();
  const std::pair<int, int> points[] = {{300, 300}, {301, 302}, {302, 301},
                                        {600, 500}, {1000, 1},  {1, 700}};
  for (const auto& [x, y] : points) {
    SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
    selection.CrosshairAt(pointer, x, y);
    // That column and row, not one beside them (looked at away from the other line).
    const int row = y < 540 ? 900 : 100, column = x < 960 ? 1500 : 100;
    EXPECT_TRUE(
        Shows(sway, {{x - 1, row}, {x + 1, row}, {column, y - 1}, {column, y + 1}}, frozen, false))
        << Difference(sway.Grim(), frozen);
  }
  const RgbImage region = selection.Mark(pointer, {300, 300}, {600, 500});
  ASSERT_TRUE(region.Error.empty()) << region.Error;
  ASSERT_EQ(region.Width, 300);
  ASSERT_EQ(region.Height, 200);
  EXPECT_EQ(DifferingPixels(region, frozen, 300, 300), 0);
}

TEST(SelectionOnWaylandKeys, EscapeCancelsWithStatusOneAndTheNextSelectionWorks) {
  SwayDisplay sway({.Width = 1024, .Height = 768});
  VirtualPointer pointer;
  // A keyboard present the whole time: wtype's own comes and goes with each call.
  ChildProcess keyboard({"wtype", "-s", "3600000"});
  const std::string file = sway.File("cancelled.bmp");
  {
    SelectionOnWayland selection(sway, pointer, file);
    selection.CrosshairAt(pointer, 300, 200);
    ASSERT_TRUE(RunCommand({"wtype", "-k", "Escape"}).Ok());
    ASSERT_TRUE(selection.Program().Wait(std::chrono::seconds(20))) << selection.Log();
    EXPECT_EQ(selection.Program().ExitCode(), 1) << selection.Log();
    EXPECT_FALSE(Exists(file));
  }
  SelectionOnWayland next(sway, pointer, file);
  next.CrosshairAt(pointer, 10, 10);
  pointer.Click();
  pointer.Move(30, 20);
  ASSERT_TRUE(WaitFor([&] { return Shows(sway, {{10, 15}}, next.Frozen(), true); }));
  pointer.Click();
  ASSERT_TRUE(next.Program().Wait(std::chrono::seconds(20))) << next.Log();
  ASSERT_EQ(next.Program().ExitCode(), 0) << next.Log();
  const RgbImage region = ReadBmp(BmpReader::Pillow, file);
  EXPECT_EQ(region.Width, 20);
  EXPECT_EQ(region.Height, 10);
}

}  // namespace
}  // namespace quorvane::test

namespace quorvane::test {
namespace {

// The window program as a user runs it on Wayland, on an output of 1280 x 720 over which sway
// tiles the main window without decorations.
class WindowProgramOnWayland : public ::testing::Test {
 protected:
  WindowProgramOnWayland() {
    // The pointer sway draws into its frames waits in the corner that ShowsFrozen leaves out.
    pointer.Move(1279, 719);
    desktop = sway.Grim();
    program = std::make_unique<ChildProcess>(std::vector<std::string>{QUORVANE_BINARY},
                                             ChildProcess::Options{sway.File("program.log")});
  }
  std::string Log() const { return ReadTextFile(sway.File("program.log")); }

  // Shown once sway has tiled it over the whole output and it has painted that size: its face
  // colour reaches the output's far corners.
  bool MainWindowShown() {
    const Ppm now = sway.Grim();
    const std::uint32_t face = 0xF0F0F0;
    return now.Pixel(now.Width - 10, now.Height - 60) == face &&
           now.Pixel(5, now.Height - 5) == face;
  }
  // Presses a command button of the main window (its left edge; the buttons are 105 x 41 at
  // y 368), then parks the pointer in the corner before a grab can see it.
  void Press(int buttonLeft) {
    pointer.Move(buttonLeft + 52, 368 + 20);
    pointer.Click();
    pointer.Move(desktop.Width - 1, desktop.Height - 1);
  }

  SwayDisplay sway{{.Width = 1280, .Height = 720}};
  VirtualPointer pointer;
  ChildProcess keyboard{{"wtype", "-s", "3600000"}};
  Ppm desktop;
  std::unique_ptr<ChildProcess> program;
};

// The region button, the selection window, Esc, the region button again, two clicks; the main
// window's preview then shows the region stretched to 480 x 360 (8 x 6 screen pixels for each of
// its 60 x 60 pixels).
TEST_F(WindowProgramOnWayland, RegionCommandEscapeThenTwoClicksShowTheRegionInThePreview) {
  ASSERT_TRUE(WaitFor([&] { return MainWindowShown(); }, std::chrono::seconds(20))) << Log();

  // The selection window is listed by sway and shows the desktop as it was without the main
  // window; a crosshair drawn where the pointer goes shows that it takes input.
  const auto selectionShown = [&] {
    return sway.Msg({"-t", "get_tree"}).find("\"name\": \"Form2\"") != std::string::npos &&
           ShowsFrozen(sway.Grim(), desktop);
  };
  const auto regionCommand = [&] {
    Press(136);
    return WaitFor(selectionShown, std::chrono::seconds(20));
  };
  ASSERT_TRUE(regionCommand()) << Difference(sway.Grim(), desktop) << " " << Log();
  pointer.Move(300, 200);
  ASSERT_TRUE(WaitFor([&] { return Shows(sway, {{300, 2}, {2, 200}}, desktop, true); })) << Log();
  ASSERT_TRUE(RunCommand({"wtype", "-k", "Escape"}).Ok());
  ASSERT_TRUE(WaitFor([&] { return MainWindowShown(); }, std::chrono::seconds(20))) << Log();

  ASSERT_TRUE(regionCommand()) << Difference(sway.Grim(), desktop) << " " << Log();
  pointer.Move(40, 20);
  ASSERT_TRUE(WaitFor([&] { return Shows(sway, {{40, 2}, {2, 20}}, desktop, true); })) << Log();
  pointer.Click();
  pointer.Move(100, 80);
  ASSERT_TRUE(WaitFor([&] { return Shows(sway, {{40, 50}, {70, 20}}, desktop, true); })) << Log();
  pointer.Click();

  // The preview: the image control at (16, 0) of the main window, 480 x 360.
  const auto previewShowsRegion = [&] {
    const Ppm now = sway.Grim();
    for (int j = 0; j < 60; ++j)
      for (int i = 0; i < 60; ++i)
        if (now.Pixel(16 + 8 * i + 4, 6 * j + 3) != desktop.Pixel(40 + i, 20 + j)) return false;
    return true;
  };
  EXPECT_TRUE(WaitFor(previewShowsRegion, std::chrono::seconds(20))) << Log();
  EXPECT_TRUE(program->Running()) << Log();
}

// The full-screen button: the window goes away, the output is grabbed without it, and the window
// comes back with the whole desktop reduced into its 480 x 360 preview, never a black picture;
// Ctrl+C then puts that grab on the compositor's clipboard.
TEST_F(WindowProgramOnWayland, FullScreenCommandShowsTheDesktopInThePreviewAndCtrlCCopiesIt) {
  ASSERT_TRUE(WaitFor([&] { return MainWindowShown(); }, std::chrono::seconds(20))) << Log();
  // The window goes at the click and is back a second later (the grab's timer), not after a
  // wait for a minimize that sway never performs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  Press(16);
  const auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
  };
  ASSERT_TRUE(WaitFor([&] { return !MainWindowShown(); }, left())) << Log();
  EXPECT_TRUE(WaitFor([&] { return MainWindowShown(); }, left()))
      << "the window is not back 1.5 s after the click " << Log();
  // The preview scales 1280 x 720 into 480 x 360 by dropping pixels: preview pixel (i, j) is one
  // of the desktop's pixels from (8i/3, 2j) to the next two columns and the next row.
  const auto previewShowsDesktop = [&] {
    const Ppm now = sway.Grim();
    for (int j = 0; j < 360; j += 7)
      for (int i = 0; i < 480; i += 5) {
        const std::uint32_t shown = now.Pixel(16 + i, j);
        bool found = false;
        for (int dy = 0; dy < 2 && !found; ++dy)
          for (int dx = 0; dx < 3 && !found; ++dx)
            found = desktop.Pixel(std::min(i * 8 / 3 + dx, 1279), 2 * j + dy) == shown;
        if (!found) return false;
      }
    return true;
  };
  EXPECT_TRUE(WaitFor(previewShowsDesktop, std::chrono::seconds(20)))
      << Difference(sway.Grim(), desktop) << " " << Log();
  EXPECT_TRUE(program->Running()) << Log();

  // Ctrl+C in the main window: the compositor's clipboard then holds the grab as a PNG file.
  ASSERT_TRUE(RunCommand({"wtype", "-M", "ctrl", "c", "-m", "ctrl"}).Ok());
  ASSERT_TRUE(WaitFor([] {
    return RunCommand({"wl-paste", "--list-types"}).Output.find("image/png") != std::string::npos;
  })) << Log();
  const std::string pasted = sway.File("pasted.png");
  ASSERT_TRUE(
      RunCommand({"sh", "-c", "exec wl-paste --no-newline -t image/png > \"$0\"", pasted}).Ok());
  const RgbImage image = ReadPng(BmpReader::Pillow, pasted);
  ASSERT_TRUE(image.Error.empty()) << image.Error;
  ASSERT_EQ(image.Width, desktop.Width);
  ASSERT_EQ(image.Height, desktop.Height);
  // Grim's picture has sway's pointer in the corner where it waits; the program's has none.
  int differing = 0;
  for (int y = 0; y < image.Height; ++y)
    for (int x = 0; x < image.Width; ++x)
      if (!(x >= image.Width - kCorner && y >= image.Height - kCorner))
        differing += image.At(x, y) != desktop.Pixel(x, y);
  EXPECT_EQ(differing, 0);
}

}  // namespace
}  // namespace quorvane::test

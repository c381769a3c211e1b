// `quorvane --select FILE` on a private headless sway, where it marks on an overlay of its own (a
// layer-shell surface over the whole output), driven as a user drives it: the tests' virtual
// pointer, wtype for keys. What it writes must be grim's picture of the output, taken before,
// between the two corners with both corners inside, at every scale and turn of the output.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <utility>

#include "tests/support/SwayDisplay.h"
#include "tests/support/bmp_readers.h"

namespace quorvane::test {
namespace {

using Point = std::pair<int, int>;

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Whether `output` shows each point of `reference` with every bit inverted (the crosshair's or
// the band's mark).
bool ShowsInverted(const SwayDisplay& sway, const std::vector<Point>& points, const Ppm& reference,
                   const std::string& output = "HEADLESS-1") {
  const Ppm now = sway.Grim(output);
  if (now.Width != reference.Width || now.Height != reference.Height) return false;
  for (const auto& [x, y] : points)
    if (now.Pixel(x, y) != (reference.Pixel(x, y) ^ 0xFFFFFFu)) return false;
  return true;
}

// One run of the command (`--select`, `options` and the file): started with the pointer already at
// `start` of `output` (the one `pointer` moves on), and shown once its crosshair goes through that
// point there (the overlay is up and takes the pointer's input).
class OverlaySelection {
 public:
  OverlaySelection(SwayDisplay& sway, VirtualPointer& pointer, Point start, const std::string& file,
                   const std::vector<std::string>& options = {},
                   const std::string& output = "HEADLESS-1")
      : sway_(sway), file_(file), output_(output) {
    pointer.Move(start.first, start.second);
    // The screen at rest (swaybg may still be drawing a new scale), as the program will grab it.
    Ppm previous = sway.Grim(output);
    if (!WaitFor([&] {
          reference_ = sway.Grim(output);
          return std::exchange(previous, reference_).Rgb == reference_.Rgb;
        }))
      throw std::runtime_error("the screen does not come to rest");
    std::vector<std::string> command = {QUORVANE_BINARY, "--select"};
    command.insert(command.end(), options.begin(), options.end());
    command.push_back(file);
    program_ = std::make_unique<ChildProcess>(command,
                                              ChildProcess::Options{sway.File("program.log")});
    // A compositor may tell a surface that appears under the pointer where the pointer is only
    // once it moves (sway 1.12): it is moved, as a user does, until the overlay follows it.
    const bool shown = WaitFor([&] {
      pointer.Move(start.first + (start.first > 0 ? -1 : 1), start.second);
      pointer.Move(start.first, start.second);
      return ShowsCrosshair(start);
    });
    if (!shown) throw std::runtime_error("no overlay: " + Log());
  }
  const Ppm& Reference() const { return reference_; }
  ChildProcess& Program() { return *program_; }
  std::string Log() const { return ReadTextFile(sway_.File("program.log")); }

  // The crosshair's row and column through `at`, looked at near the output's edges, where the
  // loupe never is.
  bool ShowsCrosshair(Point at) const {
    const int w = reference_.Width, h = reference_.Height;
    const int farX = at.first < w / 2 ? w - 2 : 1, farY = at.second < h / 2 ? h - 2 : 1;
    return ShowsInverted(sway_, {{farX, at.second}, {at.first, farY}}, reference_, output_);
  }
  void WaitForCrosshair(Point at) {
    if (!WaitFor([&] { return ShowsCrosshair(at); }))
      throw std::runtime_error("no crosshair through " + std::to_string(at.first) + "," +
                               std::to_string(at.second) + ": " + Log());
  }
  // The band between `from` and `to`: its edges through `to`, half-way along.
  void WaitForBand(Point from, Point to) {
    const int midX = (from.first + to.first) / 2, midY = (from.second + to.second) / 2;
    if (!WaitFor([&] {
          return ShowsInverted(sway_, {{to.first, midY}, {midX, to.second}}, reference_, output_);
        }))
      throw std::runtime_error("no band to " + std::to_string(to.first) + "," +
                               std::to_string(to.second) + ": " + Log());
  }
  // The program's end, well, and what it wrote.
  RgbImage Written() {
    if (!program_->Wait(std::chrono::seconds(20)) || program_->ExitCode() != 0)
      throw std::runtime_error("the selection did not end well (status " +
                               std::to_string(program_->ExitCode()) + "): " + Log());
    return ReadBmp(BmpReader::Pillow, file_);
  }

 private:
  SwayDisplay& sway_;
  std::string file_, output_;
  Ppm reference_;
  std::unique_ptr<ChildProcess> program_;
};

// The file holds the reference's block between the two corners, both inside.
void ExpectBlock(const RgbImage& image, const Ppm& reference, Point a, Point b) {
  ASSERT_TRUE(image.Error.empty()) << image.Error;
  const int left = std::min(a.first, b.first), top = std::min(a.second, b.second);
  EXPECT_EQ(image.Width, std::abs(a.first - b.first) + 1);
  EXPECT_EQ(image.Height, std::abs(a.second - b.second) + 1);
  EXPECT_EQ(DifferingPixels(image, reference, left, top), 0)
      << "of the block at (" << left << ", " << top << ")";
}

struct OverlayCase {
  const char* Name;
  int Width, Height;
  double Scale;
  const char* Transform;  // sway's "output ... transform", or null
  bool CurrentSway = false;
};

void PrintTo(const OverlayCase& c, std::ostream* os) {
  *os << c.Name;
}

class OverlayOnSway : public ::testing::TestWithParam<OverlayCase> {
 protected:
  void SetUp() override {
    const OverlayCase& c = GetParam();
    SwayOptions options{.Width = c.Width, .Height = c.Height, .Scale = c.Scale};
    if (c.CurrentSway) {
      std::string why;
      options.Sway = CurrentSway(&why);
      if (options.Sway.empty()) GTEST_SKIP() << "no current sway to test on: " << why;
    }
    sway_ = std::make_unique<SwayDisplay>(options);
    if (c.Transform) {
      const Ppm before = sway_->Grim();
      sway_->Msg({"output", "HEADLESS-1", "transform", c.Transform});
      if (!WaitFor([&] { return sway_->Grim().Width != before.Width; }))
        throw std::runtime_error("the output did not turn");
    }
    // Made after the turn: its positions are the turned output's device pixels.
    pointer_ = std::make_unique<VirtualPointer>();
    const Ppm seen = sway_->Grim();
    width_ = seen.Width;
    height_ = seen.Height;
  }

  std::unique_ptr<SwayDisplay> sway_;
  std::unique_ptr<VirtualPointer> pointer_;
  int width_ = 0, height_ = 0;
};

// Two clicks at the output's first and last pixels mark all of it; then a drag between odd
// device pixels (between logical ones at a scale of 2) marks its block.
TEST_P(OverlayOnSway, ClicksAtTheCornersMarkTheWholeOutputAndADragItsBlock) {
  const std::string file = sway_->File("region.bmp");
  {
    const Point a{0, 0}, b{width_ - 1, height_ - 1};
    OverlaySelection selection(*sway_, *pointer_, a, file);
    pointer_->Click();
    pointer_->Move(b.first, b.second);
    selection.WaitForBand(a, b);
    pointer_->Click();
    ExpectBlock(selection.Written(), selection.Reference(), a, b);
  }
  {
    const Point a{width_ - 301, 151}, b{101, height_ - 203};
    OverlaySelection selection(*sway_, *pointer_, a, file);
    pointer_->Press();
    pointer_->Move(b.first, b.second);
    selection.WaitForBand(a, b);
    pointer_->Release();
    ExpectBlock(selection.Written(), selection.Reference(), a, b);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OverlayOnSway,
    ::testing::Values(OverlayCase{"Scale1", 1280, 720, 1, nullptr},
                      OverlayCase{"Scale2", 1280, 720, 2, nullptr},
                      OverlayCase{"Scale1_5", 1920, 1080, 1.5, nullptr},
                      OverlayCase{"Scale2Turned", 1280, 720, 2, "90"},
                      OverlayCase{"CurrentSwayScale2", 1280, 720, 2, nullptr, true},
                      OverlayCase{"CurrentSwayTurned", 1280, 720, 1, "270", true}),
    [](const auto& info) { return std::string(info.param.Name); });

// The keys, through wtype, whose keyboard numbers its keys as it likes: Esc cancels with status
// 1 and writes nothing; the arrows move the crosshair a pixel, ten with Shift, and Enter and Space
// mark the corners there.
class OverlayKeysOnSway : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    SwayOptions options{.Width = 1024, .Height = 768};
    if (GetParam()) {
      std::string why;
      options.Sway = CurrentSway(&why);
      if (options.Sway.empty()) GTEST_SKIP() << "no current sway to test on: " << why;
    }
    sway_ = std::make_unique<SwayDisplay>(options);
    pointer_ = std::make_unique<VirtualPointer>();
    // A keyboard present the whole time: wtype's own comes and goes with each call.
    keyboard_ = std::make_unique<ChildProcess>(std::vector<std::string>{"wtype", "-s", "3600000"});
  }
  std::unique_ptr<SwayDisplay> sway_;
  std::unique_ptr<VirtualPointer> pointer_;
  std::unique_ptr<ChildProcess> keyboard_;
};

TEST_P(OverlayKeysOnSway, EscapeCancelsAndTheArrowsEnterAndSpaceMarkABox) {
  SwayDisplay& sway = *sway_;
  VirtualPointer& pointer = *pointer_;
  const std::string file = sway.File("keys.bmp");
  {
    OverlaySelection selection(sway, pointer, {300, 200}, file);
    ASSERT_TRUE(RunCommand({"wtype", "-k", "Escape"}).Ok());
    ASSERT_TRUE(selection.Program().Wait(std::chrono::seconds(20))) << selection.Log();
    EXPECT_EQ(selection.Program().ExitCode(), 1) << selection.Log();
    EXPECT_FALSE(Exists(file));
  }
  OverlaySelection selection(sway, pointer, {300, 200}, file);
  ASSERT_TRUE(RunCommand({"wtype", "-k", "Right"}).Ok());
  selection.WaitForCrosshair({301, 200});
  ASSERT_TRUE(RunCommand({"wtype", "-k", "Return"}).Ok());
  ASSERT_TRUE(RunCommand({"wtype", "-M", "shift", "-k", "Down", "-m", "shift"}).Ok());
  ASSERT_TRUE(RunCommand({"wtype", "-k", "Right", "-k", "Right"}).Ok());
  selection.WaitForBand({301, 200}, {303, 210});
  ASSERT_TRUE(RunCommand({"wtype", "-k", "space"}).Ok());
  ExpectBlock(selection.Written(), selection.Reference(), {301, 200}, {303, 210});
}

// A held arrow repeats at the keyboard's rate: the band grows while Right is held (by a keyboard
// of its own, which holds it until it goes), and the box then reaches where the repeats took it.
TEST_P(OverlayKeysOnSway, AHeldArrowRepeats) {
  const std::string file = sway_->File("held.bmp");
  constexpr int kX = 300, kY = 200, kFar = 10;
  OverlaySelection selection(*sway_, *pointer_, {kX, kY}, file);
  ASSERT_TRUE(RunCommand({"wtype", "-k", "Return"}).Ok());
  {
    ChildProcess held({"wtype", "-P", "Right", "-s", "3600000"});
    selection.WaitForBand({kX, kY}, {kX + kFar, kY});
  }
  // The holder gone, its key is held no more: the box ends where the crosshair is now.
  ASSERT_TRUE(RunCommand({"wtype", "-k", "Return"}).Ok());
  const RgbImage image = selection.Written();
  ASSERT_TRUE(image.Error.empty()) << image.Error;
  EXPECT_GT(image.Width, kFar);
  EXPECT_EQ(image.Height, 1);
  EXPECT_EQ(DifferingPixels(image, selection.Reference(), kX, kY), 0);
}

// Two outputs, at scales 1 and 2, the second right of the first: --output puts the overlay on the
// one named, --all on both, each showing its part of the desktop's picture.
class OverlayOutputsOnSway : public ::testing::Test {
 protected:
  void SetUp() override {
    sway_ = std::make_unique<SwayDisplay>(SwayOptions{.Width = 640, .Height = 480});
    sway_->AddOutput(640, 0, 400, 300, 2);
    sway_->Msg({"output", "HEADLESS-2", "scale", "2"});
    sway_->ShowPicture("HEADLESS-2", 400, 300, 2);
    first_ = std::make_unique<VirtualPointer>("HEADLESS-1");
    second_ = std::make_unique<VirtualPointer>("HEADLESS-2");
  }
  std::unique_ptr<SwayDisplay> sway_;
  std::unique_ptr<VirtualPointer> first_, second_;
};

// The output that is not the primary, at scale 2: its corner pixels mark all of it, in its device
// pixels, as grim has them.
TEST_F(OverlayOutputsOnSway, TheOutputNamedFromCornerToCorner) {
  const std::string file = sway_->File("output.bmp");
  const Point a{0, 0}, b{399, 299};
  OverlaySelection selection(*sway_, *second_, a, file, {"--output", "HEADLESS-2"}, "HEADLESS-2");
  second_->Click();
  second_->Move(b.first, b.second);
  selection.WaitForBand(a, b);
  second_->Click();
  ExpectBlock(selection.Written(), selection.Reference(), a, b);
}

// The whole desktop, drawn at the higher scale (2): a box from the first output to the second is
// the picture's pixels between the corners, the first output's each repeated 2 x 2 (grim's own
// picture of it, enlarged), the second's its own.
TEST_F(OverlayOutputsOnSway, TheWholeDesktopWithABoxAcrossBothOutputs) {
  const Ppm left = sway_->Grim("HEADLESS-1");
  const std::string file = sway_->File("all.bmp");
  // Shown once the crosshair is on the second output, whose pixels are the picture's.
  OverlaySelection selection(*sway_, *second_, {100, 250}, file, {"--all"}, "HEADLESS-2");
  const Ppm& right = selection.Reference();
  // A pointer at a device pixel's centre: (600.5, 100.5) of the first output is the picture's
  // (1201, 201); (100.5, 250.5) of the second, at 640 + 50.25 in the layout, is (1280 + 100, 250).
  first_->Move(600, 100);
  first_->Click();
  second_->Move(100, 250);
  selection.WaitForBand({0, 201}, {100, 250});
  second_->Click();
  const RgbImage image = selection.Written();
  ASSERT_TRUE(image.Error.empty()) << image.Error;
  ASSERT_EQ(image.Width, 1380 - 1201 + 1);
  ASSERT_EQ(image.Height, 250 - 201 + 1);
  int differing = 0;
  for (int y = 0; y < image.Height; ++y)
    for (int x = 0; x < image.Width; ++x) {
      const int px = 1201 + x, py = 201 + y;
      const std::uint32_t want =
          px < 1280 ? left.Pixel(px / 2, py / 2) : right.Pixel(px - 1280, py);
      differing += image.At(x, y) != want;
    }
  EXPECT_EQ(differing, 0);
}

// Where the window program's selection window marks the region (here asked for), the selection is
// of the primary screen as its region command's is: the rest is refused before anything is grabbed.
TEST_F(OverlayOutputsOnSway, TheSelectionWindowTakesThePrimaryScreenOnly) {
  const struct {
    std::vector<std::string> Args;
    const char* Option;
  } cases[] = {{{"--output", "HEADLESS-2"}, "--output"}, {{"--all"}, "--all"},
               {{"--pointer"}, "--pointer"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Option);
    std::vector<std::string> command = {"env", "QUORVANE_SELECT=window", QUORVANE_BINARY,
                                        "--select"};
    command.insert(command.end(), c.Args.begin(), c.Args.end());
    command.push_back(sway_->File("refused.png"));
    const CommandResult r = RunCommand(command);
    EXPECT_EQ(r.ExitCode, 2);
    EXPECT_EQ(r.Errors, std::string("quorvane: ") + c.Option +
                            " does not go with --select on this desktop: its selection window "
                            "shows the primary screen only.\n");
    EXPECT_FALSE(Exists(sway_->File("refused.png")));
  }
}

INSTANTIATE_TEST_SUITE_P(Sways, OverlayKeysOnSway, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "CurrentSway" : "Sway");
});

}  // namespace
}  // namespace quorvane::test

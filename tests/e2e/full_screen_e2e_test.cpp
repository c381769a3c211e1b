// The built program on a private display, driven by real input: start it, press 全屏抓图, see the
// grab arrive in the preview, press 退出, and the process ends with status 0.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "tests/support/XvfbDisplay.h"

namespace quorvane::test {
namespace {

using namespace std::chrono_literals;

// The visible window titled exactly "Quorvane"; 0 while there is none.
unsigned long MainWindow(const XvfbDisplay& display) {
  CommandResult r = display.Run({"xdotool", "search", "--onlyvisible", "--name", "^Quorvane$"}, 5s);
  std::istringstream ids(r.Output);
  unsigned long id = 0;
  ids >> id;
  return r.Ok() ? id : 0;
}

// Share of sampled preview pixels that show the screen, scaled into 480 x 360 by dropping or
// repeating pixels: each sample must be one of the screen pixels next to where it maps.
double PreviewShowsScreen(const XwdImage& window, const XwdImage& screen) {
  int matching = 0, samples = 0;
  for (int y = 10; y < 360; y += 23)
    for (int x = 10; x < 480; x += 29) {
      ++samples;
      const std::uint32_t shown = window.Pixel(16 + x, y);
      const int sx = x * screen.Width / 480, sy = y * screen.Height / 360;
      bool found = false;
      for (int dy = -1; dy <= 1 && !found; ++dy)
        for (int dx = -1; dx <= 1 && !found; ++dx) found = screen.Pixel(sx + dx, sy + dy) == shown;
      matching += found;
    }
  return static_cast<double>(matching) / samples;
}

TEST(FullScreenCommand, TheGrabArrivesInThePreviewAndExitEndsTheProgram) {
  XvfbDisplay display({.Width = 800, .Height = 600, .Depth = 24});
  const XwdImage screen = display.Reference();
  auto program = display.Start({QUORVANE_BINARY}, "quorvane.log");

  unsigned long window = 0;
  ASSERT_TRUE(WaitFor([&] { return (window = MainWindow(display)) != 0; }, 20s))
      << "no main window";
  const std::string shot = display.Dir().File("window.xwd");
  auto capture = [&](unsigned long id) {
    EXPECT_TRUE(display.Run({"xwd", "-silent", "-id", std::to_string(id), "-out", shot}).Ok());
    return ReadXwd(shot);
  };
  EXPECT_LT(PreviewShowsScreen(capture(window), screen), 0.2) << "the preview starts empty";

  ASSERT_TRUE(display
                  .Run({"xdotool", "mousemove", "--window", std::to_string(window), "68", "388",
                        "click", "1"})
                  .Ok());
  // The window goes, and comes back (as a new native window) with the grab in its preview.
  ASSERT_TRUE(WaitFor([&] { return MainWindow(display) != window; }, 5s))
      << "the window did not go";
  double shows = 0;
  EXPECT_TRUE(WaitFor(
      [&] {
        window = MainWindow(display);
        if (window == 0) return false;
        shows = PreviewShowsScreen(capture(window), screen);
        return shows > 0.9;
      },
      10s, 50ms))
      << "preview shows the screen at " << shows;

  ASSERT_TRUE(display
                  .Run({"xdotool", "mousemove", "--window", std::to_string(window), "444", "388",
                        "click", "1"})
                  .Ok());
  ASSERT_TRUE(program->Wait(10s)) << "still running after 退出";
  EXPECT_EQ(program->ExitCode(), 0);
}

}  // namespace
}  // namespace quorvane::test

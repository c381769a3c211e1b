// The program started while the window manager itself is starting, as a session or a script that
// starts both at once does: the main window must end up on the screen whatever the order.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include "tests/support/XvfbDisplay.h"

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>

namespace quorvane::test {
namespace {

using namespace std::chrono_literals;

bool Viewable(const XvfbDisplay& display, pid_t pid) {
  return display.Run({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)}).Ok();
}

TEST(WindowManagerStart, TheMainWindowIsShownWhenTheProgramStartsWithTheWindowManager) {
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> programAfter;  // the window manager; none: no wm
  };
  const Case cases[] = {
      {"no window manager", std::nullopt},
      {"the same moment", 0ms},
      {"20 ms later", 20ms},
      {"40 ms later", 40ms},
      {"60 ms later", 60ms},
      {"80 ms later", 80ms},
  };
  // A race: each start a few times over.
  for (int round = 0; round < 3; ++round)
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      XvfbDisplay display({.Width = 800, .Height = 600, .WindowManager = false, .Picture = false});
      std::shared_ptr<ChildProcess> windowManager;
      if (c.programAfter) {
        windowManager = display.Start({"openbox", "--sm-disable"}, "openbox.log");
        // The offset is what the case is about, not a wait for a state.
        std::this_thread::sleep_for(*c.programAfter);
      }
      auto program = display.Start({QUORVANE_BINARY}, "program.log");
      EXPECT_TRUE(WaitFor([&] { return Viewable(display, program->Pid()); }, 20s))
          << ReadTextFile(display.Dir().File("program.log"));
      EXPECT_TRUE(program->Running());
      EXPECT_TRUE(!windowManager || windowManager->Running());
    }
}

// A window manager that never answers: the program asks twice, then says so in one line, and
// keeps running.
TEST(WindowManagerStart, AWindowManagerThatNeverAnswersIsReportedInOneLine) {
  XvfbDisplay display({.Width = 800, .Height = 600, .WindowManager = false, .Picture = false});
  // Holds map requests and never reads them.
  Display* deaf = XOpenDisplay(display.Name().c_str());
  ASSERT_NE(deaf, nullptr);
  XSelectInput(deaf, DefaultRootWindow(deaf), SubstructureRedirectMask);
  XSync(deaf, False);
  auto program = display.Start({QUORVANE_BINARY}, "program.log");
  const std::string log = display.Dir().File("program.log");
  const std::string line =
      "quorvane: the window manager has not shown the window \"Quorvane\", asked twice\n";
  EXPECT_TRUE(WaitFor([&] { return ReadTextFile(log).find(line) != std::string::npos; }, 30s))
      << ReadTextFile(log);
  EXPECT_TRUE(program->Running());
  const std::string text = ReadTextFile(log);
  EXPECT_EQ(text.find(line), text.rfind(line)) << text;
  program->Stop();
  XCloseDisplay(deaf);
}

}  // namespace
}  // namespace quorvane::test

// The private display fixture itself: it is what every screen test stands on, so it has to end
// exactly what it started, however the test program ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/XvfbDisplay.h"

namespace quorvane::test {
namespace {

TEST(XvfbDisplay, RunsAServerAndAWindowManagerAndEndsBoth) {
  // The value is copied into a string because the pointer from getenv may go stale once the
  // fixture changes the environment. An unset DISPLAY and an empty one both become "", here and in
  // the comparison at the end.
  const char* before = std::getenv("DISPLAY");
  const std::string previous = before ? before : "";
  // Declared outside the inner block so that the process ids outlive the fixture: its destructor
  // runs at the closing brace, and only then can the checks ask whether both processes ended.
  pid_t server, manager;
  {
    XvfbDisplay display({.Width = 333, .Height = 222, .Depth = 16});
    server = display.ServerPid();
    manager = display.WindowManagerPid();
    EXPECT_EQ(std::getenv("DISPLAY"), display.Name());
    EXPECT_EQ(display.RootWidth(), 333);
    EXPECT_EQ(display.RootHeight(), 222);
    const CommandResult info = display.Run({"xdpyinfo"});
    ASSERT_TRUE(info.Ok()) << info.Errors;
    EXPECT_NE(info.Output.find("depth of root window:    16 planes"), std::string::npos);
    EXPECT_TRUE(
        display.Run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).Output.find("window id") !=
        std::string::npos);
    auto child = display.Start({"sleep", "60"});
    EXPECT_TRUE(child->Running());
  }
  EXPECT_TRUE(ProcessEnded(server));
  EXPECT_TRUE(ProcessEnded(manager));
  const char* after = std::getenv("DISPLAY");
  EXPECT_EQ(after ? after : "", previous);
}

TEST(XvfbDisplay, TwoAtOnceGetTheirOwnNumbers) {
  XvfbDisplay a({.Width = 100, .Height = 100, .WindowManager = false});
  XvfbDisplay b({.Width = 120, .Height = 90, .WindowManager = false});
  EXPECT_NE(a.Number(), b.Number());
  // The widths differ so that the answer tells the displays apart: 120 can only come from b, while
  // 100 would mean a was read.
  EXPECT_EQ(b.Reference().Width, 120);  // DISPLAY is the newest one's
}

TEST(XvfbDisplay, TheReferenceIsThePaintedPicture) {
  XvfbDisplay display({.Width = 97, .Height = 61, .Depth = 24, .WindowManager = false, .Seed = 3});
  const XwdImage reference = display.Reference();
  ASSERT_EQ(reference.Width, 97);
  ASSERT_EQ(reference.Height, 61);
  // The picture is indexed row by row without padding, so pixel (5, 2) is element 2 * 97 + 5 =
  // 199. The mask drops whatever lies above the 24 colour bits, and ASSERT stops at the first
  // wrong pixel instead of reporting up to 5917.
  for (int y = 0; y < 61; ++y)
    for (int x = 0; x < 97; ++x)
      ASSERT_EQ(reference.Pixel(x, y) & 0xFFFFFF,
                display.Picture()[static_cast<std::size_t>(y) * 97 + x])
          << x << "," << y;
  // Another seed, another picture.
  display.PaintTestPicture(4);
  EXPECT_NE(display.Reference().Data, reference.Data);
}

// However the test program ends, no server or window manager of it stays behind.
TEST(XvfbDisplay, NothingOutlivesTheTestProgram) {
  struct Case {
    const char* Name;
    void (*End)();
  };
  const Case cases[] = {
      {"killed outright", [] { raise(SIGKILL); }},
      {"aborted", [] { std::abort(); }},
      {"terminated", [] { raise(SIGTERM); }},
      {"exit() without destroying the fixture", [] { std::exit(0); }},
  };
  // The orphans come to this process instead of init, to be seen ending and reaped here.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // Crosses the pipe as raw bytes, so it holds the path in an array: a std::string would carry a
  // pointer that means nothing in the other process.
  struct Report {
    pid_t Server, Manager;
    char Dir[256];
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      // Never deleted, so the destructor plays no part in any of the endings.
      auto* display = new XvfbDisplay({.Width = 64, .Height = 64, .Picture = false});
      Report report{display->ServerPid(), display->WindowManagerPid(), {}};
      std::snprintf(report.Dir, sizeof report.Dir, "%s", display->Dir().Path().c_str());
      // The report has to be sent before the ending runs, since nothing after that is certain to
      // execute.
      if (write(fds[1], &report, sizeof report) != static_cast<ssize_t>(sizeof report)) _exit(1);
      c.End();
      // Keeps the forked copy from running on into the rest of the test should the ending return.
      _exit(1);
    }
    // While the parent held its own write end, read could never see end of file and would hang if
    // the child died before reporting.
    close(fds[1]);
    Report report{-1, -1, {}};
    const ssize_t got = read(fds[0], &report, sizeof report);
    close(fds[0]);
    int status = 0;
    // The child's death is what hands its orphans to this process, so it is waited for before they
    // are. How it died differs by case and is not checked.
    waitpid(child, &status, 0);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof report));
    for (const pid_t pid : {report.Server, report.Manager}) {
      EXPECT_TRUE(WaitFor([&] {
        // The first test reaps an orphan that has ended; the second covers one that waitpid cannot
        // return, for instance because it is no longer a child of this process.
        return waitpid(pid, nullptr, WNOHANG) == pid || ProcessEnded(pid);
      })) << (pid == report.Server ? "Xvfb " : "openbox ")
          << pid << " stayed";
      // Reaps the process if ProcessEnded noticed the end first; if it is already reaped, the call
      // just fails.
      waitpid(pid, nullptr, WNOHANG);
    }
    std::error_code ignored;
    std::filesystem::remove_all(report.Dir, ignored);  // what a killed process could not tidy
  }
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(XvfbDisplay, MonitorsAndSize) {
  XvfbDisplay display({.Width = 640, .Height = 480, .WindowManager = false, .Picture = false});
  display.SetMonitor("a", 0, 0, 320, 480);
  display.SetMonitor("b", 320, 0, 320, 240, true);
  const std::string monitors = display.Run({"xrandr", "--listmonitors"}).Output;
  // xrandr prints pixels/millimetres for each side, then the offset, with a star on the primary
  // monitor: 320 pixels over 80 mm is 4 per mm, as is 240 over 60.
  EXPECT_NE(monitors.find("*b 320/80x240/60+320+0"), std::string::npos) << monitors;
  EXPECT_NE(monitors.find(" a 320/80x480/120+0+0"), std::string::npos) << monitors;
  display.DeleteMonitor("a");
  EXPECT_EQ(display.Run({"xrandr", "--listmonitors"}).Output.find(" a "), std::string::npos);
  display.Resize(400, 300);
  EXPECT_EQ(display.RootWidth(), 400);
  EXPECT_EQ(display.RootHeight(), 300);
  EXPECT_THROW(display.Resize(4000, 3000), std::runtime_error);  // beyond what Xvfb started with
}

}  // namespace
}  // namespace quorvane::test

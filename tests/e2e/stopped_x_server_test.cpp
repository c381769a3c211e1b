// An X server that takes connections and then answers nothing (stopped, as a hung one is): Xlib
// would wait for it for ever. The command line gives up on it within its bound, with a line that
// says so and status 2, and writes nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/XvfbDisplay.h"

namespace quorvane::test {
namespace {

using namespace std::chrono_literals;

TEST(StoppedXServer, TheCommandLineGivesUpOnIt) {
  XvfbDisplay display({.Width = 320, .Height = 240, .WindowManager = false});
  const std::string file = display.Dir().File("never.bmp");
  const std::vector<std::string> commands[] = {
      WithWaitBound(1s, Command({"--full", file})),
      WithWaitBound(1s, Command({"--geometry", "10x10+0+0", "--clipboard"})),
  };
  const StoppedProcess stopped(display.ServerPid());
  ASSERT_TRUE(stopped.Stopped());
  for (const std::vector<std::string>& command : commands) {
    const CommandResult r = display.Run(command, 40s);
    EXPECT_EQ(r.ExitCode, 2) << command.back();
    EXPECT_EQ(r.Errors, "quorvane: The X server " + display.Name() + " did not answer.\n");
  }
  EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace quorvane::test

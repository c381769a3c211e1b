// The tests' setting that shortens the program's waits for other processes: it may only lower a
// bound, and a value that is not a positive number of milliseconds leaves the bound as it is.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "vcl/platform/support/Deadline.h"

namespace {

using namespace std::chrono_literals;

TEST(WaitBound, TheSettingOnlyLowersABound) {
  const struct {
    const char* setting;  // null: unset
    std::chrono::milliseconds bound;
  } cases[] = {
      {nullptr, 10s}, {"", 10s},   {"1000", 1s}, {"250", 250ms}, {"60000", 10s},
      {"0", 10s},     {"-5", 10s}, {"1s", 10s},  {"abc", 10s},   {" 100", 100ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting ? c.setting : "(unset)");
    if (c.setting)
      setenv("QUORVANE_TEST_DEADLINE_MS", c.setting, 1);
    else
      unsetenv("QUORVANE_TEST_DEADLINE_MS");
    EXPECT_EQ(vcl::platform::support::WaitBound(10s), c.bound);
  }
  unsetenv("QUORVANE_TEST_DEADLINE_MS");
}

}  // namespace

// The tests' main: an environment of the test program's own (which the platform's choice then
// reads), and the window program's platform installed, as the program's own main does it, before
// any test asks for the screen.
#include <gtest/gtest.h>

#include "tests/support/Process.h"
#include "vcl/platform/Gui.h"

int main(int argc, char** argv) {
  quorvane::test::UsePrivateEnvironment();
  vcl::platform::InstallWindowServices();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

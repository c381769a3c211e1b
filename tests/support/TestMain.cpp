// The tests' main: the window program's platform installed, as the program's own main does it,
// before any test asks for the screen.
#include <gtest/gtest.h>

#include "vcl/platform/Gui.h"

int main(int argc, char** argv) {
  vcl::platform::InstallWindowServices();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

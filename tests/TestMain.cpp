// The main of every test program: GoogleTest's, in an environment of the program's own.
#include <gtest/gtest.h>

#include "tests/support/Process.h"

int main(int argc, char** argv) {
  quorvane::test::UsePrivateEnvironment();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

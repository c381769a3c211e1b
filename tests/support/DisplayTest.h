#pragma once
// A test suite's own private display without a window manager, of `Width` × `Height` at 24 bits,
// made before its first test and shared by them all; each test runs with DISPLAY on it and a
// fresh folder of its own (dir_).
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/XvfbDisplay.h"

namespace quorvane::test {

template <int Width, int Height>
class OneDisplayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    display_ = new XvfbDisplay({.Width = Width, .Height = Height, .WindowManager = false});
  }
  static void TearDownTestSuite() {
    delete display_;
    display_ = nullptr;
  }
  void SetUp() override { setenv("DISPLAY", display_->Name().c_str(), 1); }
  static inline XvfbDisplay* display_ = nullptr;
  TempDir dir_;
};

}  // namespace quorvane::test

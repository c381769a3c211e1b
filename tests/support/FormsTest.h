#pragma once
// The fixture of the tests that drive the program's two forms on the process's display.
#include <gtest/gtest.h>

#include "src/Unit1.h"
#include "src/Unit2.h"
#include "tests/support/AppDisplay.h"
#include "tests/support/XvfbDisplay.h"
#include "vcl/widgets/Forms.h"

namespace quorvane::test {

class FormsTest : public ::testing::Test {
 protected:
  // The display at `depth` (null, and the case skipped, where the process runs one of another
  // depth), the root window's picture before any window, and the two forms created.
  void StartForms(int depth) {
    display_ = AppDisplayOfDepth(depth);
    if (!display_)
      GTEST_SKIP() << "needs a display of depth " << depth << " in a process of its own";
    reference_ = display_->Reference();  // no window yet: the root window's picture
    vcl::Application->CreateForm(Form1);
    vcl::Application->CreateForm(Form2);
    ASSERT_NE(Form1, nullptr);
    ASSERT_NE(Form2, nullptr);
  }
  void TearDown() override {
    vcl::Application->SetErrorBoxObserver(nullptr);
    delete Form2;
    delete Form1;
    Form1 = nullptr;
    Form2 = nullptr;
    vcl::Application->ResetMainForm();
  }

  XvfbDisplay* display_ = nullptr;
  XwdImage reference_;
};

}  // namespace quorvane::test

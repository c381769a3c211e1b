#include "tests/support/AppDisplay.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <memory>

#include "vcl/widgets/Forms.h"

namespace quorvane::test {
namespace {

std::unique_ptr<XvfbDisplay> display;

// Qt must leave the display before the display goes, or it ends the process for the lost
// connection.
class CloseQtFirst : public ::testing::Environment {
 public:
  void TearDown() override {
    delete QApplication::instance();
    display.reset();
  }
};

}  // namespace

XvfbDisplay* AppDisplayOfDepth(int depth) {
  if (!display) {
    display =
        std::make_unique<XvfbDisplay>(XvfbOptions{.Width = 800, .Height = 600, .Depth = depth});
    ::testing::AddGlobalTestEnvironment(new CloseQtFirst);
    vcl::Application->Initialize();
  }
  return display->Options().Depth == depth ? display.get() : nullptr;
}

XvfbDisplay* AppDisplay() {
  return display.get();
}

bool Pump(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  return WaitFor(
      [&] {
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        return condition();
      },
      timeout, std::chrono::milliseconds(1));
}

}  // namespace quorvane::test

#pragma once
// Opening and closing the selection window in a benchmark: the timer's tick as the region command
// gives it, then the event loop until `painted` says the frozen picture is on the screen.
#include <QApplication>
#include <chrono>
#include <functional>

#include "src/Unit2.h"
#include "tests/support/Process.h"

namespace quorvane::bench {

inline void OpenSelection(const std::function<bool()>& painted) {
  Form2->Timer1Timer(Form2->Timer1);
  quorvane::test::WaitFor(
      [&] {
        QApplication::processEvents(QEventLoop::AllEvents);
        return painted();
      },
      std::chrono::seconds(10), std::chrono::milliseconds(0));
}

inline void CloseSelection() {
  Form2->CancelSelection();
  quorvane::test::WaitFor([] {
    QApplication::processEvents(QEventLoop::AllEvents);
    return !Form2->Widget()->isVisible();
  });
}

}  // namespace quorvane::bench

#pragma once
// What the paint benchmarks wait on: the paint events that reach a widget and what they covered
// together. Qt may split a window's first paint (an expose from the window manager comes on its
// own), so no single event need cover the whole picture.
#include <QApplication>
#include <QEvent>
#include <QObject>
#include <QPaintEvent>
#include <QRegion>
#include <chrono>

#include "tests/support/Process.h"

namespace quorvane::test {

class PaintCounter : public QObject {
 public:
  int paints = 0;
  QRegion covered;  // since the last Reset

  void Reset() {
    paints = 0;
    covered = QRegion();
  }

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) {
      ++paints;
      covered += static_cast<QPaintEvent*>(event)->region();
    }
    return false;
  }
};

// Runs the event loop until the repaint that is due has reached `counter`'s widget.
inline void RepaintNow(const PaintCounter& counter) {
  const int before = counter.paints;
  WaitFor(
      [&] {
        QApplication::processEvents(QEventLoop::AllEvents);
        return counter.paints > before;
      },
      std::chrono::seconds(5), std::chrono::milliseconds(0));
}

}  // namespace quorvane::test

#pragma once
// One private display and one application object a test process, for tests that drive the
// program's own forms (CTest runs every case in a process of its own).
#include <chrono>
#include <functional>

#include "tests/support/XvfbDisplay.h"

namespace quorvane::test {

// The process's display, started at `depth` with the application initialised on it; null when the
// process already runs a display of another depth (the case should skip).
XvfbDisplay* AppDisplayOfDepth(int depth);
// The display started by AppDisplayOfDepth, or null.
XvfbDisplay* AppDisplay();

// Runs the event loop until `condition` holds.
bool Pump(const std::function<bool()>& condition,
          std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace quorvane::test

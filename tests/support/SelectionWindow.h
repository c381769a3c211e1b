#pragma once
// The selection window of `quorvane --select`, as another client finds it on the display, and the
// two clicks that mark a region on it.
#include <sys/types.h>

#include <optional>
#include <string>

#include "tests/support/XvfbDisplay.h"

namespace quorvane::test {

struct SelectionWindow {
  std::string id;
  int x = 0, y = 0, width = 0, height = 0;
};

// The process's top-level window, the one the window manager manages (it has WM_STATE) and gives
// the focus to: the frozen picture has a native X window of its own inside it, also visible and
// also marked with the process's id.
std::optional<std::string> ManagedWindowOf(const XvfbDisplay& display, pid_t pid);

// The selection window of process `pid` once it is maximized on the display's whole width.
std::optional<SelectionWindow> FindSelectionWindow(const XvfbDisplay& display, pid_t pid);

// The overlay of `quorvane --select` (process `pid`) once it is on the screen and holds the
// pointer and the keyboard, so that input sent now reaches it.
std::optional<SelectionWindow> FindOverlay(const XvfbDisplay& display, pid_t pid);

// The pointer or the keyboard held by a client of its own, as a menu or a window manager's key
// binding holds it, until Release() or the end.
class HeldInput {
 public:
  enum TWhat { Pointer, Keyboard };
  HeldInput(const XvfbDisplay& display, TWhat what);
  ~HeldInput();
  HeldInput(const HeldInput&) = delete;
  HeldInput& operator=(const HeldInput&) = delete;
  bool Held() const { return held_; }
  void Release();

 private:
  struct _XDisplay* x_;
  TWhat what_;
  bool held_ = false;
};

// The two corners of a selection, clicked at these points of the screen.
bool ClickTwice(const XvfbDisplay& display, int x1, int y1, int x2, int y2);

}  // namespace quorvane::test

#include "vcl/platform/Windows.h"

#include <memory>
#include <unordered_set>

#include "vcl/core/ScreenDevice.h"

namespace vcl {

namespace {
// Knowing which contexts are out lets a stale or doubled ReleaseDC be refused instead of
// freeing something twice.
std::unordered_set<HDC>& Open() {
  static std::unordered_set<HDC> open;
  return open;
}
}  // namespace

HDC GetDC(HWND) {
  if (!CurrentScreenDevice().Available()) return nullptr;
  auto dc = std::make_unique<TDeviceContext>();
  Open().insert(dc.get());
  return dc.release();
}

int ReleaseDC(HWND, HDC dc) {
  if (!dc || Open().erase(dc) == 0) return 0;
  delete dc;
  return 1;
}

int GetSystemMetrics(int index) {
  ScreenDevice& screen = CurrentScreenDevice();
  if (index != SM_CXSCREEN && index != SM_CYSCREEN) return 0;
  if (!screen.Available()) return 0;
  return index == SM_CXSCREEN ? screen.Width() : screen.Height();
}

}  // namespace vcl

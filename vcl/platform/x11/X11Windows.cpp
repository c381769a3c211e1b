/*
 * Tells the windows what an X11 session can do and makes the presenter and the window-loss watch
 * through the backend's free functions. Only the presenter's availability is asked at run time;
 * the other capabilities are fixed.
 */
#include "vcl/platform/x11/X11Windows.h"

#include "vcl/platform/x11/XPresent.h"
#include "vcl/platform/x11/XWindowLoss.h"

namespace vcl::platform::x11 {
namespace {

class X11Windows : public TWindowServices {
 public:
  bool HasCapability(TCapability capability) const override {
    switch (capability) {
      case Presenters:
        return XPresenter::Available();
      case WindowsWaitForTheManager:
      case WindowManagerReportsMinimized:
      case QtHandsTheClipboardOverAtExit:
        return true;
      case SurfacePresenters:
      case WindowBuffersHaveAlpha:
        return false;
    }
    // No default label above, so a compiler can warn about a capability without a case.
    return false;
  }
  std::unique_ptr<TPresenter> MakePresenter(QWidget& widget) override {
    return MakeXPresenter(widget);
  }
  void WatchWindowLoss(QWidget* widget, std::function<void()> lost) override {
    // Unqualified, this would call the method itself again.
    x11::WatchWindowLoss(widget, std::move(lost));
  }
};

}  // namespace

std::unique_ptr<TWindowServices> MakeX11WindowServices() {
  return std::make_unique<X11Windows>();
}

}  // namespace vcl::platform::x11

/*
 * Answers the windows' questions about a Wayland session by asking WaylandPresenter about picture
 * surfaces and Qt's own connection about output scale and activation. The class keeps no state:
 * each method that needs the connection fetches it again and has a way out when the pointer is
 * null.
 */
#include "vcl/platform/wayland/WaylandWindows.h"

#include <QScreen>
#include <QWidget>

#include "vcl/platform/wayland/QtWayland.h"
#include "vcl/platform/wayland/WaylandPresent.h"

namespace vcl::platform::wayland {
namespace {

class WaylandWindows : public TWindowServices {
 public:
  bool HasCapability(TCapability capability) const override {
    switch (capability) {
      case SurfacePresenters:
        return WaylandPresenter::Available();
      case WindowsWaitForTheManager:
      case WindowBuffersHaveAlpha:
        return true;
      case Presenters:
      case WindowManagerReportsMinimized:
      case QtHandsTheClipboardOverAtExit:
        return false;
    }
    return false;
  }
  std::unique_ptr<TSurfacePresenter> MakeSurfacePresenter(QWidget& window) override {
    return WaylandPresenter::ForWindow(window);
  }
  bool SurfacePresentersSettled() override { return WaylandPresenter::Settled(); }
  double DeviceScale(const QWidget& widget) override {
    const QScreen* screen = widget.screen();
    auto* connection = wayland::QtConnection::Get();
    // A result of 0 or less counts as no answer: 1.5 is returned as it is, while 0 falls through
    // to the base class's scale, as does a widget without a screen.
    if (screen && connection)
      if (const double scale = connection->ScaleOf(screen->name().toStdString()); scale > 0)
        return scale;
    return TWindowServices::DeviceScale(widget);
  }
  std::string FrontToken(QWidget& window) override {
    auto* connection = wayland::QtConnection::Get();
    // Without a connection the token is empty, and BringToFront then does nothing.
    return connection ? connection->ActivationToken(window.windowHandle()) : std::string();
  }
  void BringToFront(QWidget& window, const std::string& token) override {
    if (auto* connection = wayland::QtConnection::Get())
      connection->Activate(window.windowHandle(), token);
  }
};

}  // namespace

std::unique_ptr<TWindowServices> MakeWaylandWindowServices() {
  return std::make_unique<WaylandWindows>();
}

}  // namespace vcl::platform::wayland

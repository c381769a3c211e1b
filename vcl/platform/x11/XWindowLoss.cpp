#include "vcl/platform/x11/XWindowLoss.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <vector>

// Last: Xlib's macros would break the headers above.
#include "vcl/platform/x11/XLib.h"

namespace vcl::platform::x11 {
namespace {

class LossFilter : public QAbstractNativeEventFilter {
 public:
  static LossFilter& Instance() {
    static auto* filter = new LossFilter;  // outlives every event loop that may call it
    return *filter;
  }

  void Watch(QWidget* widget, std::function<void()> lost) {
    // Once for each application object (a test may make one after another).
    if (QCoreApplication* app = QCoreApplication::instance(); app != installedOn_) {
      app->installNativeEventFilter(this);
      installedOn_ = app;
    }
    watches_.push_back({widget, std::move(lost)});
  }

  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7F) != XCB_DESTROY_NOTIFY) return false;
    const xcb_window_t gone = reinterpret_cast<const xcb_destroy_notify_event_t*>(event)->window;
    std::erase_if(watches_, [](const Watch_& w) { return w.widget.isNull(); });
    for (const Watch_& w : watches_) {
      // A window the program destroyed itself is no longer the widget's by the time the server
      // reports it, so only a loss matches.
      if (w.widget->internalWinId() != gone) continue;
      QTimer::singleShot(0, w.widget.data(), w.lost);
    }
    return false;
  }

 private:
  struct Watch_ {
    QPointer<QWidget> widget;
    std::function<void()> lost;
  };
  std::vector<Watch_> watches_;
  QPointer<QCoreApplication> installedOn_;
};

}  // namespace

void WatchWindowLoss(QWidget* widget, std::function<void()> lost) {
  // The X11 window services, which call this, are made for Qt's xcb platform alone.
  if (!qGuiApp) return;
  LossFilter::Instance().Watch(widget, std::move(lost));
}

}  // namespace vcl::platform::x11

#include "vcl/platform/Gui.h"

#include <QApplication>
#include <QGuiApplication>
#include <QWidget>

#include "vcl/platform/Platform.h"

namespace vcl::platform {

std::unique_ptr<TPresenter> TWindowServices::MakePresenter(QWidget&) {
  return nullptr;
}

std::unique_ptr<TSurfacePresenter> TWindowServices::MakeSurfacePresenter(QWidget&) {
  return nullptr;
}

bool TWindowServices::SurfacePresentersSettled() {
  return true;
}

double TWindowServices::DeviceScale(const QWidget& widget) {
  return widget.devicePixelRatioF();
}

void TWindowServices::WatchWindowLoss(QWidget*, std::function<void()>) {}

void TWindowServices::Beep() {
  QApplication::beep();
}

std::string TWindowServices::FrontToken(QWidget&) {
  return {};
}

void TWindowServices::BringToFront(QWidget&, const std::string&) {}

TWindowServices& Windows() {
  // The windows are Qt's: what they run on is Qt's platform, whatever the backend of the screen.
  const std::string qt = qGuiApp ? QGuiApplication::platformName().toStdString() : std::string();
  return ThePlatform().WindowServices(qt);
}

void EndQuietly() {
  qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
}

}  // namespace vcl::platform

namespace vcl {

bool MessageBeep(unsigned) {
  platform::Windows().Beep();
  return true;
}

}  // namespace vcl

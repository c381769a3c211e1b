#include "vcl/platform/Gui.h"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include "vcl/platform/Platform.h"
#include "vcl/platform/Windows.h"
#if QUORVANE_HAVE_X11
#include "vcl/platform/x11/XPresent.h"
#include "vcl/platform/x11/XWindowLoss.h"
#endif
#if QUORVANE_HAVE_WAYLAND
#include "vcl/platform/wayland/QtWayland.h"
#include "vcl/platform/wayland/WaylandPresent.h"
#endif
#if QUORVANE_HAVE_PORTAL
#include "vcl/platform/Backend.h"
#include "vcl/platform/portal/PortalScreen.h"
#endif

namespace vcl::platform {

namespace {
// The windows are Qt's: what they run on is Qt's platform, whatever the backend of the screen.
bool QtOnX11() {
  return QGuiApplication::platformName() == QLatin1String("xcb");
}
}  // namespace

bool PresentersAvailable() {
#if QUORVANE_HAVE_X11
  if (QtOnX11()) return XPresenter::Available();
#endif
  return false;
}

std::unique_ptr<TPresenter> MakePresenter(QWidget& widget) {
#if QUORVANE_HAVE_X11
  if (QtOnX11()) return MakeXPresenter(widget);
#endif
  (void)widget;
  return nullptr;
}

bool SurfacePresentersAvailable() {
#if QUORVANE_HAVE_WAYLAND
  return WaylandPresenter::Available();
#endif
  return false;
}

std::unique_ptr<TSurfacePresenter> MakeSurfacePresenter(QWidget& window) {
#if QUORVANE_HAVE_WAYLAND
  return WaylandPresenter::ForWindow(window);
#endif
  (void)window;
  return nullptr;
}

bool SurfacePresentersSettled() {
#if QUORVANE_HAVE_WAYLAND
  return WaylandPresenter::Settled();
#endif
  return true;
}

double DeviceScale(const QWidget& widget) {
#if QUORVANE_HAVE_WAYLAND
  const QScreen* screen = widget.screen();
  auto* connection = wayland::QtConnection::Get();
  if (screen && connection)
    if (const double scale = connection->ScaleOf(screen->name().toStdString()); scale > 0)
      return scale;
#endif
  return widget.devicePixelRatioF();
}

bool WindowManagerReportsMinimized() {
#if QUORVANE_HAVE_WAYLAND
  if (wayland::QtOnWayland()) return false;
#endif
  return true;
}

std::string FrontToken(QWidget& window) {
#if QUORVANE_HAVE_WAYLAND
  if (auto* connection = wayland::QtConnection::Get())
    return connection->ActivationToken(window.windowHandle());
#endif
  (void)window;
  return {};
}

void BringToFront(QWidget& window, const std::string& token) {
#if QUORVANE_HAVE_WAYLAND
  if (auto* connection = wayland::QtConnection::Get())
    connection->Activate(window.windowHandle(), token);
#endif
  (void)window;
  (void)token;
}

void WatchWindowLoss(QWidget* widget, std::function<void()> lost) {
#if QUORVANE_HAVE_X11
  // It looks at the platform itself, when the window exists: a form may be made before Qt is.
  return vcl::WatchWindowLoss(widget, std::move(lost));
#endif
  (void)widget;
  (void)lost;
}

// The bell of Qt's platform: every kind of beep sounds the same.
void Beep() {
  QApplication::beep();
}

bool WindowsWaitForTheManager() {
  return QGuiApplication::platformName() != QLatin1String("offscreen");
}

bool WindowBuffersHaveAlpha() {
  return !QtOnX11();
}

bool QtHandsTheClipboardOverAtExit() {
  return QtOnX11();
}

void InstallWindowServices() {
  Install();
#if QUORVANE_HAVE_PORTAL
  // Desktops without screencopy (GNOME, KDE) are read through the portal, here in the window
  // program; the command line hands such grabs over to it.
  SetPortalMaker(&MakePortalScreenDevice);
#endif
}

}  // namespace vcl::platform

namespace vcl {

bool MessageBeep(unsigned) {
  platform::Beep();
  return true;
}

}  // namespace vcl

// The screen device over the desktop portal, with Qt D-Bus.
//
// The portal answers a Screenshot call at once with a request object and sends the picture
// later, as the request's Response signal: the device listens on the request's path, which it
// knows in advance from its handle token, before it calls, and waits in a local event loop.
#include "vcl/platform/portal/PortalScreen.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "vcl/core/SysUtils.h"
#include "vcl/platform/Backend.h"

namespace vcl {
namespace portal {

QString RequestPath(const QString& sender, const QString& token) {
  QString name = sender;
  if (name.startsWith(':')) name.remove(0, 1);
  name.replace('.', '_');
  return QString(kPath) + "/request/" + name + "/" + token;
}

QVariantMap ScreenshotOptions(const QString& token) {
  return {{"handle_token", token}, {"interactive", false}, {"modal", false}};
}

TResponse ParseResponse(unsigned response, const QVariantMap& results) {
  switch (response) {
    case 0: {
      const QUrl uri(results.value("uri").toString());
      if (!uri.isLocalFile())
        return {{},
                "The desktop portal answered without a picture file (uri \"" +
                    uri.toString().toStdString() + "\")"};
      return {uri.toLocalFile().toStdString(), {}};
    }
    case 1:
      return {{}, "The desktop portal's screenshot was cancelled"};
    default:
      return {
          {},
          "The desktop portal refused the screenshot (response " + std::to_string(response) + ")"};
  }
}

TRect PrimaryInPicture(const TRect& primary, const TRect& desktop, int width, int height) {
  if (desktop.IsEmpty()) return Rect(0, 0, 0, 0);
  // The picture is the desktop at some scale (device pixels of the screens): the same factor on
  // both axes when the screens share a scale, else each axis its own.
  const double sx = static_cast<double>(width) / desktop.Width();
  const double sy = static_cast<double>(height) / desktop.Height();
  const auto at = [](double v) { return static_cast<int>(std::lround(v)); };
  return Intersect(
      Rect(at((primary.Left - desktop.Left) * sx), at((primary.Top - desktop.Top) * sy),
           at((primary.Right - desktop.Left) * sx), at((primary.Bottom - desktop.Top) * sy)),
      Rect(0, 0, width, height));
}

}  // namespace portal

namespace {

// How long a user may take for the portal's one-time permission dialog.
constexpr int kResponseTimeoutMs = 60000;

// Receives the request's Response signal (a slot: Qt D-Bus connects signals by name).
class ResponseReceiver : public QObject {
  Q_OBJECT
 public:
  bool Arrived = false;
  unsigned Code = 2;
  QVariantMap Results;
 signals:
  void Done();
 public slots:
  void Response(uint code, const QVariantMap& results) {
    Arrived = true;
    Code = code;
    Results = results;
    emit Done();
  }
};

TRect ToRect(const QRect& r) {
  return Rect(r.left(), r.top(), r.left() + r.width(), r.top() + r.height());
}

// The portal needs an event loop and the screens' layout: a Qt Gui application, made here when
// the command line runs without one.
void RequireApplication() {
  if (QCoreApplication::instance()) return;
  platform::ChooseQtPlatform();
  static int argc = 1;
  static char name[] = "quorvane";
  static char* argv[] = {name, nullptr};
  static QGuiApplication* app = new QGuiApplication(argc, argv);
  (void)app;
}

class PortalScreen : public ScreenDevice {
 public:
  // A session bus to reach the portal by; asked without connecting, so that no Qt application
  // is made before the caller makes its own (the selection window needs a QApplication).
  bool Available() override {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
      return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return runtime && QFile::exists(QString::fromLocal8Bit(runtime) + "/bus");
  }
  PixelFormat Format() override { return PixelFormat::Rgb24(); }
  int Width() override { return Available() ? PrimaryDeviceSize().width() : 0; }
  int Height() override { return Available() ? PrimaryDeviceSize().height() : 0; }

  std::shared_ptr<PixelBuffer> Read(const TRect& area) override {
    RequireApplication();
    const QImage desktop = AskPortal();
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) throw Exception(SNoCanvasHandle);
    const TRect primary =
        portal::PrimaryInPicture(ToRect(screen->geometry()), ToRect(screen->virtualGeometry()),
                                 desktop.width(), desktop.height());
    if (area.Right > primary.Width() || area.Bottom > primary.Height())
      throw Exception("The desktop portal's picture has " + std::to_string(primary.Width()) + "x" +
                      std::to_string(primary.Height()) + " pixels of the primary screen, not " +
                      std::to_string(area.Right) + "x" + std::to_string(area.Bottom));
    const QImage part =
        desktop.copy(primary.Left + area.Left, primary.Top + area.Top, area.Width(), area.Height())
            .convertToFormat(QImage::Format_BGR888);
    auto pixels = PixelBuffer::Allocate(area.Width(), area.Height(), Format());
    for (int y = 0; y < area.Height(); ++y)
      std::memcpy(pixels->Row(y), part.constScanLine(y),
                  static_cast<std::size_t>(area.Width()) * 3);
    return pixels;
  }

 private:
  static QSize PrimaryDeviceSize() {
    RequireApplication();
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return {};
    return (QSizeF(screen->geometry().size()) * screen->devicePixelRatio()).toSize();
  }

  QImage AskPortal() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
      throw Exception("The desktop portal cannot be reached: there is no session bus (" +
                      bus.lastError().message().toStdString() + ")");
    const QString token = QString("quorvane%1_%2").arg(getpid()).arg(++requests_);
    const QString expected = portal::RequestPath(bus.baseService(), token);
    ResponseReceiver receiver;
    bus.connect(portal::kService, expected, portal::kRequestInterface, "Response", &receiver,
                SLOT(Response(uint, QVariantMap)));

    QDBusMessage call = QDBusMessage::createMethodCall(portal::kService, portal::kPath,
                                                       portal::kInterface, "Screenshot");
    call << QString() << portal::ScreenshotOptions(token);
    const QDBusMessage reply = bus.call(call, QDBus::Block, 10000);
    if (reply.type() == QDBusMessage::ErrorMessage) throw Exception(CallError(reply));
    // Portals older than handle tokens name another path: listen there too.
    const QString handle = reply.arguments().value(0).value<QDBusObjectPath>().path();
    if (!handle.isEmpty() && handle != expected)
      bus.connect(portal::kService, handle, portal::kRequestInterface, "Response", &receiver,
                  SLOT(Response(uint, QVariantMap)));

    if (!receiver.Arrived) {
      QEventLoop loop;
      QObject::connect(&receiver, &ResponseReceiver::Done, &loop, &QEventLoop::quit);
      QTimer::singleShot(kResponseTimeoutMs, &loop, &QEventLoop::quit);
      loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    if (!receiver.Arrived)
      throw Exception("The desktop portal did not answer within " +
                      std::to_string(kResponseTimeoutMs / 1000) + " seconds");
    const portal::TResponse response = portal::ParseResponse(receiver.Code, receiver.Results);
    if (!response.Error.empty()) throw Exception(response.Error);
    const QString file = QString::fromStdString(response.File);
    QImage picture(file);
    // The picture is ours now; it must not pile up in the user's folder.
    QFile::remove(file);
    if (picture.isNull())
      throw Exception("The desktop portal's picture " + response.File + " cannot be read");
    return picture;
  }

  static std::string CallError(const QDBusMessage& reply) {
    const QString name = reply.errorName();
    if (name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
        name == "org.freedesktop.DBus.Error.NameHasNoOwner")
      return "No desktop portal is running (org.freedesktop.portal.Desktop): install "
             "xdg-desktop-portal and the portal of your desktop";
    if (name == "org.freedesktop.DBus.Error.UnknownMethod" ||
        name == "org.freedesktop.DBus.Error.UnknownInterface" ||
        name == "org.freedesktop.DBus.Error.UnknownObject")
      return "The desktop portal offers no screenshots (org.freedesktop.portal.Screenshot): "
             "install the portal of your desktop (xdg-desktop-portal-gnome, -kde, or -wlr with "
             "-gtk)";
    return "The desktop portal refused the screenshot: " + reply.errorMessage().toStdString();
  }

  int requests_ = 0;
};

}  // namespace

std::unique_ptr<ScreenDevice> MakePortalScreenDevice() {
  return std::make_unique<PortalScreen>();
}

}  // namespace vcl

#include "PortalScreen.moc"

// quorvane-test-desktop: what the GNOME and KDE tests need from a client of their own.
//
//   quorvane-test-desktop show SEED            the test picture full-screen on the primary screen,
//                                              one picture pixel per device pixel; prints "shown
//                                              WxH" once it has painted, then runs until ended
//   quorvane-test-desktop window SEED X Y W H framed|frameless
//                                              the test picture in a window of W x H at (X, Y),
//                                              with the window manager's frame or without; prints
//                                              "shown WxH ID" (its window id) once it has painted
//                                              and has the focus
//   quorvane-test-desktop gnome-shot FILE      GNOME Shell's own picture of the screen (no pointer)
//                                              as PNG, asked under the name of a program GNOME
//                                              Shell allows (org.gnome.Screenshot)
//   quorvane-test-desktop fake-portal MODE DIR a desktop portal of the test's own on the session
//                                              bus: its Screenshot answers as MODE says (noreply,
//                                              silent, cancel, garbage, latin1), with files in DIR
//   quorvane-test-desktop kwin-shot FILE       KWin's own picture of the whole desktop (no pointer)
//                                              as PNG, through org.kde.KWin.ScreenShot2
//   quorvane-test-desktop gnome-pointer MONITOR IN OUT
//                                              a pointer on GNOME: mutter's remote desktop session
//                                              with a screen cast of MONITOR (Meta-0), whose
//                                              stream places the pointer in the monitor's device
//                                              pixels in either layout mode; commands as
//                                              quorvane-test-pointer takes them (move X Y, press,
//                                              release), and shift-press, shift-release,
//                                              key-press CODE, key-release CODE (evdev codes);
//                                              each line written back to OUT once mutter has
//                                              taken it
#include <fcntl.h>
#include <linux/input-event-codes.h>
#include <unistd.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QDBusVirtualObject>
#include <QDebug>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QScreen>
#include <QWidget>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/TestPicture.h"

namespace {

class Picture : public QWidget {
 public:
  explicit Picture(unsigned seed, bool windowed = false) : seed_(seed), windowed_(windowed) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    const qreal ratio = devicePixelRatioF();
    const QSize device = (QSizeF(size()) * ratio).toSize();
    if (image_.size() != device) {
      const std::vector<std::uint32_t> pixels = quorvane::test::MakeTestPicture(
          device.width(), device.height(), quorvane::test::PictureFormat{}, seed_);
      image_ = QImage(device, QImage::Format_RGB32);
      for (int y = 0; y < device.height(); ++y)
        for (int x = 0; x < device.width(); ++x)
          image_.setPixel(x, y,
                          0xFF000000u | pixels[static_cast<std::size_t>(y) * device.width() + x]);
      image_.setDevicePixelRatio(ratio);
    }
    QPainter painter(this);
    painter.drawImage(QPointF(0, 0), image_);
    painted_ = true;
    if (!told_ && isFullScreen() && size() == screen()->size()) {
      told_ = true;
      std::printf("shown %dx%d\n", device.width(), device.height());
      std::fflush(stdout);
    }
    TellWindowed();
  }
  void changeEvent(QEvent* event) override {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::ActivationChange) TellWindowed();
  }

 private:
  void TellWindowed() {
    if (told_ || !windowed_ || !painted_ || !isActiveWindow()) return;
    told_ = true;
    std::printf("shown %dx%d %llu\n", width(), height(), static_cast<unsigned long long>(winId()));
    std::fflush(stdout);
  }
  unsigned seed_;
  bool windowed_ = false, painted_ = false;
  QImage image_;
  bool told_ = false;
};

// org.freedesktop.portal.Screenshot as the tests need it to misbehave.
class FakePortal : public QDBusVirtualObject {
 public:
  FakePortal(std::string mode, std::string dir) : mode_(std::move(mode)), dir_(std::move(dir)) {}
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.member() != "Screenshot") return false;
    if (mode_ == "noreply") {
      message.setDelayedReply(true);
      held_.push_back(message);  // never answered
      return true;
    }
    const QVariantMap options = qdbus_cast<QVariantMap>(message.arguments().value(1));
    QString sender = message.service().mid(1).replace('.', '_');
    const QString handle = "/org/freedesktop/portal/desktop/request/" + sender + "/" +
                           options.value("handle_token").toString();
    connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(handle))));
    if (mode_ == "silent") return true;
    unsigned code = 0;
    QVariantMap results;
    if (mode_ == "cancel") {
      code = 1;
    } else {
      const std::string name = mode_ == "latin1" ? "caf\xE9.png" : "picture.png";
      const std::string path = dir_ + "/" + name;
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (mode_ == "garbage") {
        (void)!::write(fd, "not a picture", 13);
      } else {
        QImage image(1024, 768, QImage::Format_RGB32);
        image.fill(0xFF336699);
        QFile file;
        file.open(fd, QIODevice::WriteOnly);
        image.save(&file, "PNG");
      }
      ::close(fd);
      QString uri = "file://";
      for (unsigned char c : path)
        uri += (c >= 0x80 || c == ' ' || c == '%') ? QString::asprintf("%%%02X", c)
                                                   : QString(QChar(c));
      results["uri"] = uri;
    }
    QDBusMessage response = QDBusMessage::createTargetedSignal(
        message.service(), handle, "org.freedesktop.portal.Request", "Response");
    response << code << results;
    connection.send(response);
    return true;
  }

 private:
  std::string mode_, dir_;
  std::vector<QDBusMessage> held_;
};

int Fail(const std::string& why) {
  std::fprintf(stderr, "quorvane-test-desktop: %s\n", why.c_str());
  return 1;
}

int GnomeShot(const QString& file) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  // GNOME Shell answers its screenshot interface only to a few programs, known by their names.
  if (!bus.registerService("org.gnome.Screenshot")) return Fail("cannot own org.gnome.Screenshot");
  QDBusMessage call =
      QDBusMessage::createMethodCall("org.gnome.Shell.Screenshot", "/org/gnome/Shell/Screenshot",
                                     "org.gnome.Shell.Screenshot", "Screenshot");
  call << false << false << file;
  const QDBusMessage reply = bus.call(call, QDBus::Block, 20000);
  if (reply.type() == QDBusMessage::ErrorMessage) return Fail(reply.errorMessage().toStdString());
  if (!reply.arguments().value(0).toBool()) return Fail("GNOME Shell took no picture");
  return 0;
}

int KwinShot(const QString& file) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail("pipe failed");
  QDBusMessage reply;
  {
    // The message holds a copy of the pipe's writing end: it must be gone before the read, which
    // ends when KWin closes its own.
    QDBusMessage call =
        QDBusMessage::createMethodCall("org.kde.KWin", "/org/kde/KWin/ScreenShot2",
                                       "org.kde.KWin.ScreenShot2", "CaptureWorkspace");
    call << QVariantMap{{"include-cursor", false}, {"native-resolution", true}}
         << QVariant::fromValue(QDBusUnixFileDescriptor(fds[1]));
    close(fds[1]);
    reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 20000);
  }
  if (reply.type() == QDBusMessage::ErrorMessage) return Fail(reply.errorMessage().toStdString());
  QByteArray data;
  char buffer[65536];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0) return Fail("read failed");
    data.append(buffer, n);
  }
  close(fds[0]);
  const QVariantMap results = qdbus_cast<QVariantMap>(reply.arguments().value(0));
  const QImage image(reinterpret_cast<const uchar*>(data.constData()), results["width"].toInt(),
                     results["height"].toInt(), results["stride"].toInt(),
                     static_cast<QImage::Format>(results["format"].toInt()));
  if (image.isNull() || data.size() < results["stride"].toInt() * results["height"].toInt())
    return Fail("KWin's picture is unreadable: " + std::to_string(data.size()) + " bytes, " +
                QDebug::toString(results).toStdString());
  return image.save(file, "PNG") ? 0 : Fail("cannot write " + file.toStdString());
}

// One call on the session bus; the reply's first argument, or a failure that names the method.
QVariant Ask(const QString& service, const QString& path, const QString& interface,
             const QString& method, const QVariantList& args, std::string& error) {
  QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface, method);
  call.setArguments(args);
  const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 20000);
  if (reply.type() == QDBusMessage::ErrorMessage) {
    error = method.toStdString() + ": " + reply.errorMessage().toStdString();
    return {};
  }
  return reply.arguments().value(0);
}

int GnomePointer(const QString& monitor, int in, int out) {
  const QString desktop = "org.gnome.Mutter.RemoteDesktop", cast = "org.gnome.Mutter.ScreenCast";
  std::string error;
  const QString session =
      qvariant_cast<QDBusObjectPath>(
          Ask(desktop, "/org/gnome/Mutter/RemoteDesktop", desktop, "CreateSession", {}, error))
          .path();
  if (session.isEmpty()) return Fail(error);
  const QString id =
      qvariant_cast<QDBusVariant>(Ask(desktop, session, "org.freedesktop.DBus.Properties", "Get",
                                      {desktop + ".Session", "SessionId"}, error))
          .variant()
          .toString();
  if (id.isEmpty()) return Fail(error);
  // Absolute positions are given in a screen cast stream's pixels: one of the monitor, joined to
  // the remote desktop session.
  const QString castSession = qvariant_cast<QDBusObjectPath>(
                                  Ask(cast, "/org/gnome/Mutter/ScreenCast", cast, "CreateSession",
                                      {QVariantMap{{"remote-desktop-session-id", id}}}, error))
                                  .path();
  if (castSession.isEmpty()) return Fail(error);
  const QString stream =
      qvariant_cast<QDBusObjectPath>(Ask(cast, castSession, cast + ".Session", "RecordMonitor",
                                         {monitor, QVariantMap{{"cursor-mode", 0u}}}, error))
          .path();
  if (stream.isEmpty()) return Fail(error);
  Ask(desktop, session, desktop + ".Session", "Start", {}, error);
  if (!error.empty()) return Fail(error);
  // The session lasts as long as this connection: until the end of the commands.
  FILE* commands = fdopen(in, "r");
  char line[256];
  while (commands && std::fgets(line, sizeof line, commands)) {
    std::istringstream words(line);
    std::string what;
    words >> what;
    if (what == "move") {
      double x = 0, y = 0;
      words >> x >> y;
      Ask(desktop, session, desktop + ".Session", "NotifyPointerMotionAbsolute", {stream, x, y},
          error);
    } else if (what == "press" || what == "release") {
      Ask(desktop, session, desktop + ".Session", "NotifyPointerButton",
          {static_cast<int>(BTN_LEFT), what == "press"}, error);
    } else if (what == "shift-press" || what == "shift-release") {
      Ask(desktop, session, desktop + ".Session", "NotifyKeyboardKeycode",
          {static_cast<unsigned>(KEY_LEFTSHIFT), what == "shift-press"}, error);
    } else if (what == "key-press" || what == "key-release") {
      unsigned code = 0;
      words >> code;
      Ask(desktop, session, desktop + ".Session", "NotifyKeyboardKeycode",
          {code, what == "key-press"}, error);
    } else {
      error = "unknown command " + what;
    }
    if (!error.empty()) return Fail(error);
    // A method mutter has answered has been handled: the event is in its input queue.
    if (::write(out, line, std::strlen(line)) < 0) return Fail("cannot answer");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "show" && argc == 3) {
    QApplication app(argc, argv);
    Picture picture(static_cast<unsigned>(std::stoul(argv[2])));
    picture.showFullScreen();
    return app.exec();
  }
  if (mode == "window" && argc == 8) {
    QApplication app(argc, argv);
    Picture picture(static_cast<unsigned>(std::stoul(argv[2])), true);
    if (std::string(argv[7]) == "frameless") picture.setWindowFlag(Qt::FramelessWindowHint);
    picture.setGeometry(std::stoi(argv[3]), std::stoi(argv[4]), std::stoi(argv[5]),
                        std::stoi(argv[6]));
    picture.show();
    picture.activateWindow();
    return app.exec();
  }
  if (mode == "gnome-shot" && argc == 3) {
    QCoreApplication app(argc, argv);
    return GnomeShot(QString::fromLocal8Bit(argv[2]));
  }
  if (mode == "fake-portal" && argc == 4) {
    QCoreApplication app(argc, argv);
    QDBusConnection bus = QDBusConnection::sessionBus();
    FakePortal portal(argv[2], argv[3]);
    if (!bus.registerVirtualObject("/org/freedesktop/portal/desktop", &portal) ||
        !bus.registerService("org.freedesktop.portal.Desktop"))
      return Fail("cannot own org.freedesktop.portal.Desktop");
    return app.exec();
  }
  if (mode == "gnome-pointer" && argc == 5) {
    QCoreApplication app(argc, argv);
    return GnomePointer(QString::fromLocal8Bit(argv[2]), std::stoi(argv[3]), std::stoi(argv[4]));
  }
  if (mode == "kwin-shot" && argc == 3) {
    QCoreApplication app(argc, argv);
    return KwinShot(QString::fromLocal8Bit(argv[2]));
  }
  return Fail(
      "usage: show SEED | gnome-shot FILE | gnome-pointer MONITOR IN OUT | kwin-shot FILE | "
      "fake-portal MODE DIR");
}

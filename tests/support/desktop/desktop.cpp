// quorvane-test-desktop: what the GNOME and KDE tests need from a client of their own.
//
//   quorvane-test-desktop show SEED            the test picture full-screen on the primary screen,
//                                              one picture pixel per device pixel; prints "shown
//                                              WxH" once it has painted, then runs until ended
//   quorvane-test-desktop gnome-shot FILE      GNOME Shell's own picture of the screen (no pointer)
//                                              as PNG, asked under the name of a program GNOME
//                                              Shell allows (org.gnome.Screenshot)
//   quorvane-test-desktop kwin-shot FILE       KWin's own picture of the whole desktop (no pointer)
//                                              as PNG, through org.kde.KWin.ScreenShot2
#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QDebug>
#include <QImage>
#include <QPainter>
#include <QScreen>
#include <QWidget>
#include <cstdio>
#include <string>

#include "tests/support/TestPicture.h"

namespace {

class Picture : public QWidget {
 public:
  explicit Picture(unsigned seed) : seed_(seed) {}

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
          image_.setPixel(x, y, 0xFF000000u | pixels[static_cast<std::size_t>(y) * device.width() + x]);
      image_.setDevicePixelRatio(ratio);
    }
    QPainter painter(this);
    painter.drawImage(QPointF(0, 0), image_);
    if (!told_ && isFullScreen() && size() == screen()->size()) {
      told_ = true;
      std::printf("shown %dx%d\n", device.width(), device.height());
      std::fflush(stdout);
    }
  }

 private:
  unsigned seed_;
  QImage image_;
  bool told_ = false;
};

int Fail(const std::string& why) {
  std::fprintf(stderr, "quorvane-test-desktop: %s\n", why.c_str());
  return 1;
}

int GnomeShot(const QString& file) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  // GNOME Shell answers its screenshot interface only to a few programs, known by their names.
  if (!bus.registerService("org.gnome.Screenshot")) return Fail("cannot own org.gnome.Screenshot");
  QDBusMessage call = QDBusMessage::createMethodCall(
      "org.gnome.Shell.Screenshot", "/org/gnome/Shell/Screenshot", "org.gnome.Shell.Screenshot",
      "Screenshot");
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
    QDBusMessage call = QDBusMessage::createMethodCall(
        "org.kde.KWin", "/org/kde/KWin/ScreenShot2", "org.kde.KWin.ScreenShot2", "CaptureWorkspace");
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

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "show" && argc == 3) {
    QApplication app(argc, argv);
    Picture picture(static_cast<unsigned>(std::stoul(argv[2])));
    picture.showFullScreen();
    return app.exec();
  }
  if (mode == "gnome-shot" && argc == 3) {
    QCoreApplication app(argc, argv);
    return GnomeShot(QString::fromLocal8Bit(argv[2]));
  }
  if (mode == "kwin-shot" && argc == 3) {
    QCoreApplication app(argc, argv);
    return KwinShot(QString::fromLocal8Bit(argv[2]));
  }
  return Fail("usage: show SEED | gnome-shot FILE | kwin-shot FILE");
}

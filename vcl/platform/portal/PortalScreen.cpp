// The screen device over the desktop's D-Bus interfaces, with Qt D-Bus.
//
// The portal answers a Screenshot call at once with a request object and sends the picture
// later, as the request's Response signal: the device listens on the request's path, which it
// knows in advance from its handle token, before it calls, and waits in a local event loop.
#include "vcl/platform/portal/PortalScreen.h"

#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusServiceWatcher>
#include <QDBusUnixFileDescriptor>
#include <QEventLoop>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QMap>
#include <QStandardPaths>
#include <QTimer>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>

#include "vcl/core/SysUtils.h"
#include "vcl/platform/wayland/WaylandScreen.h"

namespace vcl::platform::portal {

QString RequestPath(const QString& sender, const QString& token) {
  QString name = sender;
  if (name.startsWith(':')) name.remove(0, 1);
  name.replace('.', '_');
  return QString(kPath) + "/request/" + name + "/" + token;
}

QVariantMap ScreenshotOptions(const QString& token) {
  return {{"handle_token", token}, {"interactive", false}, {"modal", false}};
}

QVariantMap WindowScreenshotOptions(const QString& token) {
  QVariantMap options = ScreenshotOptions(token);
  options["interactive"] = true;
  return options;
}

std::string NoPointerMessage(const std::string& desktop) {
  // XDG_CURRENT_DESKTOP may list several, most specific first ("ubuntu:GNOME").
  const std::string name = desktop.substr(0, desktop.find(':'));
  return "The pointer cannot be had on " + (name.empty() ? std::string("this desktop") : name) +
         ": its desktop portal gives screenshots without it; with --window, its dialog offers "
         "to draw it in";
}

const char* const SRefused =
    "The desktop refused screenshots for this program. Its answer is kept in the desktop's "
    "permission store, table \"screenshot\"; to be asked again, remove it (flatpak "
    "permission-remove screenshot screenshot) and choose Allow when the desktop asks";

std::string NoAnswerMessage() {
  return "The desktop did not answer within " + std::to_string(kPermissionWait.count()) +
         " seconds: the permission to take screenshots was not given. Grab again and choose "
         "Allow in the desktop's dialog \"Allow Applications to Take Screenshots?\" when it "
         "shows";
}

std::string LocalPathOfUri(const std::string& uri) {
  constexpr std::string_view kScheme = "file://";
  if (uri.size() < kScheme.size() ||
      !std::equal(kScheme.begin(), kScheme.end(), uri.begin(),
                  [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); }))
    return {};
  const std::size_t slash = uri.find('/', kScheme.size());
  if (slash == std::string::npos) return {};
  const std::string host = uri.substr(kScheme.size(), slash - kScheme.size());
  if (!host.empty() && host != "localhost") return {};
  std::string path;
  for (std::size_t i = slash; i < uri.size(); ++i) {
    const char c = uri[i];
    if (c == '?' || c == '#') return {};
    if (c != '%') {
      path += c;
      continue;
    }
    const auto hex = [](char h) {
      if (h >= '0' && h <= '9') return h - '0';
      if (h >= 'a' && h <= 'f') return h - 'a' + 10;
      if (h >= 'A' && h <= 'F') return h - 'A' + 10;
      return -1;
    };
    const int hi = i + 2 < uri.size() ? hex(uri[i + 1]) : -1;
    const int lo = i + 2 < uri.size() ? hex(uri[i + 2]) : -1;
    if (hi < 0 || lo < 0) return {};
    const char byte = static_cast<char>(hi * 16 + lo);
    if (byte == '\0') return {};
    path += byte;
    i += 2;
  }
  return path;
}

TResponse ParseResponse(unsigned response, const QVariantMap& results) {
  switch (response) {
    case 0: {
      const QString uri = results.value("uri").toString();
      const std::string path = LocalPathOfUri(uri.toStdString());
      if (path.empty())
        return {{},
                "The desktop portal answered without a picture file (uri \"" + uri.toStdString() +
                    "\")"};
      return {path, {}};
    }
    case 1:
      return {{}, "The screenshot was cancelled", true};
    case 2:
      return {{}, SRefused};
    default:
      return {
          {},
          "The desktop portal refused the screenshot (response " + std::to_string(response) + ")"};
  }
}

namespace {

// A picture of the whole desktop covers the layout's bounding box at one density: the two axes
// must agree, up to the rounding of a fractional layout.
struct TDesktopDensity {
  TRect All;
  double Density = 0;  // 0: the picture does not fit the layout
};

TDesktopDensity DesktopDensity(const std::vector<TOutput>& layout, int width, int height) {
  TDesktopDensity d;
  if (layout.empty()) return d;
  d.All = layout.front().Logical;
  for (const TOutput& o : layout)
    d.All = Rect(std::min(d.All.Left, o.Logical.Left), std::min(d.All.Top, o.Logical.Top),
                 std::max(d.All.Right, o.Logical.Right), std::max(d.All.Bottom, o.Logical.Bottom));
  if (d.All.IsEmpty() || width <= 0 || height <= 0) return d;
  const double density = static_cast<double>(width) / d.All.Width();
  if (std::abs(d.All.Height() * density - height) <= std::max(1.0, density)) d.Density = density;
  return d;
}

// Device pixels per unit of the layout: the scale where the layout is logical, 1 where it is in
// device pixels (mutter's physical layout mode).
double OwnDensity(const TOutput& o) {
  return o.Logical.Width() > 0 ? static_cast<double>(o.DeviceWidth) / o.Logical.Width() : 0;
}

}  // namespace

TPictureMap MapPrimary(const std::vector<TOutput>& layout, int width, int height) {
  const auto primary =
      std::find_if(layout.begin(), layout.end(), [](const TOutput& o) { return o.Primary; });
  if (primary == layout.end() || width <= 0 || height <= 0)
    return {{}, 1, "The desktop reports no primary screen"};
  return MapOutput(layout, *primary, width, height);
}

TPictureMap MapOutput(const std::vector<TOutput>& layout, const TOutput& output, int width,
                      int height) {
  const TDesktopDensity desktop = DesktopDensity(layout, width, height);
  const TRect& all = desktop.All;
  const auto size = [](int w, int h) { return std::to_string(w) + "x" + std::to_string(h); };
  const std::string unmapped =
      "The desktop portal's picture (" + size(width, height) +
      " pixels) does not fit the desktop's layout (" + size(all.Width(), all.Height()) + ", " +
      (output.Primary ? std::string("the primary screen") : "the output " + output.Name) + " " +
      size(output.DeviceWidth, output.DeviceHeight) + " pixels at " +
      std::to_string(output.Logical.Left) + "," + std::to_string(output.Logical.Top) + ")";
  if (desktop.Density <= 0) return {{}, 1, unmapped};
  const double density = desktop.Density;
  const auto at = [&](int v) { return static_cast<int>(std::lround(v * density)); };
  const int left = at(output.Logical.Left - all.Left), top = at(output.Logical.Top - all.Top);
  const int w = at(output.Logical.Width()), h = at(output.Logical.Height());
  const auto near = [](int a, int b, int slack) { return std::abs(a - b) <= slack; };
  for (int step = 1; step <= 4; ++step) {
    const int dw = output.DeviceWidth * step, dh = output.DeviceHeight * step;
    if (!near(w, dw, step) || !near(h, dh, step)) continue;
    // A rounded edge may stand one pixel past the picture: the screen ends where the picture does.
    const int x = std::min(left, width - dw), y = std::min(top, height - dh);
    if (x < 0 || y < 0 || !near(x, left, step) || !near(y, top, step)) break;
    return {Rect(x, y, x + dw, y + dh), step, {}};
  }
  return {{}, 1, unmapped};
}

TDesktopCut CutDesktop(const std::vector<TOutput>& layout, const TRect& area, int width,
                       int height) {
  TDesktopCut cut;
  std::vector<const TOutput*> covered;
  for (const TOutput& o : layout)
    if (!Intersect(o.Logical, area).IsEmpty()) covered.push_back(&o);
  if (covered.empty()) {
    cut.Error = "No output shows the area of the desktop asked for";
    return cut;
  }
  const double first = OwnDensity(*covered.front());
  const bool oneDensity = std::all_of(covered.begin(), covered.end(), [&](const TOutput* o) {
    return std::abs(OwnDensity(*o) - first) < 1e-3;
  });
  const auto round = [](double v) { return static_cast<int>(std::lround(v)); };
  if (oneDensity) {
    // Each output's own device pixels, found in the picture wherever and however large it is.
    cut.Width = round(area.Width() * first);
    cut.Height = round(area.Height() * first);
    for (const TOutput* o : covered) {
      const TPictureMap map = MapOutput(layout, *o, width, height);
      if (!map.Error.empty()) {
        cut.Error = map.Error;
        return cut;
      }
      const TRect part = Intersect(o->Logical, area);
      const auto device = [&](int v, int origin, int most) {
        return std::clamp(round((v - origin) * first), 0, most);
      };
      const int x0 = device(part.Left, o->Logical.Left, o->DeviceWidth);
      const int x1 = device(part.Right, o->Logical.Left, o->DeviceWidth);
      const int y0 = device(part.Top, o->Logical.Top, o->DeviceHeight);
      const int y1 = device(part.Bottom, o->Logical.Top, o->DeviceHeight);
      TPicturePart p;
      p.Output = o->Name;
      p.Step = map.Step;
      p.ToX = std::clamp(round((part.Left - area.Left) * first), 0, cut.Width);
      p.ToY = std::clamp(round((part.Top - area.Top) * first), 0, cut.Height);
      const int w = std::min(x1 - x0, cut.Width - p.ToX), h = std::min(y1 - y0, cut.Height - p.ToY);
      if (w <= 0 || h <= 0) continue;
      p.From = Rect(map.Area.Left + x0 * map.Step, map.Area.Top + y0 * map.Step,
                    map.Area.Left + (x0 + w) * map.Step, map.Area.Top + (y0 + h) * map.Step);
      cut.Parts.push_back(p);
    }
    return cut;
  }
  // Outputs of different densities: the picture's own, in which the desktop drew each of them.
  const TDesktopDensity desktop = DesktopDensity(layout, width, height);
  if (desktop.Density <= 0) {
    cut.Error = MapOutput(layout, *covered.front(), width, height).Error;
    return cut;
  }
  const auto inPicture = [&](const TRect& r) {
    const auto x = [&](int v) {
      return std::clamp(round((v - desktop.All.Left) * desktop.Density), 0, width);
    };
    const auto y = [&](int v) {
      return std::clamp(round((v - desktop.All.Top) * desktop.Density), 0, height);
    };
    return Rect(x(r.Left), y(r.Top), x(r.Right), y(r.Bottom));
  };
  const TRect whole = inPicture(area);
  cut.Width = whole.Width();
  cut.Height = whole.Height();
  for (const TOutput* o : covered) {
    const TRect from = inPicture(Intersect(o->Logical, area));
    if (from.IsEmpty()) continue;
    cut.Parts.push_back({from, from.Left - whole.Left, from.Top - whole.Top, 1, o->Name});
  }
  return cut;
}

std::vector<TOutput> MutterLayout(const std::vector<TMutterMonitor>& monitors,
                                  unsigned layoutMode) {
  std::vector<TOutput> layout;
  for (const TMutterMonitor& m : monitors) {
    TOutput out;
    out.Name = m.Connector;
    out.Primary = m.Primary;
    out.Transform = static_cast<int>(m.Transform);
    const bool turned = (m.Transform & 1) != 0;
    out.DeviceWidth = turned ? m.ModeHeight : m.ModeWidth;
    out.DeviceHeight = turned ? m.ModeWidth : m.ModeHeight;
    // In the logical layout a monitor takes its size divided by its scale; in the physical one
    // its device pixels.
    const double scale = layoutMode == 1 && m.Scale > 0 ? m.Scale : 1.0;
    out.Logical = Rect(m.X, m.Y, m.X + static_cast<int>(std::lround(out.DeviceWidth / scale)),
                       m.Y + static_cast<int>(std::lround(out.DeviceHeight / scale)));
    layout.push_back(out);
  }
  return layout;
}

std::vector<TOutputInfo> MutterOutputs(const std::vector<TMutterMonitor>& monitors,
                                       unsigned layoutMode) {
  const std::vector<TOutput> layout = MutterLayout(monitors, layoutMode);
  std::vector<TOutputInfo> outputs;
  for (std::size_t i = 0; i < layout.size(); ++i) {
    const TOutput& o = layout[i];
    outputs.push_back({o.Name, o.Logical, o.DeviceWidth, o.DeviceHeight, monitors[i].Scale,
                       static_cast<int>(monitors[i].Transform), o.Primary});
  }
  return outputs;
}

TRect WindowOnTheDesktop(const TRect& frame, const TRect& place, const TRect& desktop,
                         double scale) {
  const TRect visible = Intersect(place, desktop);
  if (visible.IsEmpty()) return {};
  const auto at = [scale](std::int64_t v) { return static_cast<int>(std::lround(v * scale)); };
  const int left = frame.Left + at(static_cast<std::int64_t>(visible.Left) - place.Left);
  const int top = frame.Top + at(static_cast<std::int64_t>(visible.Top) - place.Top);
  return Intersect(Rect(left, top, left + at(visible.Width()), top + at(visible.Height())), frame);
}

namespace {

constexpr const char* kMutterService = "org.gnome.Mutter.DisplayConfig";
constexpr const char* kKWinService = "org.kde.KWin";
constexpr const char* kKWinScreenShotPath = "/org/kde/KWin/ScreenShot2";
constexpr const char* kKWinScreenShot = "org.kde.KWin.ScreenShot2";
constexpr const char* kGnomeShellScreenshot = "org.gnome.Shell.Screenshot";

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

// D-Bus and an event loop need a Qt application: a core one, made here when the command line
// runs without one (no window system connection of Qt's own).
void RequireApplication() {
  if (QCoreApplication::instance()) return;
  static int argc = 1;
  static char name[] = "quorvane";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app = new QCoreApplication(argc, argv);
  (void)app;
}

bool HasOwner(QDBusConnection& bus, const char* name) {
  QDBusConnectionInterface* names = bus.interface();
  return names && names->isServiceRegistered(QString::fromLatin1(name)).value();
}

std::string Size(int w, int h) {
  return std::to_string(w) + "x" + std::to_string(h);
}

// The picture file the portal wrote, removed however reading it ends: it is ours now and must
// not pile up in the user's folder.
class PictureFile {
 public:
  explicit PictureFile(std::string path) : path_(std::move(path)) {}
  ~PictureFile() { ::unlink(path_.c_str()); }
  PictureFile(const PictureFile&) = delete;
  PictureFile& operator=(const PictureFile&) = delete;

  // Decoded, with Qt's allocation limit raised to what a picture of this size needs (a large
  // desktop passes its default of 128 MiB).
  QImage Read() const {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
      ::close(fd);
      return {};
    }
    // The decoder's own complaints ("libpng error: ...") would stand beside the program's one
    // line that says the picture cannot be read: a file that is no PNG is not decoded at all.
    struct Quiet {
      QtMessageHandler previous =
          qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
      ~Quiet() { qInstallMessageHandler(previous); }
    } quiet;
    QImageReader reader(&file, "png");
    if (!reader.canRead()) return {};
    const QSize size = reader.size();
    if (!size.isValid() || size.width() > 65535 || size.height() > 65535) return {};
    const qint64 mebibytes = (qint64{size.width()} * size.height() * 8 >> 20) + 1;
    const int previous = QImageReader::allocationLimit();
    QImageReader::setAllocationLimit(static_cast<int>(std::max<qint64>(previous, mebibytes)));
    const QImage image = reader.read();
    QImageReader::setAllocationLimit(previous);
    return image;
  }

 private:
  std::string path_;
};

class PortalScreen : public ScreenDevice {
 public:
  // A session bus to reach the desktop by; asked without connecting, so that no Qt application
  // is made before the caller makes its own (the selection window needs a QApplication).
  bool Available() override {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
      return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return runtime && QFile::exists(QString::fromLocal8Bit(runtime) + "/bus");
  }
  PixelFormat Format() override { return PixelFormat::Rgb24(); }
  // One layout answers a grab's pair of questions; the next pair asks again.
  int Width() override { return Available() ? PairedPrimary(widthTaken_).DeviceWidth : 0; }
  int Height() override { return Available() ? PairedPrimary(heightTaken_).DeviceHeight : 0; }

  std::shared_ptr<PixelBuffer> Read(const TRect& area) override {
    RequireApplication();
    const std::vector<portal::TOutput> layout = Layout();
    const portal::TOutput& primary = PrimaryOf(layout);
    if (area.Right > primary.DeviceWidth || area.Bottom > primary.DeviceHeight)
      throw Exception("The screen changed its size during the grab (it is now " +
                      Size(primary.DeviceWidth, primary.DeviceHeight) + ")");
    QImage screen;
    portal::TPictureMap map;
    if (!(screen = AskKWin(primary)).isNull()) {
      map.Area = Rect(0, 0, screen.width(), screen.height());
    } else {
      screen = AskPortal(false);
      map = portal::MapPrimary(layout, screen.width(), screen.height());
      if (!map.Error.empty()) throw Exception(map.Error);
    }
    if (map.Area.Width() != primary.DeviceWidth * map.Step ||
        map.Area.Height() != primary.DeviceHeight * map.Step)
      throw Exception("The desktop's picture has " + Size(map.Area.Width(), map.Area.Height()) +
                      " pixels of the primary screen, not " +
                      Size(primary.DeviceWidth, primary.DeviceHeight));
    const QImage rgb = screen.convertToFormat(QImage::Format_BGR888);
    if (map.Step > 1 && !Repeated(rgb, map))
      throw Exception("The desktop portal's picture shows the primary screen enlarged " +
                      std::to_string(map.Step) +
                      " times and smoothed: its own pixels cannot be had from it; give the "
                      "screens one scale");
    auto pixels = PixelBuffer::Allocate(area.Width(), area.Height(), Format());
    readOutput_ = primary.Name;
    const int step = map.Step;
    for (int y = 0; y < area.Height(); ++y) {
      const std::uint8_t* row = rgb.constScanLine(map.Area.Top + (area.Top + y) * step) +
                                static_cast<std::size_t>(map.Area.Left) * 3;
      std::uint8_t* out = pixels->Row(y);
      if (step == 1) {
        std::memcpy(out, row + static_cast<std::size_t>(area.Left) * 3,
                    static_cast<std::size_t>(area.Width()) * 3);
        continue;
      }
      for (int x = 0; x < area.Width(); ++x)
        std::memcpy(out + static_cast<std::size_t>(x) * 3,
                    row + static_cast<std::size_t>(area.Left + x) * step * 3, 3);
    }
    return pixels;
  }

  // Mutter's connector names are its wl_outputs' names.
  std::string ReadOutput() override { return readOutput_; }

  std::vector<TOutputInfo> Outputs() override { return ReadLayout().Outputs; }

  // KWin's pictures where KWin allows this program, else the portal's; both from one reading of
  // the layout (elsewhere than on GNOME each reading is a connection to the compositor).
  std::shared_ptr<PixelBuffer> ReadDesktop(const TRect& area, bool pointer) override {
    const TDesktopLayout desktop = ReadLayout();
    if (auto pixels = KWinDesktop(desktop.Outputs, area, pointer)) return pixels;
    return PortalDesktop(desktop.Layout, area, pointer);
  }

  std::shared_ptr<PixelBuffer> ReadFocusedWindow(bool pointer) override {
    if (auto pixels = KWinWindow(pointer)) return pixels;
    return PortalWindow(pointer);
  }

 private:
  // The portal's part of a desktop grab beyond the primary screen: the area cut out of its
  // picture of the whole desktop, each output at its device pixels where the outputs the area
  // covers have one density, else at the picture's (the highest, in which the desktop drew every
  // output).
  std::shared_ptr<PixelBuffer> PortalDesktop(const std::vector<portal::TOutput>& layout,
                                             const TRect& area, bool pointer) {
    RefusePointer(pointer);
    const QImage screen = AskPortal(false);
    const portal::TDesktopCut cut =
        portal::CutDesktop(layout, area, screen.width(), screen.height());
    if (!cut.Error.empty()) throw Exception(cut.Error);
    const QImage rgb = screen.convertToFormat(QImage::Format_BGR888);
    auto pixels = PixelBuffer::Allocate(cut.Width, cut.Height, Format());
    // Black where no output is.
    std::memset(pixels->Data(), 0, static_cast<std::size_t>(pixels->Stride()) * cut.Height);
    for (const portal::TPicturePart& part : cut.Parts) {
      const int step = part.Step;
      if (step > 1 && !Repeated(rgb, {part.From, step, {}}))
        throw Exception("The desktop portal's picture shows the output " + part.Output +
                        " enlarged " + std::to_string(step) +
                        " times and smoothed: its own pixels cannot be had from it; grab it with "
                        "--all, or give the screens one scale");
      const int w = part.From.Width() / step, h = part.From.Height() / step;
      for (int y = 0; y < h; ++y) {
        const std::uint8_t* row = rgb.constScanLine(part.From.Top + y * step) +
                                  static_cast<std::size_t>(part.From.Left) * 3;
        std::uint8_t* out = pixels->Row(part.ToY + y) + static_cast<std::size_t>(part.ToX) * 3;
        for (int x = 0; x < w; ++x)
          std::memcpy(out + static_cast<std::size_t>(x) * 3,
                      row + static_cast<std::size_t>(x) * step * 3, 3);
      }
    }
    return pixels;
  }

  // The portal tells no window's place: the user picks the window in the desktop's own dialog,
  // and its picture is the grab as the desktop made it.
  std::shared_ptr<PixelBuffer> PortalWindow(bool pointer) {
    RefusePointer(pointer);
    return PixelsOf(AskPortal(true));
  }

  // The portal's screenshots without a dialog have no pointer, and the program does not draw one
  // of its own where it cannot know the desktop's.
  static void RefusePointer(bool pointer) {
    if (!pointer) return;
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    throw Exception(portal::NoPointerMessage(desktop ? desktop : ""));
  }

  // KWin's part: each output it covers at its own device pixels (or the whole workspace in one
  // picture where this KWin draws it), put together as the Wayland device puts its outputs
  // together. Null where KWin does not allow this program.
  std::shared_ptr<PixelBuffer> KWinDesktop(const std::vector<TOutputInfo>& outputs,
                                           const TRect& area, bool pointer) {
    const QVariantMap options{{"include-cursor", pointer}, {"native-resolution", true}};
    const double scale = wayland::DesktopScale(outputs, area);
    std::vector<std::pair<std::shared_ptr<PixelBuffer>, TRect>> parts;
    // Outputs of one scale side by side are the workspace at that scale: one call for several.
    const auto covered = std::count_if(outputs.begin(), outputs.end(), [&](const TOutputInfo& o) {
      return !Intersect(o.Layout, area).IsEmpty();
    });
    const bool oneScale = std::all_of(outputs.begin(), outputs.end(), [&](const TOutputInfo& o) {
      return o.Scale == outputs.front().Scale;
    });
    if (covered > 1 && oneScale && KWinOffers("CaptureWorkspace")) {
      const QImage workspace = AskKWin("CaptureWorkspace", {}, options);
      if (workspace.isNull()) return nullptr;
      const TRect desktop = LayoutBounds(outputs);
      const auto at = [scale](int v) { return static_cast<int>(std::lround(v * scale)); };
      if (workspace.width() == at(desktop.Width()) && workspace.height() == at(desktop.Height()))
        return wayland::ComposeDesktop({{PixelsOf(workspace), desktop}}, area, scale);
    }
    for (const TOutputInfo& o : outputs) {
      if (Intersect(o.Layout, area).IsEmpty()) continue;
      const QImage image = AskKWin("CaptureScreen", {QString::fromStdString(o.Name)}, options);
      if (image.isNull()) return nullptr;
      parts.emplace_back(PixelsOf(image), o.Layout);
    }
    if (parts.empty()) throw Exception("No output shows the area of the desktop asked for");
    return wayland::ComposeDesktop(parts, area, scale);
  }

  // KWin's picture of the active window with the frame it draws, as far as the window is on
  // the desktop. Null where KWin does not allow this program.
  std::shared_ptr<PixelBuffer> KWinWindow(bool pointer) {
    QVariantMap told;
    const QImage picture = AskKWin(
        "CaptureActiveWindow", {},
        {{"include-cursor", pointer}, {"include-decoration", true}, {"native-resolution", true}},
        &told);
    if (picture.isNull()) return nullptr;
    // KWin 5.27 draws the window's shadow around it, and no option leaves it out: the window is
    // the box of the picture's opaque pixels, the shadow and a client's own translucent margins
    // around it.
    const QRect frame = OpaqueBox(picture);
    if (frame.isEmpty()) throw Exception("KWin's picture of the focused window shows no window");
    QRect shown = frame;
    // KWin draws the whole window, also where it is off the desktop: that part is cut away.
    if (const std::optional<TRect> place = KWinWindowPlace(told.value("windowId").toString())) {
      const TRect part = portal::WindowOnTheDesktop(
          Rect(frame.left(), frame.top(), frame.right() + 1, frame.bottom() + 1), *place,
          LayoutBounds(Outputs()), told.value("scale", 1.0).toDouble());
      if (part.IsEmpty()) throw Exception("The focused window is wholly off the desktop");
      shown = QRect(part.Left, part.Top, part.Width(), part.Height());
    }
    return PixelsOf(picture.copy(shown));
  }

  // The smallest box that holds every opaque pixel; the whole picture where it has no alpha.
  static QRect OpaqueBox(const QImage& picture) {
    if (!picture.hasAlphaChannel()) return picture.rect();
    const QImage argb = picture.convertToFormat(QImage::Format_ARGB32);
    int left = argb.width(), right = -1, top = argb.height(), bottom = -1;
    for (int y = 0; y < argb.height(); ++y) {
      const auto* row = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
      for (int x = 0; x < argb.width(); ++x) {
        if (qAlpha(row[x]) != 255) continue;
        left = std::min(left, x);
        right = std::max(right, x);
        top = std::min(top, y);
        bottom = std::max(bottom, y);
      }
    }
    return right < 0 ? QRect() : QRect(QPoint(left, top), QPoint(right, bottom));
  }

  // The frame's place in the layout of the window KWin knows by `id` (getWindowInfo); none where
  // this KWin does not say.
  std::optional<TRect> KWinWindowPlace(const QString& id) {
    if (id.isEmpty()) return std::nullopt;
    QDBusConnection bus = Bus();
    QDBusMessage call =
        QDBusMessage::createMethodCall(kKWinService, "/KWin", kKWinService, "getWindowInfo");
    call << id;
    const QDBusMessage reply = bus.call(call, QDBus::Block, 10000);
    if (reply.type() == QDBusMessage::ErrorMessage) return std::nullopt;
    const QVariantMap info = qdbus_cast<QVariantMap>(reply.arguments().value(0));
    if (!info.contains("x") || !info.contains("width")) return std::nullopt;
    const auto at = [&](const char* key) {
      return static_cast<int>(std::lround(info.value(key).toDouble()));
    };
    const int x = at("x"), y = at("y");
    return Rect(x, y, x + at("width"), y + at("height"));
  }

  std::shared_ptr<PixelBuffer> PixelsOf(const QImage& image) const {
    const QImage rgb = image.convertToFormat(QImage::Format_BGR888);
    auto pixels = PixelBuffer::Allocate(rgb.width(), rgb.height(), PixelFormat::Rgb24());
    for (int y = 0; y < rgb.height(); ++y)
      std::memcpy(pixels->Row(y), rgb.constScanLine(y), static_cast<std::size_t>(rgb.width()) * 3);
    return pixels;
  }

  // Whether every Step × Step block of the mapped area is one colour: a screen enlarged by
  // repeating its pixels, whose own pixels are then exactly every Step-th one.
  static bool Repeated(const QImage& rgb, const portal::TPictureMap& map) {
    const int step = map.Step;
    for (int y = 0; y < map.Area.Height(); ++y) {
      const std::uint8_t* row =
          rgb.constScanLine(map.Area.Top + y) + static_cast<std::size_t>(map.Area.Left) * 3;
      const std::uint8_t* first = rgb.constScanLine(map.Area.Top + y / step * step) +
                                  static_cast<std::size_t>(map.Area.Left) * 3;
      for (int x = 0; x < map.Area.Width(); ++x)
        if (std::memcmp(row + static_cast<std::size_t>(x) * 3,
                        first + static_cast<std::size_t>(x / step * step) * 3, 3) != 0)
          return false;
    }
    return true;
  }

  static QDBusConnection Bus() {
    RequireApplication();
    QDBusConnection bus = QDBusConnection::sessionBus();
    // The bus's thread goes on reading while the process ends, and a message it takes after
    // Qt's types are gone is complained of on standard error, after the command's one line: the
    // process says nothing more once it is ending. (Registered after the bus is made, so that
    // it runs before the bus is taken down.)
    static const bool quietAtExit = [] {
      return std::atexit([] {
               qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
             }) == 0;
    }();
    (void)quietAtExit;
    if (!bus.isConnected())
      throw Exception("The desktop portal cannot be reached: there is no session bus (" +
                      bus.lastError().message().toStdString() + ")");
    return bus;
  }

  static const portal::TOutput& PrimaryOf(const std::vector<portal::TOutput>& layout) {
    for (const portal::TOutput& o : layout)
      if (o.Primary) return o;
    throw Exception("The desktop reports no primary screen");
  }

  const portal::TOutput& PairedPrimary(bool& taken) {
    if (!paired_ || taken) {
      paired_ = PrimaryOf(Layout());
      widthTaken_ = heightTaken_ = false;
    }
    taken = true;
    return *paired_;
  }

  // GNOME says where its monitors are and which one has the top bar; elsewhere the Wayland
  // outputs say it.
  std::vector<portal::TOutput> Layout() { return ReadLayout().Layout; }

  // The layout, and the outputs as the command line lists them: GNOME's own names and scales (its
  // physical layout mode lays a monitor of scale 2 out in its device pixels); elsewhere the
  // Wayland outputs'.
  struct TDesktopLayout {
    std::vector<portal::TOutput> Layout;
    std::vector<TOutputInfo> Outputs;
  };
  TDesktopLayout ReadLayout() {
    QDBusConnection bus = Bus();
    if (HasOwner(bus, kMutterService)) {
      const MutterState state = ReadMutter(bus);
      return {portal::MutterLayout(state.Monitors, state.LayoutMode),
              portal::MutterOutputs(state.Monitors, state.LayoutMode)};
    }
    std::string error;
    std::vector<portal::TOutput> layout = wayland::QueryOutputLayout(error);
    if (layout.empty()) throw Exception("The screen's layout cannot be had: " + error);
    std::vector<TOutputInfo> outputs = wayland::OutputInfos(layout);
    return {std::move(layout), std::move(outputs)};
  }

  struct MutterState {
    std::vector<portal::TMutterMonitor> Monitors;
    unsigned LayoutMode = 1;
  };
  static MutterState ReadMutter(QDBusConnection& bus) {
    const QDBusMessage reply =
        bus.call(QDBusMessage::createMethodCall(kMutterService, "/org/gnome/Mutter/DisplayConfig",
                                                kMutterService, "GetCurrentState"),
                 QDBus::Block, 10000);
    const QList<QVariant> args = reply.arguments();
    if (reply.type() == QDBusMessage::ErrorMessage || args.size() < 4)
      throw Exception("GNOME's display configuration cannot be read: " +
                      reply.errorMessage().toStdString());
    // The current mode of each monitor, by connector.
    std::map<QString, QSize> modes;
    {
      const QDBusArgument monitors = args[1].value<QDBusArgument>();
      monitors.beginArray();
      while (!monitors.atEnd()) {
        monitors.beginStructure();
        QString connector, vendor, product, serial;
        monitors.beginStructure();
        monitors >> connector >> vendor >> product >> serial;
        monitors.endStructure();
        monitors.beginArray();
        while (!monitors.atEnd()) {
          QString id;
          int w = 0, h = 0;
          double refresh = 0, preferred = 0;
          QList<double> scales;
          QVariantMap properties;
          monitors.beginStructure();
          monitors >> id >> w >> h >> refresh >> preferred >> scales >> properties;
          monitors.endStructure();
          if (properties.value("is-current").toBool()) modes[connector] = QSize(w, h);
        }
        monitors.endArray();
        QVariantMap properties;
        monitors >> properties;
        monitors.endStructure();
      }
      monitors.endArray();
    }
    std::vector<portal::TMutterMonitor> logical;
    const QDBusArgument list = args[2].value<QDBusArgument>();
    list.beginArray();
    while (!list.atEnd()) {
      portal::TMutterMonitor m;
      list.beginStructure();
      list >> m.X >> m.Y >> m.Scale >> m.Transform >> m.Primary;
      list.beginArray();
      while (!list.atEnd()) {
        QString connector, vendor, product, serial;
        list.beginStructure();
        list >> connector >> vendor >> product >> serial;
        list.endStructure();
        if (m.Connector.empty()) m.Connector = connector.toStdString();
      }
      list.endArray();
      QVariantMap properties;
      list >> properties;
      list.endStructure();
      const QSize mode = modes[QString::fromStdString(m.Connector)];
      m.ModeWidth = mode.width();
      m.ModeHeight = mode.height();
      if (m.ModeWidth > 0) logical.push_back(m);
    }
    list.endArray();
    QVariantMap properties;
    args[3].value<QDBusArgument>() >> properties;
    return {logical, properties.value("layout-mode", 1u).toUInt()};
  }

  // KWin's own picture of the primary output, without the pointer; null where KWin is not there
  // or does not allow this program (the portal is asked then).
  QImage AskKWin(const portal::TOutput& primary) {
    if (primary.Name.empty()) return {};
    return AskKWin("CaptureScreen", {QString::fromStdString(primary.Name)},
                   {{"include-cursor", false}, {"native-resolution", true}});
  }

  // A call of KWin's screenshot interface whose picture comes through a pipe: `leading` are the
  // arguments before the options. Null where KWin is not there or does not allow this program
  // (then for the rest of the process); any other refusal of KWin's is an error.
  QImage AskKWin(const char* method, const QList<QVariant>& leading, const QVariantMap& options,
                 QVariantMap* told = nullptr) {
    if (kwinRefused_) return {};
    QDBusConnection bus = Bus();
    if (!HasOwner(bus, kKWinService)) return {};
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return {};
    QDBusMessage reply;
    {
      // The message holds a copy of the pipe's writing end: gone before the read, so that a KWin
      // that writes less ends the read instead of leaving it waiting.
      QDBusMessage call = QDBusMessage::createMethodCall(kKWinService, kKWinScreenShotPath,
                                                         kKWinScreenShot, method);
      for (const QVariant& argument : leading) call << argument;
      call << options << QVariant::fromValue(QDBusUnixFileDescriptor(fds[1]));
      ::close(fds[1]);
      reply = bus.call(call, QDBus::Block, 10000);
    }
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fds[0]};
    if (reply.type() == QDBusMessage::ErrorMessage) {
      if (reply.errorName().endsWith(".InvalidWindow")) throw Exception("No window has the focus");
      if (!KWinNotAllowed(reply.errorName()))
        throw Exception("KWin refused the screenshot (" + std::string(method) +
                        "): " + reply.errorMessage().toStdString());
      kwinRefused_ = true;
      return {};
    }
    const QVariantMap results = qdbus_cast<QVariantMap>(reply.arguments().value(0));
    if (told) *told = results;
    const int width = results.value("width").toInt(), height = results.value("height").toInt();
    const int stride = results.value("stride").toInt();
    const auto format = static_cast<QImage::Format>(results.value("format").toInt());
    if (results.value("type").toString() != "raw" || width <= 0 || height <= 0 || stride < width ||
        format <= QImage::Format_Invalid || format >= QImage::NImageFormats)
      throw Exception("KWin answered the screenshot with a picture this program cannot read");
    QByteArray data(static_cast<qsizetype>(stride) * height, Qt::Uninitialized);
    qsizetype got = 0;
    while (got < data.size()) {
      const ssize_t n =
          ::read(fds[0], data.data() + got, static_cast<std::size_t>(data.size() - got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += n;
    }
    if (got < data.size()) throw Exception("KWin's picture of the screen ended early");
    QImage image(reinterpret_cast<const uchar*>(data.constData()), width, height, stride, format);
    return image.copy();
  }

  // Whether KWin's screenshot interface has `method` (an older KWin lacks some).
  bool KWinOffers(const char* method) {
    if (!kwinMethods_) {
      QDBusConnection bus = Bus();
      const QDBusMessage reply = bus.call(
          QDBusMessage::createMethodCall(kKWinService, kKWinScreenShotPath,
                                         "org.freedesktop.DBus.Introspectable", "Introspect"),
          QDBus::Block, 10000);
      kwinMethods_ = reply.arguments().value(0).toString();
    }
    return kwinMethods_->contains(QString("<method name=\"%1\"").arg(method));
  }

  // KWin refuses a program that its desktop file does not name; an older KWin has no such
  // interface. Either way the portal is the way left.
  static bool KWinNotAllowed(const QString& error) {
    return error.endsWith(".NoAuthorized") || error.startsWith("org.freedesktop.DBus.Error.");
  }

  // `interactive`: the desktop's own dialog, in which the user takes the time they need (it asks
  // no permission first).
  QImage AskPortal(bool interactive) {
    QDBusConnection bus = Bus();
    // The portals' screenshot backends read the screen through GNOME Shell, KWin or the
    // compositor's screencopy; with none of them (weston) the portal takes the request and never
    // answers it.
    if (!HasOwner(bus, kGnomeShellScreenshot) && !HasOwner(bus, kKWinService))
      if (const std::string problem = wayland::WaylandScreencopyProblem(); !problem.empty())
        throw Exception(problem +
                        ", and the desktop portal cannot read it either: its screenshots need "
                        "GNOME Shell, KWin or that protocol");
    const QString token = QString("quorvane%1_%2").arg(getpid()).arg(++requests_);
    const QString expected = portal::RequestPath(bus.baseService(), token);
    ResponseReceiver receiver;
    bus.connect(portal::kService, expected, portal::kRequestInterface, "Response", &receiver,
                SLOT(Response(uint, QVariantMap)));

    QDBusMessage call = QDBusMessage::createMethodCall(portal::kService, portal::kPath,
                                                       portal::kInterface, "Screenshot");
    call << QString()
         << (interactive ? portal::WindowScreenshotOptions(token)
                         : portal::ScreenshotOptions(token));
    const QDBusMessage reply = bus.call(call, QDBus::Block, 10000);
    if (reply.type() == QDBusMessage::ErrorMessage) throw Exception(CallError(reply));
    // Portals older than handle tokens name another path: listen there too.
    QString handle = reply.arguments().value(0).value<QDBusObjectPath>().path();
    if (!handle.isEmpty() && handle != expected)
      bus.connect(portal::kService, handle, portal::kRequestInterface, "Response", &receiver,
                  SLOT(Response(uint, QVariantMap)));
    if (handle.isEmpty()) handle = expected;

    if (!receiver.Arrived && interactive) {
      // No bound on the user's time; a portal that ends meanwhile never answers.
      QEventLoop loop;
      QObject::connect(&receiver, &ResponseReceiver::Done, &loop, &QEventLoop::quit);
      QDBusServiceWatcher gone(portal::kService, bus, QDBusServiceWatcher::WatchForUnregistration);
      QObject::connect(&gone, &QDBusServiceWatcher::serviceUnregistered, &loop, &QEventLoop::quit);
      loop.exec(QEventLoop::ExcludeUserInputEvents);
      if (!receiver.Arrived) throw Exception("The desktop portal ended without an answer");
    }
    if (!receiver.Arrived) {
      QEventLoop loop;
      QObject::connect(&receiver, &ResponseReceiver::Done, &loop, &QEventLoop::quit);
      // The first grab on GNOME waits for its permission dialog: say so, once, rather than hang
      // without a word.
      QTimer::singleShot(std::chrono::milliseconds(portal::kWaitingLineAfter), &loop, [&bus] {
        // A permission the user gave before brings no dialog: then the portal is only slow.
        if (ScreenshotsAllowed(bus)) return;
        std::fprintf(stderr,
                     "quorvane: waiting for the desktop's permission to take screenshots "
                     "(answer its dialog)...\n");
      });
      QTimer::singleShot(std::chrono::milliseconds(portal::kPermissionWait), &loop,
                         &QEventLoop::quit);
      loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    if (!receiver.Arrived) {
      // Newer portals take their dialog away; GNOME 43's leaves it on the screen.
      bus.call(QDBusMessage::createMethodCall(portal::kService, handle, portal::kRequestInterface,
                                              "Close"),
               QDBus::Block, 2000);
      throw Exception(portal::NoAnswerMessage());
    }
    const portal::TResponse response = portal::ParseResponse(receiver.Code, receiver.Results);
    if (response.Cancelled) {
      if (const std::string why = interactive ? "" : KdeFailure(); !why.empty())
        throw Exception(why);
      throw EAbort(response.Error);
    }
    if (!response.Error.empty()) throw Exception(response.Error);
    const PictureFile file(response.File);
    const QImage picture = file.Read();
    if (picture.isNull())
      throw Exception("The desktop portal's picture " + response.File + " cannot be read");
    return picture;
  }

  // Whether the portals' permission store holds the user's "yes" for screenshots of programs
  // outside a sandbox (the entry GNOME's portal keeps once its dialog was answered so).
  static bool ScreenshotsAllowed(QDBusConnection& bus) {
    QDBusMessage lookup = QDBusMessage::createMethodCall(
        "org.freedesktop.impl.portal.PermissionStore", "/org/freedesktop/impl/portal/PermissionStore",
        "org.freedesktop.impl.portal.PermissionStore", "Lookup");
    lookup << QString("screenshot") << QString("screenshot");
    const QDBusMessage reply = bus.call(lookup, QDBus::Block, 1000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
    const QDBusArgument table = reply.arguments().value(0).value<QDBusArgument>();
    QMap<QString, QStringList> permissions;
    table >> permissions;
    return permissions.value(QString()).contains("yes");
  }

  // KDE's portal shows no dialog for a screenshot without one, and answers "cancelled" when it
  // fails: when it cannot save its picture into the user's pictures folder, or KWin did not give
  // it one. That is no cancel of the user's.
  static std::string KdeFailure() {
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    if (!desktop || !std::strstr(desktop, "KDE")) return {};
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    const QByteArray path = QFile::encodeName(folder);
    if (folder.isEmpty() || ::access(path.constData(), W_OK | X_OK) != 0)
      return "KDE's desktop portal cannot save its picture into " + path.toStdString() +
             " (it says \"cancelled\" then): create that folder, or let this user write there";
    return "KDE's desktop portal took no picture (it says \"cancelled\" when KWin gives it none "
           "or it cannot save one)";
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
    if (name == "org.freedesktop.DBus.Error.NoReply" ||
        name == "org.freedesktop.DBus.Error.Timeout" ||
        name == "org.freedesktop.DBus.Error.TimedOut")
      return "The desktop portal did not reply";
    return "The desktop portal refused the screenshot: " + reply.errorMessage().toStdString();
  }

  int requests_ = 0;
  bool kwinRefused_ = false;
  std::optional<QString> kwinMethods_;
  std::optional<portal::TOutput> paired_;
  std::string readOutput_;
  bool widthTaken_ = false, heightTaken_ = false;
};

}  // namespace

std::unique_ptr<ScreenDevice> MakePortalScreenDevice() {
  return std::make_unique<PortalScreen>();
}

}  // namespace vcl::platform::portal

#include "PortalScreen.moc"

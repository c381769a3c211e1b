// Grabs on GNOME's own compositor, headless (gnome-shell --headless, xdg-desktop-portal-gnome),
// through the desktop portal, at the monitor scales GNOME users run; the selection window there,
// driven by mutter's remote desktop pointer and seen in GNOME Shell's own pictures.
#include <gtest/gtest.h>

#include <linux/input-event-codes.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <QImage>
#include <algorithm>
#include <chrono>
#include <optional>

#include "tests/support/DesktopSession.h"
#include "tests/support/SwayDisplay.h"
#include "tests/support/bmp_readers.h"
#include "vcl/core/RegionMarking.h"

namespace quorvane::test {
namespace {

using Clock = std::chrono::steady_clock;

#define SKIP_WITHOUT_GNOME() \
  if (const std::string missing = GnomeDisplay::Missing(); !missing.empty()) GTEST_SKIP() << missing

// One gnome-shell for the scales it can change to at run time; the picture is shown again after
// each change, since a client draws for the scale it started at.
TEST(Gnome, FullGrabIsTheScreenAtScales1And2) {
  SKIP_WITHOUT_GNOME();
  GnomeDisplay gnome;
  for (double scale : {1.0, 2.0}) {
    SCOPED_TRACE("scale " + std::to_string(scale));
    gnome.SetScale(scale);
    gnome.ShowPicture(static_cast<unsigned>(scale * 10));
    const std::string file = gnome.File("full.png");
    const CommandResult r = gnome.Run(Command({"--full", file}));
    ASSERT_EQ(r.ExitCode, 0) << r.Errors;
    EXPECT_EQ(r.Errors, "");
    EXPECT_EQ(DifferingPixels(QImage(QString::fromStdString(file)), gnome.Reference()), 0);
    // The portal's own file is gone.
    for (const std::string& name : FilesIn(gnome.Home(""))) EXPECT_EQ(name[0], '.') << name;
  }
}

// mutter's fractional scaling lays monitors out in logical pixels; its portal's picture stays in
// device pixels. A client draws at scale 2 there and mutter shrinks it: GNOME Shell's own picture
// is the reference.
TEST(Gnome, FullGrabIsTheScreenAtTheFractionalScale1_5) {
  SKIP_WITHOUT_GNOME();
  GnomeDisplay gnome({.Fractional = true});
  gnome.SetScale(1.5);
  gnome.ShowPicture(15, false);
  const std::string file = gnome.File("full.png");
  const CommandResult r = gnome.Run(Command({"--full", file}));
  ASSERT_EQ(r.ExitCode, 0) << r.Errors;
  const QImage grab(QString::fromStdString(file));
  EXPECT_EQ(grab.size(), QSize(1920, 1080));
  EXPECT_EQ(DifferingPixels(grab, gnome.Reference()), 0);
}

// The primary monitor is the one with GNOME's top bar, whichever Wayland announced first.
TEST(Gnome, FullGrabIsThePrimaryMonitorOfGnomesOwnLayout) {
  SKIP_WITHOUT_GNOME();
  GnomeDisplay gnome({.Width = 1280, .Height = 720, .MoreMonitors = {"1024x768"}});
  gnome.SetLayout({{0, 0}, {1280, 0}}, 1);
  gnome.ShowPicture(4, false);
  const std::string file = gnome.File("full.png");
  // The primary shows the top bar, whose clock may turn a minute while the test looks: the
  // grab is the shell's picture from before it or from after it.
  const QImage before = gnome.Reference().copy(1280, 0, 1024, 768);
  const CommandResult r = gnome.Run(Command({"--full", file}));
  ASSERT_EQ(r.ExitCode, 0) << r.Errors;
  const QImage after = gnome.Reference().copy(1280, 0, 1024, 768);
  const QImage grab(QString::fromStdString(file));
  EXPECT_EQ(grab.size(), QSize(1024, 768));
  const int differing = DifferingPixels(grab, before);
  if (differing != 0) {
    EXPECT_EQ(DifferingPixels(grab, after), 0) << differing << " before";
  }
}

// mutter offers no data-control: the server sets the selection as a window does, with the
// keyboard focus of a window of its own, mapped for that moment. wl-paste, which takes a focus of
// its own on GNOME, reads it back; another client's selection ends the server.
TEST(Gnome, TheClipboardIsSetWithTheFocusOfAWindowOfItsOwn) {
  SKIP_WITHOUT_GNOME();
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // the servers come to this process
  GnomeDisplay gnome({.Width = 1280, .Height = 720});
  // Headless mutter's seat has a keyboard once the remote desktop adds its virtual one.
  const std::unique_ptr<VirtualPointer> keyboard = gnome.Pointer();
  keyboard->Shift();
  gnome.ShowPicture(5);
  const std::string file = gnome.File("grab.png");
  const auto serve = [&] {
    const CommandResult r = gnome.Run(Command({"--full", "--clipboard", file}));
    EXPECT_EQ(r.ExitCode, 0) << r.Errors;
    EXPECT_EQ(r.Errors, "");
    const std::vector<pid_t> servers = OrphansRunning(QUORVANE_WINDOW_PROGRAM);
    EXPECT_EQ(servers.size(), 1u);
    return servers.empty() ? -1 : servers.front();
  };
  const auto paste = [&](const char* type, const std::string& to) {
    return gnome.Run({"sh", "-c", "exec wl-paste --no-newline -t \"$0\" > \"$1\"", type, to}).Ok();
  };
  const pid_t first = serve();
  ASSERT_GT(first, 0);
  const CommandResult types = gnome.Run({"wl-paste", "--list-types"});
  // GNOME lists the types in an order of its own.
  EXPECT_TRUE(types.Output == "image/png\nimage/bmp\n" || types.Output == "image/bmp\nimage/png\n")
      << types.Output << types.Errors;
  const std::string pastedPng = gnome.File("pasted.png"), pastedBmp = gnome.File("pasted.bmp");
  ASSERT_TRUE(paste("image/png", pastedPng));
  EXPECT_TRUE(ReadBinaryFile(pastedPng) == ReadBinaryFile(file));
  ASSERT_TRUE(paste("image/bmp", pastedBmp));
  const RgbImage fromBmp = ReadBmp(BmpReader::Pillow, pastedBmp);
  EXPECT_EQ(fromBmp.Width, 1280);
  EXPECT_TRUE(fromBmp.Pixels == ReadPng(BmpReader::Pillow, file).Pixels) << fromBmp.Error;

  // A second one takes the selection over, and another client's selection ends the last one.
  const pid_t second = serve();
  EXPECT_TRUE(WaitFor([&] { return ProcessEnded(first); }, std::chrono::seconds(10)));
  ASSERT_TRUE(paste("image/png", pastedPng));
  EXPECT_TRUE(ReadBinaryFile(pastedPng) == ReadBinaryFile(file));
  ASSERT_TRUE(gnome.Run({"sh", "-c", "echo text | wl-copy >/dev/null 2>&1"}).Ok());
  EXPECT_TRUE(WaitFor([&] { return ProcessEnded(second); }, std::chrono::seconds(10)));
}

// Where the window cannot have the focus the command is refused, with the line a compositor
// without any such clipboard gets, and no server is left behind: a seat without a keyboard
// (headless mutter's, until the remote desktop adds one) is refused before the grab; GNOME's
// overview, open from the start and holding the keyboard, keeps the focus from the window until
// the server gives up.
TEST(Gnome, TheClipboardIsRefusedWithoutTheFocus) {
  SKIP_WITHOUT_GNOME();
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  GnomeDisplay gnome({.Width = 1280, .Height = 720});
  const std::string file = gnome.File("refused.png");
  const auto refused = [&] {
    const CommandResult r = gnome.Run(Command({"--full", "--clipboard", file}));
    EXPECT_EQ(r.ExitCode, 2);
    EXPECT_EQ(r.Errors,
              "quorvane: the Wayland compositor (gnome-test-0) offers no clipboard to programs "
              "without a window (data-control)\n");
    EXPECT_TRUE(WaitFor([] { return OrphansRunning(QUORVANE_WINDOW_PROGRAM).empty(); },
                        std::chrono::seconds(10)));
  };
  {
    SCOPED_TRACE("no keyboard");
    refused();
    EXPECT_NE(::access(file.c_str(), F_OK), 0) << "refused before the grab";
  }
  SCOPED_TRACE("the overview open");
  const std::unique_ptr<VirtualPointer> keyboard = gnome.Pointer();
  keyboard->Shift();
  refused();
}

// The first grab asks "Allow Applications to Take Screenshots?". Nobody answers here: GNOME's
// portal gives up after its own 25 s without answering the request, and so does the program,
// with one line while it waits and one that says what to do.
TEST(GnomePermission, NoAnswerIsTheWaitingLineAndAnEndWithinThePortalsTime) {
  SKIP_WITHOUT_GNOME();
  GnomeDisplay gnome({.Permission = false});
  const std::string file = gnome.File("none.png");
  const Clock::time_point start = Clock::now();
  const CommandResult r = gnome.Run(Command({"--full", file}));
  const auto waited = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start);
  EXPECT_EQ(r.ExitCode, 2);
  EXPECT_EQ(r.Errors,
            "quorvane: waiting for the desktop's permission to take screenshots (answer its "
            "dialog)...\nquorvane: The desktop did not answer within 25 seconds: the permission "
            "to take screenshots was not given. Grab again and choose Allow in the desktop's "
            "dialog \"Allow Applications to Take Screenshots?\" when it shows.\n");
  // The portal's own limit and the program's start; not the minute it waited before.
  EXPECT_LT(waited.count(), 40);
  EXPECT_NE(::access(file.c_str(), F_OK), 0);
}

TEST(GnomePermission, ARefusalSaysWhereTheAnswerIsKeptAndAStoredYesAsksNothing) {
  SKIP_WITHOUT_GNOME();
  GnomeDisplay gnome({.Permission = false});
  gnome.StorePermission("no");
  const std::string file = gnome.File("refused.png");
  CommandResult r = gnome.Run(Command({"--full", file}));
  EXPECT_EQ(r.ExitCode, 2);
  EXPECT_EQ(r.Errors,
            "quorvane: The desktop refused screenshots for this program. Its answer is kept in "
            "the desktop's permission store, table \"screenshot\"; to be asked again, remove it "
            "(flatpak permission-remove screenshot screenshot) and choose Allow when the desktop "
            "asks.\n");
  // Allowed beforehand: the picture at once, no dialog and no waiting line.
  gnome.StorePermission("yes");
  r = gnome.Run(Command({"--full", file}));
  EXPECT_EQ(r.ExitCode, 0) << r.Errors;
  EXPECT_EQ(r.Errors, "");
}

// The selection window of `quorvane --select` on GNOME (QUORVANE_SELECT=window; the region
// command's own window is the same), which leaves the decorations to the program: maximized
// below the top bar, with Qt's own caption bar and borders. The frozen picture
// must start at the client area's corner, inside them, one picture pixel per device pixel.
struct GnomeSelectionCase {
  double scale;
  bool fractional;  // mutter's logical layout (scale-monitor-framebuffer); else its physical one
};

std::string Name(const GnomeSelectionCase& c) {
  const int percent = static_cast<int>(c.scale * 100);
  return "Scale" + std::to_string(percent) + (c.fractional ? "LogicalLayout" : "PhysicalLayout");
}

// Where a block of `frozen` appears in `shot`, moved by up to kMostOffset pixels right and down:
// the frozen picture's corner as the screen shows it. The block lies in the test picture's random
// part, which looks like no other part of itself (its ramps repeat down their bands).
constexpr int kProbeSize = 48, kMostOffset = 300;

bool SameBlock(const QImage& shot, int sx, int sy, const QImage& frozen, int fx, int fy, int w,
               int h) {
  if (sx < 0 || sy < 0 || sx + w > shot.width() || sy + h > shot.height() || fx < 0 || fy < 0 ||
      fx + w > frozen.width() || fy + h > frozen.height())
    return false;
  for (int y = 0; y < h; ++y) {
    const auto* a = reinterpret_cast<const QRgb*>(shot.constScanLine(sy + y)) + sx;
    const auto* b = reinterpret_cast<const QRgb*>(frozen.constScanLine(fy + y)) + fx;
    for (int x = 0; x < w; ++x)
      if ((a[x] & 0xFFFFFF) != (b[x] & 0xFFFFFF)) return false;
  }
  return true;
}

std::optional<QPoint> FrozenCorner(const QImage& shot, const QImage& frozen) {
  const int px = frozen.width() / 8, py = frozen.height() * 3 / 4;
  for (int dy = 0; dy <= kMostOffset; ++dy)
    for (int dx = 0; dx <= kMostOffset; ++dx)
      if (SameBlock(shot, px + dx, py + dy, frozen, px, py, kProbeSize, kProbeSize))
        return QPoint(dx, dy);
  return std::nullopt;
}

// Whether column `x` and row `y` of the screen are inverted where the shot shows the frozen
// picture from `corner` (looked at in a row and a column away from the crossing), or, with
// `inverted` false, as the picture has them.
bool Crosses(const QImage& shot, const QImage& frozen, QPoint corner, int x, int y, bool inverted) {
  const auto at = [&](int sx, int sy) {
    const QRgb seen = shot.pixel(sx, sy) & 0xFFFFFF;
    const QRgb picture = frozen.pixel(sx - corner.x(), sy - corner.y()) & 0xFFFFFF;
    return seen == (inverted ? picture ^ 0xFFFFFFu : picture);
  };
  const int row = y + (y < shot.height() / 2 ? 100 : -100);
  const int column = x + (x < shot.width() / 2 ? 100 : -100);
  return at(x, row) && at(column, y);
}

// A GNOME session at the case's scale showing the test picture, the pointer parked on the top bar
// (no crosshair before the first move), and the picture the selection window is to freeze.
class GnomeAtScale {
 public:
  explicit GnomeAtScale(const GnomeSelectionCase& c)
      : gnome({.Fractional = c.fractional}), percent_(static_cast<int>(c.scale * 100)) {
    // mutter 43 gives a window that is the first to map after the first change of scale a
    // quarter of the monitor (measured: 960 x 540 full-screen at 2): one is mapped before.
    gnome.ShowPicture(29, !c.fractional);
    if (c.scale != 1) gnome.SetScale(c.scale);
    gnome.ShowPicture(30, !c.fractional);
    pointer = gnome.Pointer();
    pointer->Move(Device(960), Device(4));
    frozen = gnome.Reference();
  }
  int Device(int logical) const { return logical * percent_ / 100; }
  std::string Log() const { return ReadTextFile(gnome.File("program.log")); }

  // Waits until the maximized selection window shows the frozen picture, pixel for pixel, from a
  // corner inside its borders to their inner edges; that corner on the screen.
  QPoint SelectionShown(const std::string& what) {
    QPoint corner;
    const auto shown = [&] {
      shot_ = gnome.Reference();
      const std::optional<QPoint> found = FrozenCorner(shot_, frozen);
      if (!found || found->x() <= 0) return false;
      corner = *found;
      // The borders are as wide left, right and below.
      const int w = shot_.width() - 2 * corner.x(), h = shot_.height() - corner.y() - corner.x();
      return SameBlock(shot_, corner.x(), corner.y(), frozen, 0, 0, w, h);
    };
    if (!WaitFor(shown, std::chrono::seconds(30), std::chrono::milliseconds(50))) {
      const std::string kept = gnome.File("../quorvane-gnome-selection-" + what + ".png");
      shot_.save(QString::fromStdString(kept));
      ADD_FAILURE() << "no frozen picture in the client area (the shell's last picture: " << kept
                    << "); " << Log();
    }
    return corner;
  }

  // The two presses of a selection at screen points `a` and `b`: at `a` once the crosshair is
  // drawn under the pointer, at `b` once the band's left and top edges run through `a` and the
  // crosshair is gone.
  void Mark(QPoint corner, QPoint a, QPoint b) {
    const auto seen = [&](int sx, int sy, bool inverted) {
      const QRgb picture = frozen.pixel(sx - corner.x(), sy - corner.y()) & 0xFFFFFF;
      return (shot_.pixel(sx, sy) & 0xFFFFFF) == (inverted ? picture ^ 0xFFFFFFu : picture);
    };
    pointer->Move(a.x(), a.y());
    EXPECT_TRUE(WaitFor([&] {
      shot_ = gnome.Reference();
      return Crosses(shot_, frozen, corner, a.x(), a.y(), true);
    })) << "no crosshair under the pointer; "
        << Log();
    pointer->Click();
    pointer->Move(b.x(), b.y());
    EXPECT_TRUE(WaitFor([&] {
      shot_ = gnome.Reference();
      return seen(a.x(), (a.y() + b.y()) / 2, true) && seen((a.x() + b.x()) / 2, a.y(), true) &&
             seen(a.x(), b.y() + 50, false) && seen(b.x() + 50, a.y(), false);
    })) << "no band; "
        << Log();
    pointer->Click();
  }

  GnomeDisplay gnome;
  std::unique_ptr<VirtualPointer> pointer;
  QImage frozen;

 private:
  int percent_;
  QImage shot_;
};

class SelectionOnGnome : public ::testing::TestWithParam<GnomeSelectionCase> {};

// The shell's own picture of the window shows the frozen picture from the client area's corner,
// pixel for pixel, to the window's inner edges; the crosshair and the band are under the pointer;
// two presses where the test sees picture pixels give the block seen between them, in device
// pixels (676 x 448 at scale 2 for points 338 x 224 logical pixels apart).
TEST_P(SelectionOnGnome, ThePictureStartsBelowTheCaptionAndPressesMarkWhatIsSeen) {
  SKIP_WITHOUT_GNOME();
  const GnomeSelectionCase c = GetParam();
  GnomeAtScale desktop(c);
  const std::string file = desktop.gnome.File("region.bmp");
  std::unique_ptr<ChildProcess> program = desktop.gnome.Start(
      {"env", "QUORVANE_SELECT=window", QUORVANE_BINARY, "--select", file}, "program.log");
  const QPoint corner = desktop.SelectionShown(Name(c));
  if (HasFailure()) return;
  // Inside Qt's border and below its caption bar, which lie below GNOME's top bar.
  EXPECT_GT(corner.y(), desktop.Device(32) + corner.x());
  EXPECT_LT(corner.y(), desktop.Device(100));

  // As in the report that found it: screen points (123, 109) and (461, 333), logical pixels.
  const QPoint a(desktop.Device(123), desktop.Device(109)),
      b(desktop.Device(461), desktop.Device(333));
  desktop.Mark(corner, a, b);
  ASSERT_TRUE(program->Wait(std::chrono::seconds(20))) << desktop.Log();
  ASSERT_EQ(program->ExitCode(), 0) << desktop.Log();

  const RgbImage region = ReadBmp(BmpReader::Pillow, file);
  ASSERT_TRUE(region.Error.empty()) << region.Error;
  ASSERT_EQ(region.Width, b.x() - a.x());
  ASSERT_EQ(region.Height, b.y() - a.y());
  long differing = 0;
  for (int y = 0; y < region.Height; ++y)
    for (int x = 0; x < region.Width; ++x)
      differing +=
          region.At(x, y) !=
          (desktop.frozen.pixel(a.x() - corner.x() + x, a.y() - corner.y() + y) & 0xFFFFFF);
  EXPECT_EQ(differing, 0) << "of the block seen at (" << a.x() << ", " << a.y() << ")";
}

INSTANTIATE_TEST_SUITE_P(Cases, SelectionOnGnome,
                         ::testing::Values(GnomeSelectionCase{1, false},
                                           GnomeSelectionCase{2, false},
                                           GnomeSelectionCase{2, true},
                                           GnomeSelectionCase{1.25, true},
                                           GnomeSelectionCase{1.5, true}),
                         [](const auto& info) { return Name(info.param); });

// `quorvane --select` itself marks on an overlay of its own on GNOME: a full-screen window of
// the shell's, the portal's picture on it one picture pixel per device pixel from the monitor's
// corner, over the top bar.
class OverlayOnGnome : public ::testing::TestWithParam<GnomeSelectionCase> {};

// Whether `shot` is the overlay over `frozen` with the pointer at `at`: the crosshair's row and
// column inverted (their crossing twice, so as it was), every other pixel as frozen but in the
// loupe's box (the marking's own tests look into it): nothing of the shell's lies over it.
bool ShowsOverlay(const QImage& shot, const QImage& frozen, QPoint at) {
  if (shot.size() != frozen.size()) return false;
  const std::optional<vcl::TRect> loupe =
      vcl::PlaceLoupe({at.x(), at.y()}, shot.width(), shot.height());
  for (int y = 0; y < shot.height(); ++y) {
    const auto* seen = reinterpret_cast<const QRgb*>(shot.constScanLine(y));
    const auto* picture = reinterpret_cast<const QRgb*>(frozen.constScanLine(y));
    for (int x = 0; x < shot.width(); ++x) {
      if (loupe && x >= loupe->Left && x < loupe->Right && y >= loupe->Top && y < loupe->Bottom)
        continue;
      const QRgb inverted = (x == at.x()) != (y == at.y()) ? 0xFFFFFF : 0;
      if (((seen[x] ^ picture[x]) & 0xFFFFFF) != inverted) return false;
    }
  }
  return true;
}

// Whether the band from `a` to `b` is drawn: its four sides inverted half-way along.
bool ShowsBand(const QImage& shot, const QImage& frozen, QPoint a, QPoint b) {
  if (shot.size() != frozen.size()) return false;
  const auto inverted = [&](int x, int y) {
    return ((shot.pixel(x, y) ^ frozen.pixel(x, y)) & 0xFFFFFF) == 0xFFFFFF;
  };
  const int midX = (a.x() + b.x()) / 2, midY = (a.y() + b.y()) / 2;
  return inverted(a.x(), midY) && inverted(b.x(), midY) && inverted(midX, a.y()) &&
         inverted(midX, b.y());
}

// One run of the command on `desktop`, shown once the shell's picture is the overlay with the
// pointer at `start`.
class GnomeOverlaySelection {
 public:
  GnomeOverlaySelection(GnomeAtScale& desktop, QPoint start, const std::string& file)
      : desktop_(desktop), file_(file) {
    program_ = desktop.gnome.Start({QUORVANE_BINARY, "--select", file}, "program.log");
    // The overlay learns where the pointer is from its motion: moved, as a user does, until the
    // overlay follows it.
    bool shown = false;
    WaitFor(
        [&] {
          desktop.pointer->Move(start.x() + (start.x() > 0 ? -1 : 1), start.y());
          desktop.pointer->Move(start.x(), start.y());
          shot_ = desktop.gnome.Reference();
          shown = ShowsOverlay(shot_, desktop.frozen, start);
          return shown || !program_->Running();
        },
        std::chrono::seconds(60), std::chrono::milliseconds(50));
    if (!shown) Keep("no overlay with the crosshair at " + Text(start));
  }
  ChildProcess& Program() { return *program_; }

  void WaitForBand(QPoint from, QPoint to) {
    if (!WaitFor(
            [&] {
              shot_ = desktop_.gnome.Reference();
              return ShowsBand(shot_, desktop_.frozen, from, to);
            },
            std::chrono::seconds(30), std::chrono::milliseconds(50)))
      Keep("no band from " + Text(from) + " to " + Text(to));
  }

  // The command's end, well, and the file holds the frozen picture's block between `a` and `b`,
  // both inside.
  void ExpectBlock(QPoint a, QPoint b) {
    if (!program_->Wait(std::chrono::seconds(20)) || program_->ExitCode() != 0)
      throw std::runtime_error("the selection did not end well (status " +
                               std::to_string(program_->ExitCode()) + "): " + desktop_.Log());
    const RgbImage region = ReadBmp(BmpReader::Pillow, file_);
    ASSERT_TRUE(region.Error.empty()) << region.Error;
    const int left = std::min(a.x(), b.x()), top = std::min(a.y(), b.y());
    ASSERT_EQ(region.Width, std::abs(a.x() - b.x()) + 1);
    ASSERT_EQ(region.Height, std::abs(a.y() - b.y()) + 1);
    long differing = 0;
    for (int y = 0; y < region.Height; ++y)
      for (int x = 0; x < region.Width; ++x)
        differing += region.At(x, y) != (desktop_.frozen.pixel(left + x, top + y) & 0xFFFFFF);
    EXPECT_EQ(differing, 0) << "of the block at " << Text({left, top});
  }

 private:
  static std::string Text(QPoint p) {
    std::string text(1, '(');  // not "(" + the number: GCC 12 sees a false overlap (-Wrestrict)
    text += std::to_string(p.x()) + ", " + std::to_string(p.y()) + ")";
    return text;
  }
  [[noreturn]] void Keep(const std::string& what) {
    const std::string kept = desktop_.gnome.File("../quorvane-gnome-overlay.png");
    shot_.save(QString::fromStdString(kept));
    throw std::runtime_error(what + " (the shell's last picture: " + kept + "); " +
                             desktop_.Log());
  }

  GnomeAtScale& desktop_;
  std::string file_;
  QImage shot_;
  std::unique_ptr<ChildProcess> program_;
};

// Clicks at the monitor's first and last device pixels mark all of it; a drag between odd device
// points (between logical ones at 2) marks its block; Esc cancels with status 1 and writes
// nothing.
TEST_P(OverlayOnGnome, ClicksAtTheCornersMarkTheMonitorADragItsBlockAndEscapeCancels) {
  SKIP_WITHOUT_GNOME();
  GnomeAtScale desktop(GetParam());
  // Headless mutter's seat has a keyboard once the remote desktop adds its virtual one.
  desktop.pointer->Shift();
  const int w = desktop.frozen.width(), h = desktop.frozen.height();
  const std::string file = desktop.gnome.File("region.bmp");
  struct Marking {
    QPoint a, b;
    bool drag;  // press, move, release; else click, move, click
  };
  for (const Marking& m : {Marking{{0, 0}, {w - 1, h - 1}, false},
                           Marking{{w - 301, 151}, {101, h - 203}, true}}) {
    SCOPED_TRACE(m.drag ? "a drag" : "two clicks");
    GnomeOverlaySelection selection(desktop, m.a, file);
    m.drag ? desktop.pointer->Press() : desktop.pointer->Click();
    desktop.pointer->Move(m.b.x(), m.b.y());
    selection.WaitForBand(m.a, m.b);
    m.drag ? desktop.pointer->Release() : desktop.pointer->Click();
    selection.ExpectBlock(m.a, m.b);
  }
  ASSERT_EQ(::unlink(file.c_str()), 0);
  GnomeOverlaySelection selection(desktop, {300, 200}, file);
  desktop.pointer->Key(KEY_ESC);
  ASSERT_TRUE(selection.Program().Wait(std::chrono::seconds(20))) << desktop.Log();
  EXPECT_EQ(selection.Program().ExitCode(), 1) << desktop.Log();
  EXPECT_NE(::access(file.c_str(), F_OK), 0);
}

// With two monitors the overlay covers the one with the top bar, whose picture the portal gives,
// where mutter announces the other first, of another size or of the same; the other monitor is
// left as it was.
class OverlayOnGnomeMonitors : public ::testing::TestWithParam<QSize> {};

TEST_P(OverlayOnGnomeMonitors, TheOverlayCoversThePrimaryMonitor) {
  SKIP_WITHOUT_GNOME();
  const QSize primary = GetParam();
  GnomeDisplay gnome(
      {.Width = 1280,
       .Height = 720,
       .MoreMonitors = {std::to_string(primary.width()) + "x" + std::to_string(primary.height())}});
  gnome.SetLayout({{0, 0}, {1280, 0}}, 1);
  gnome.ShowPicture(4, false);  // on the other monitor, Qt's first
  const std::unique_ptr<VirtualPointer> pointer = gnome.Pointer(1);
  pointer->Shift();
  // The primary's desktop below its top bar, whose clock may turn to the next minute meanwhile.
  const QRect below(1280, 40, primary.width(), primary.height() - 40);
  const QImage desktop = gnome.Reference();
  const QImage frozen = desktop.copy(below), side = desktop.copy(0, 0, 1280, 720);
  const std::string file = gnome.File("region.bmp");
  std::unique_ptr<ChildProcess> program =
      gnome.Start({QUORVANE_BINARY, "--select", file}, "program.log");
  QImage shot;
  const bool shown = WaitFor(
      [&] {
        pointer->Move(301, 200);
        pointer->Move(300, 200);
        shot = gnome.Reference();
        return !program->Running() || ShowsOverlay(shot.copy(below), frozen, QPoint(300, 160));
      },
      std::chrono::seconds(60), std::chrono::milliseconds(50));
  ASSERT_TRUE(shown && program->Running()) << ReadTextFile(gnome.File("program.log"));
  EXPECT_EQ(DifferingPixels(shot.copy(0, 0, 1280, 720), side), 0);
  pointer->Key(KEY_ESC);
  ASSERT_TRUE(program->Wait(std::chrono::seconds(20))) << ReadTextFile(gnome.File("program.log"));
  EXPECT_EQ(program->ExitCode(), 1) << ReadTextFile(gnome.File("program.log"));
}

INSTANTIATE_TEST_SUITE_P(Primary, OverlayOnGnomeMonitors,
                         ::testing::Values(QSize(1024, 768), QSize(1280, 720)),
                         [](const ::testing::TestParamInfo<QSize>& info) {
                           return std::to_string(info.param.width()) + "x" +
                                  std::to_string(info.param.height());
                         });

INSTANTIATE_TEST_SUITE_P(Cases, OverlayOnGnome,
                         ::testing::Values(GnomeSelectionCase{1, false},
                                           GnomeSelectionCase{2, false},
                                           GnomeSelectionCase{2, true}),
                         [](const auto& info) { return Name(info.param); });

// The window program as a user runs it on GNOME: the main window where mutter places it, with
// Qt's decorations around it.
class WindowProgramOnGnome : public ::testing::TestWithParam<GnomeSelectionCase> {};

// Where the main window's client area starts on the screen: the top of the white left edge of
// its panel's raised bevel, a column of at least `length` pixels with the face colour beside it
// (the test picture's white grid lines have its ramps and blocks beside them).
std::optional<QPoint> PanelCorner(const QImage& shot, int length, int bevel) {
  constexpr QRgb kWhite = 0xFFFFFF, kFace = 0xF0F0F0;
  const auto at = [&](int x, int y) { return shot.pixel(x, y) & 0xFFFFFF; };
  for (int x = 0; x + bevel < shot.width(); ++x)
    for (int y = 0; y + length <= shot.height(); ++y) {
      if (at(x, y) != kWhite || (y > 0 && at(x, y - 1) == kWhite)) continue;
      bool edge = true;
      for (int k = 0; k < length && edge; ++k)
        edge = at(x, y + k) == kWhite && (k < bevel || at(x + bevel, y + k) == kFace);
      if (edge) return QPoint(x, y);
    }
  return std::nullopt;
}

// Whether the main window's preview (480 x 360 at (16, 0) of its client area) shows `block` of
// the frozen picture stretched into it: preview pixel (i, j) is one of the block's pixels near
// (i, j) scaled by the block's size against the preview's (Qt's nearest pixel, which may round
// either way).
bool PreviewShows(const GnomeAtScale& desktop, const QRect& block) {
  const QImage shot = desktop.gnome.Reference();
  const std::optional<QPoint> client = PanelCorner(shot, desktop.Device(300), desktop.Device(1));
  if (!client) return false;
  const QPoint preview = *client + QPoint(desktop.Device(16), 0);
  const int pw = desktop.Device(480), ph = desktop.Device(360);
  if (preview.x() + pw > shot.width() || preview.y() + ph > shot.height()) return false;
  for (int j = 0; j < ph; j += 7)
    for (int i = 0; i < pw; i += 5) {
      const QRgb shown = shot.pixel(preview.x() + i, preview.y() + j) & 0xFFFFFF;
      const int bx = i * block.width() / pw, by = j * block.height() / ph;
      bool found = false;
      for (int dy = -1; dy <= 1 && !found; ++dy)
        for (int dx = -1; dx <= 1 && !found; ++dx) {
          const int fx = block.left() + std::clamp(bx + dx, 0, block.width() - 1);
          const int fy = block.top() + std::clamp(by + dy, 0, block.height() - 1);
          found = (desktop.frozen.pixel(fx, fy) & 0xFFFFFF) == shown;
        }
      if (!found) return false;
    }
  return true;
}

// The region button, the selection window (the frozen picture from its client area's corner),
// two presses; the main window comes back with the marked block stretched into its 480 x 360
// preview; then the full-screen button, and the whole screen in the preview.
TEST_P(WindowProgramOnGnome, TheRegionCommandMarksWhatIsSeenAndThePreviewShowsIt) {
  SKIP_WITHOUT_GNOME();
  const GnomeSelectionCase c = GetParam();
  GnomeAtScale desktop(c);
  std::unique_ptr<ChildProcess> program = desktop.gnome.Start({QUORVANE_BINARY}, "program.log");
  const int length = desktop.Device(300), bevel = desktop.Device(1);
  std::optional<QPoint> client;
  const auto mainWindowShown = [&] {
    client = PanelCorner(desktop.gnome.Reference(), length, bevel);
    return client.has_value();
  };
  ASSERT_TRUE(WaitFor(mainWindowShown, std::chrono::seconds(30), std::chrono::milliseconds(50)))
      << desktop.Log();
  // The region button: 105 x 41 at (136, 368) of the client area.
  desktop.pointer->Move(client->x() + desktop.Device(136 + 52), client->y() + desktop.Device(388));
  desktop.pointer->Click();
  // Away before the selection window appears, which would draw the crosshair under the pointer.
  desktop.pointer->Move(desktop.Device(960), desktop.Device(4));
  const QPoint corner = desktop.SelectionShown(Name(c));
  if (HasFailure()) return;
  const QPoint a(desktop.Device(123), desktop.Device(109)),
      b(desktop.Device(461), desktop.Device(333));
  desktop.Mark(corner, a, b);

  EXPECT_TRUE(WaitFor(
      [&] { return PreviewShows(desktop, QRect(a - corner, QSize(b.x() - a.x(), b.y() - a.y()))); },
      std::chrono::seconds(30), std::chrono::milliseconds(50)))
      << desktop.Log();

  // The full-screen button: the whole frozen screen (the test picture again, the main window
  // gone) reduced into the preview.
  const std::optional<QPoint> back = PanelCorner(desktop.gnome.Reference(), length, bevel);
  ASSERT_TRUE(back.has_value());
  desktop.pointer->Move(back->x() + desktop.Device(16 + 52), back->y() + desktop.Device(388));
  desktop.pointer->Click();
  desktop.pointer->Move(desktop.Device(960), desktop.Device(4));
  EXPECT_TRUE(WaitFor([&] { return PreviewShows(desktop, desktop.frozen.rect()); },
                      std::chrono::seconds(30), std::chrono::milliseconds(50)))
      << desktop.Log();
  EXPECT_TRUE(program->Running()) << desktop.Log();
}

INSTANTIATE_TEST_SUITE_P(Cases, WindowProgramOnGnome,
                         ::testing::Values(GnomeSelectionCase{1, false},
                                           GnomeSelectionCase{2, false}),
                         [](const auto& info) { return Name(info.param); });

}  // namespace
}  // namespace quorvane::test

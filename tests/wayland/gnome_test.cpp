// Grabs on GNOME's own compositor, headless (gnome-shell --headless, xdg-desktop-portal-gnome),
// through the desktop portal, at the monitor scales GNOME users run; the selection window there,
// driven by mutter's remote desktop pointer and seen in GNOME Shell's own pictures.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QImage>
#include <algorithm>
#include <chrono>
#include <optional>

#include "tests/support/DesktopSession.h"
#include "tests/support/SwayDisplay.h"
#include "tests/support/bmp_readers.h"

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
  const CommandResult r = gnome.Run(Command({"--full", file}));
  ASSERT_EQ(r.ExitCode, 0) << r.Errors;
  const QImage grab(QString::fromStdString(file));
  EXPECT_EQ(grab.size(), QSize(1024, 768));
  EXPECT_EQ(DifferingPixels(grab, gnome.Reference().copy(1280, 0, 1024, 768)), 0);
}

// mutter offers no data-control: --clipboard is refused before anything is grabbed.
TEST(Gnome, TheClipboardIsRefusedWithoutDataControl) {
  SKIP_WITHOUT_GNOME();
  GnomeDisplay gnome;
  const CommandResult r = gnome.Run(Command({"--full", "--clipboard"}));
  EXPECT_EQ(r.ExitCode, 2);
  EXPECT_NE(r.Errors.find("data-control"), std::string::npos) << r.Errors;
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

// The selection window of `quorvane --select` on GNOME, which leaves the decorations to the
// program: maximized below the top bar, with Qt's own caption bar and borders. The frozen picture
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

class SelectionOnGnome : public ::testing::TestWithParam<GnomeSelectionCase> {};

// The shell's own picture of the window shows the frozen picture from the client area's corner,
// pixel for pixel, to the window's inner edges; the crosshair and the band are under the pointer;
// two presses where the test sees picture pixels give the block seen between them, in device
// pixels (676 x 448 at scale 2 for points 338 x 224 logical pixels apart).
TEST_P(SelectionOnGnome, ThePictureStartsBelowTheCaptionAndPressesMarkWhatIsSeen) {
  SKIP_WITHOUT_GNOME();
  const GnomeSelectionCase c = GetParam();
  GnomeDisplay gnome({.Fractional = c.fractional});
  // mutter 43 gives a window that is the first to map after the first change of scale a quarter
  // of the monitor (measured: 960 x 540 full-screen at 2): one is mapped before.
  gnome.ShowPicture(29, !c.fractional);
  if (c.scale != 1) gnome.SetScale(c.scale);
  gnome.ShowPicture(30, !c.fractional);
  std::unique_ptr<VirtualPointer> pointer = gnome.Pointer();
  const int s100 = static_cast<int>(c.scale * 100);
  const auto device = [&](int logical) { return logical * s100 / 100; };
  // On the top bar, away from where the window appears: no crosshair before the first move.
  pointer->Move(device(960), device(4));
  const QImage frozen = gnome.Reference();
  const std::string file = gnome.File("region.bmp");
  std::unique_ptr<ChildProcess> program =
      gnome.Start({QUORVANE_BINARY, "--select", file}, "program.log");
  const auto log = [&] { return ReadTextFile(gnome.File("program.log")); };

  // Shown once the picture stands still at its place, every pixel of the client area.
  QImage shot;
  QPoint corner;
  const auto shown = [&] {
    shot = gnome.Reference();
    const std::optional<QPoint> found = FrozenCorner(shot, frozen);
    if (!found || found->x() <= 0) return false;
    corner = *found;
    // The borders are as wide left, right and below.
    const int w = shot.width() - 2 * corner.x(), h = shot.height() - corner.y() - corner.x();
    return SameBlock(shot, corner.x(), corner.y(), frozen, 0, 0, w, h);
  };
  if (!WaitFor(shown, std::chrono::seconds(30), std::chrono::milliseconds(50))) {
    const std::string kept = gnome.File("../quorvane-gnome-selection-" + Name(c) + ".png");
    shot.save(QString::fromStdString(kept));
    FAIL() << "no frozen picture in the client area (the shell's last picture: " << kept << "); "
           << log();
  }
  // Inside Qt's border and below its caption bar, which lie below GNOME's top bar.
  EXPECT_GT(corner.x(), 0);
  EXPECT_GT(corner.y(), device(32) + corner.x());
  EXPECT_LT(corner.y(), device(100));

  // As in the report that found it: screen points (123, 109) and (461, 333), logical pixels.
  const int x1 = device(123), y1 = device(109), x2 = device(461), y2 = device(333);
  pointer->Move(x1, y1);
  EXPECT_TRUE(WaitFor([&] {
    shot = gnome.Reference();
    return Crosses(shot, frozen, corner, x1, y1, true);
  })) << "no crosshair under the pointer; "
      << log();
  pointer->Click();
  pointer->Move(x2, y2);
  // The band's left and top edges through the first corner, and the crosshair gone.
  EXPECT_TRUE(WaitFor([&] {
    shot = gnome.Reference();
    const auto seen = [&](int sx, int sy, bool inverted) {
      const QRgb picture = frozen.pixel(sx - corner.x(), sy - corner.y()) & 0xFFFFFF;
      return (shot.pixel(sx, sy) & 0xFFFFFF) == (inverted ? picture ^ 0xFFFFFFu : picture);
    };
    return seen(x1, (y1 + y2) / 2, true) && seen((x1 + x2) / 2, y1, true) &&
           seen(x1, y2 + 50, false) && seen(x2 + 50, y1, false);
  })) << "no band; "
      << log();
  pointer->Click();
  ASSERT_TRUE(program->Wait(std::chrono::seconds(20))) << log();
  ASSERT_EQ(program->ExitCode(), 0) << log();

  const RgbImage region = ReadBmp(BmpReader::Pillow, file);
  ASSERT_TRUE(region.Error.empty()) << region.Error;
  ASSERT_EQ(region.Width, x2 - x1);
  ASSERT_EQ(region.Height, y2 - y1);
  long differing = 0;
  for (int y = 0; y < region.Height; ++y)
    for (int x = 0; x < region.Width; ++x)
      differing +=
          region.At(x, y) != (frozen.pixel(x1 - corner.x() + x, y1 - corner.y() + y) & 0xFFFFFF);
  EXPECT_EQ(differing, 0) << "of the block seen at (" << x1 << ", " << y1 << ")";
}

INSTANTIATE_TEST_SUITE_P(Cases, SelectionOnGnome,
                         ::testing::Values(GnomeSelectionCase{1, false},
                                           GnomeSelectionCase{2, false},
                                           GnomeSelectionCase{2, true},
                                           GnomeSelectionCase{1.25, true},
                                           GnomeSelectionCase{1.5, true}),
                         [](const auto& info) { return Name(info.param); });

}  // namespace
}  // namespace quorvane::test

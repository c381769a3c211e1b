// The command line's desktop targets on GNOME (gnome-shell --headless, two virtual monitors):
// the outputs as GNOME names and places them, each output, the whole desktop and boxes of them
// cut out of the portal's picture, against GNOME Shell's own picture of the desktop; the window,
// which the user picks in the portal's own dialog; the pointer, which GNOME's portal does not give.
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <unistd.h>

#include <QImage>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/DesktopSession.h"
#include "tests/support/SwayDisplay.h"
#include "tests/support/TestPicture.h"

namespace quorvane::test {
namespace {

#define SKIP_WITHOUT_GNOME() \
  if (const std::string missing = GnomeDisplay::Missing(); !missing.empty()) GTEST_SKIP() << missing

struct Target {
  std::vector<std::string> args;
  QRect block;  // of the shell's picture of the whole desktop
};

// Runs each target into a PNG file and compares it with its block of `reference`, pixel for
// pixel; `notice`: what standard error must say.
void ExpectBlocks(const GnomeDisplay& gnome, const QImage& reference,
                  const std::vector<Target>& targets, const std::string& notice = "") {
  for (const Target& t : targets) {
    std::string what;
    for (const std::string& a : t.args) what += a + " ";
    SCOPED_TRACE(what);
    const std::string file = gnome.File("target.png");
    std::vector<std::string> args = t.args;
    args.push_back(file);
    const CommandResult r = gnome.Run(Command(args));
    ASSERT_EQ(r.ExitCode, 0) << r.Errors;
    EXPECT_EQ(r.Errors, notice);
    const QImage grab(QString::fromStdString(file));
    EXPECT_EQ(grab.size(), t.block.size());
    const QImage block = reference.copy(t.block);
    const long differing = DifferingPixels(grab, block);
    EXPECT_EQ(differing, 0);
    if (differing != 0) {
      // Kept beside the session's folder, which goes with the session.
      const std::string kept = gnome.File("../quorvane-gnome-target");
      grab.save(QString::fromStdString(kept + "-grab.png"));
      block.save(QString::fromStdString(kept + "-reference.png"));
      ADD_FAILURE() << "the grab and the shell's picture are in " << kept << "-*.png";
    }
  }
}

// Waits until the shell shows the test picture of `seed` at `place` of its picture, pixel for
// pixel: a client that drew for the scale before is not the reference.
void WaitForPicture(const GnomeDisplay& gnome, unsigned seed, const QRect& place) {
  QImage expected(place.size(), QImage::Format_RGB32);
  const std::vector<std::uint32_t> pixels =
      MakeTestPicture(place.width(), place.height(), PictureFormat{}, seed);
  for (int y = 0; y < place.height(); ++y)
    for (int x = 0; x < place.width(); ++x)
      expected.setPixel(x, y,
                        0xFF000000u | pixels[static_cast<std::size_t>(y) * place.width() + x]);
  EXPECT_TRUE(WaitFor([&] { return DifferingPixels(gnome.Reference().copy(place), expected) == 0; },
                      std::chrono::seconds(30), std::chrono::milliseconds(100)))
      << "the test picture is not shown";
}

// mutter's physical layout mode (its default) lays monitors out in device pixels at any scale:
// the portal's picture has every monitor's own pixels, mixed scales too, and no notice is due.
// The test picture is full-screen on Meta-0, Qt's first screen, which is the primary, so that it
// covers the top bar and its clock; the taller Meta-1 on its right leaves a black strip below it.
TEST(GnomeTargets, OutputsTheDesktopAndBoxesAreTheShellsPictureAtScales1And2) {
  SKIP_WITHOUT_GNOME();
  GnomeDisplay gnome({.Width = 1920, .Height = 1080, .MoreMonitors = {"1600x1200"}});
  struct Scales {
    double left, right;
    const char* text[2];
  };
  const Scales cases[] = {{1, 1, {"1", "1"}}, {2, 2, {"2", "2"}}, {2, 1, {"2", "1"}}};
  unsigned seed = 40;
  for (const Scales& c : cases) {
    SCOPED_TRACE("scales " + std::string(c.text[0]) + " and " + c.text[1]);
    gnome.SetLayout({{0, 0, c.left}, {1920, 0, c.right}}, 0);
    gnome.ShowPicture(++seed, false);
    WaitForPicture(gnome, seed, QRect(0, 0, 1920, 1080));
    const CommandResult list = gnome.Run(Command({"--list-outputs"}));
    ASSERT_EQ(list.ExitCode, 0) << list.Errors;
    EXPECT_EQ(list.Output, "Meta-0 1920x1080+0+0 1920x1080 " + std::string(c.text[0]) +
                               " normal primary\nMeta-1 1600x1200+1920+0 1600x1200 " + c.text[1] +
                               " normal\n");
    const QImage reference = gnome.Reference();
    ASSERT_EQ(reference.size(), QSize(3520, 1200));
    ExpectBlocks(
        gnome, reference,
        {{{"--output", "Meta-0", "--full"}, QRect(0, 0, 1920, 1080)},
         {{"--output", "Meta-1", "--full"}, QRect(1920, 0, 1600, 1200)},
         {{"--all"}, QRect(0, 0, 3520, 1200)},
         {{"--output", "Meta-1", "--geometry", "300x200+50+40"}, QRect(1970, 40, 300, 200)},
         {{"--all", "--geometry", "400x200+1800+1000"}, QRect(1800, 1000, 400, 200)}});
  }
  // What no monitor shows is black, not the shell's transparency; a box of nothing but that is
  // no grab.
  const std::string file = gnome.File("strip.png");
  ASSERT_EQ(gnome.Run(Command({"--all", "--geometry", "100x100+0+1050", file})).ExitCode, 0);
  const QImage strip(QString::fromStdString(file));
  EXPECT_EQ(strip.pixel(0, 30) & 0xFFFFFF, 0u);
  EXPECT_EQ(strip.pixel(99, 99) & 0xFFFFFF, 0u);
  CommandResult r = gnome.Run(Command({"--all", "--geometry", "100x100+0+1100", file}));
  EXPECT_EQ(r.ExitCode, 2);
  EXPECT_EQ(r.Errors, "quorvane: No output shows the area of the desktop asked for.\n");

  // An unknown name lists GNOME's; the pointer is refused by the desktop's name, before a grab.
  r = gnome.Run(Command({"--output", "HDMI-9", "--full", file}));
  EXPECT_EQ(r.ExitCode, 2);
  EXPECT_EQ(r.Errors, "quorvane: Unknown output \"HDMI-9\": the outputs are Meta-0, Meta-1.\n");
  ::unlink(file.c_str());
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--all", "--pointer", file}, {"--full", "--pointer", file}}) {
    r = gnome.Run(Command(args));
    EXPECT_EQ(r.ExitCode, 2);
    EXPECT_EQ(r.Errors,
              "quorvane: The pointer cannot be had on GNOME: its desktop portal gives screenshots "
              "without it; with --window, its dialog offers to draw it in.\n");
    EXPECT_NE(::access(file.c_str(), F_OK), 0);
  }
}

// mutter's logical layout mode (fractional scaling on): the portal's picture is the desktop at
// the highest scale, in which the shell drew the monitor of scale 1 twice as large.
TEST(GnomeTargets, MixedScalesInTheLogicalLayoutAreDrawnAtTheHighestWithANotice) {
  SKIP_WITHOUT_GNOME();
  GnomeDisplay gnome(
      {.Width = 1920, .Height = 1080, .MoreMonitors = {"1920x1080"}, .Fractional = true});
  // The picture on the primary Meta-0 covers the top bar and its clock.
  gnome.SetLayout({{0, 0, 1}, {1920, 0, 2}}, 0);
  gnome.ShowPicture(50, false);
  const CommandResult list = gnome.Run(Command({"--list-outputs"}));
  EXPECT_EQ(list.Output,
            "Meta-0 1920x1080+0+0 1920x1080 1 normal primary\n"
            "Meta-1 960x540+1920+0 1920x1080 2 normal\n");
  const QImage reference = gnome.Reference();
  ASSERT_EQ(reference.size(), QSize(5760, 2160));
  ExpectBlocks(gnome, reference, {{{"--all"}, QRect(0, 0, 5760, 2160)}},
               "quorvane: The outputs have different scales: the picture is drawn at the "
               "highest, 2.\n");
  ExpectBlocks(gnome, reference,
               {{{"--output", "Meta-1", "--full"}, QRect(3840, 0, 1920, 1080)},
                {{"--output", "Meta-1", "--geometry", "100x50+10+20"}, QRect(3860, 40, 200, 100)}});
  // The monitor of scale 1 is in the picture twice as large, smoothed: its own pixels are not.
  const CommandResult r = gnome.Run(Command({"--output", "Meta-0", "--full", gnome.File("m.png")}));
  EXPECT_EQ(r.ExitCode, 2);
  EXPECT_EQ(r.Errors,
            "quorvane: The desktop portal's picture shows the output Meta-0 enlarged 2 times and "
            "smoothed: its own pixels cannot be had from it; grab it with --all, or give the "
            "screens one scale.\n");
}

// The window is the one the user picks in the portal's dialog: the dialog opens, a cancel in it
// is a cancel (status 1, no file); "Grab the current window", "Take Screenshot" and "Share"
// give the window the desktop focuses once the dialog is gone: the test picture, full-screen.
TEST(GnomeTargets, TheWindowIsPickedInThePortalsDialogAndItsCancelIsACancel) {
  SKIP_WITHOUT_GNOME();
  GnomeDisplay gnome({.Width = 1280, .Height = 720});
  gnome.ShowPicture(60);
  const QImage before = gnome.Reference();
  // mutter's remote desktop adds its keyboard to the seat at its first key.
  const std::unique_ptr<VirtualPointer> input = gnome.Pointer();
  input->Shift();
  const std::string file = gnome.File("window.png");
  const std::string log = gnome.File("window.log");
  QImage dialog;
  const auto dialogShown = [&](const QImage& unlike) {
    return WaitFor(
        [&] {
          dialog = gnome.Reference();
          return DifferingPixels(dialog, before) > 20000 &&
                 (unlike.isNull() || DifferingPixels(dialog, unlike) > 20000);
        },
        std::chrono::seconds(30), std::chrono::milliseconds(100));
  };
  {
    SCOPED_TRACE("cancel");
    std::unique_ptr<ChildProcess> program =
        gnome.Start({QUORVANE_BINARY, "--window", file}, "window.log");
    ASSERT_TRUE(dialogShown({})) << ReadTextFile(log);
    input->Key(KEY_ESC);
    ASSERT_TRUE(program->Wait(std::chrono::seconds(20))) << ReadTextFile(log);
    EXPECT_EQ(program->ExitCode(), 1) << ReadTextFile(log);
    EXPECT_EQ(ReadTextFile(log), "quorvane: The screenshot was cancelled.\n");
    EXPECT_NE(::access(file.c_str(), F_OK), 0);
  }
  SCOPED_TRACE("the current window");
  std::unique_ptr<ChildProcess> program =
      gnome.Start({QUORVANE_BINARY, "--window", file}, "window.log");
  ASSERT_TRUE(dialogShown({})) << ReadTextFile(log);
  // The shell shows a dialog growing and fading in; keys sent meanwhile may find it without the
  // keyboard's focus yet: the dialog is taken as shown once two pictures of it in a row agree.
  ASSERT_TRUE(WaitFor([&] {
    const QImage previous = std::exchange(dialog, gnome.Reference());
    return DifferingPixels(previous, dialog) == 0;
  })) << "the dialog does not come to rest";
  const QImage options = dialog;
  // Where GTK draws the dialog's radio buttons and buttons on a monitor of 1280 x 720 at 1.
  const QPoint windowRadio(48, 178), takeScreenshot(409, 54), share(452, 54);
  const QRgb chosen = options.pixel(48, 140);  // the ring of the radio button that is chosen
  // The keyboard focus starts on "Grab the whole screen"; the next radio button is the window.
  input->Key(KEY_DOWN);
  input->Key(KEY_SPACE);
  ASSERT_TRUE(WaitFor([&] { return gnome.Reference().pixel(windowRadio) == chosen; }))
      << "\"Grab the current window\" not chosen";
  // GTK takes a press on a button once the pointer is seen over it (its hover colour drawn).
  const auto press = [&](QPoint button, const QImage& shown) {
    const QPoint edge = button - QPoint(0, 12);
    input->Move(button.x(), button.y());
    EXPECT_TRUE(WaitFor([&] { return gnome.Reference().pixel(edge) != shown.pixel(edge); }))
        << "no hover at " << button.x() << "," << button.y();
    input->Click();
  };
  press(takeScreenshot, gnome.Reference());
  // The dialog gone for the screenshot, then back with the picture and "Share".
  ASSERT_TRUE(dialogShown(options)) << ReadTextFile(log);
  press(share, dialog);
  ASSERT_TRUE(program->Wait(std::chrono::seconds(20))) << ReadTextFile(log);
  ASSERT_EQ(program->ExitCode(), 0) << ReadTextFile(log);
  // The focused window is the full-screen picture, without the dialog and the pointer.
  EXPECT_EQ(DifferingPixels(QImage(QString::fromStdString(file)), before), 0);
}

}  // namespace
}  // namespace quorvane::test

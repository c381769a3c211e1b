// The Wayland screen device on a private headless sway, checked against grim's copy of the same
// output: the program's own grab (GrabScreen through the component layer), pixel for pixel.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>
#include <sstream>

#include "src/capture/ScreenGrab.h"
#include "tests/support/SwayDisplay.h"
#include "vcl/platform/wayland/WaylandScreen.h"

namespace quorvane::test {
namespace {

struct ImageStandIn {
  vcl::TPicture picture;
  vcl::TPicture* Picture() { return &picture; }
  void SetWidth(int) {}
  void SetHeight(int) {}
};

// The grab's pixels, as colours, equal grim's picture of the primary output.
::testing::AssertionResult SameAsGrim(const vcl::TBitmap& grab, const Ppm& reference) {
  const vcl::PixelBuffer* pixels = grab.Pixels();
  if (!pixels) return ::testing::AssertionFailure() << "the grab left no pixels";
  if (pixels->Width() != reference.Width || pixels->Height() != reference.Height)
    return ::testing::AssertionFailure()
           << "the grab is " << pixels->Width() << "x" << pixels->Height() << ", grim's "
           << reference.Width << "x" << reference.Height;
  int differing = 0;
  std::ostringstream first;
  for (int y = 0; y < reference.Height; ++y)
    for (int x = 0; x < reference.Width; ++x) {
      const std::uint32_t got = pixels->Format().RgbFromPixel(pixels->Pixel(x, y));
      if (got != reference.Pixel(x, y) && differing++ < 5)
        first << " (" << x << "," << y << "): " << std::hex << got << " not "
              << reference.Pixel(x, y) << std::dec;
    }
  if (differing)
    return ::testing::AssertionFailure() << differing << " pixels differ:" << first.str();
  return ::testing::AssertionSuccess();
}

std::unique_ptr<vcl::TBitmap> Grab() {
  ImageStandIn target;
  GrabScreen(target);
  auto copy = std::make_unique<vcl::TBitmap>();
  copy->Assign(*target.picture.Bitmap());
  return copy;
}

// Qt's primary screen, asked in a process of its own (one Qt application per process).
std::string QtPrimary() {
  return ReportFromChild([] {
    setenv("QT_QPA_PLATFORM", "wayland", 1);
    int argc = 1;
    char name[] = "qt-primary";
    char* argv[] = {name, nullptr};
    QGuiApplication app(argc, argv);
    QScreen* s = QGuiApplication::primaryScreen();
    return s->name().toStdString() + " " + std::to_string(s->size().width()) + "x" +
           std::to_string(s->size().height());
  });
}

class ScreencopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = vcl::SetScreenDevice(vcl::platform::wayland::MakeWaylandScreenDevice());
  }
  void TearDown() override { vcl::SetScreenDevice(std::move(previous_)); }
  std::unique_ptr<vcl::ScreenDevice> previous_;
};

TEST_F(ScreencopyTest, OneOutputIsGrimsPictureInTheCompositorsFormat) {
  SwayDisplay sway({.Width = 1920, .Height = 1080});
  const auto grab = Grab();
  // Headless sway hands out XRGB8888: 32 bits a pixel, as the saved file will have them.
  EXPECT_EQ(grab->Format(), vcl::PixelFormat::Rgb32());
  EXPECT_TRUE(SameAsGrim(*grab, sway.Grim()));
  // A second grab on the same connection reads the screen again, not a kept copy.
  sway.ShowPicture("HEADLESS-1", 1920, 1080, 7);
  EXPECT_TRUE(SameAsGrim(*Grab(), sway.Grim()));
}

TEST_F(ScreencopyTest, TwoOutputsOnlyThePrimaryIsGrabbedTheOneQtCallsPrimary) {
  SwayDisplay sway({.Width = 1024, .Height = 768});
  sway.AddOutput(1024, 0, 1280, 1024, 2);
  const auto grab = Grab();
  EXPECT_EQ(grab->Width(), 1024);
  EXPECT_EQ(grab->Height(), 768);
  EXPECT_TRUE(SameAsGrim(*grab, sway.Grim("HEADLESS-1")));

  EXPECT_EQ(QtPrimary(), "HEADLESS-1 1024x768");

  // An output switched off and on again may be announced anew: whichever Qt then calls
  // primary, the device grabs the same one.
  sway.Msg({"output", "HEADLESS-1", "disable"});
  sway.Msg({"output", "HEADLESS-1", "enable"});
  sway.ShowPicture("HEADLESS-1", 1024, 768, 1);
  const std::string qt = QtPrimary();
  const std::string name = qt.substr(0, qt.find(' '));
  const auto again = Grab();
  EXPECT_EQ(name + " " + std::to_string(again->Width()) + "x" + std::to_string(again->Height()),
            qt);
  EXPECT_TRUE(SameAsGrim(*again, sway.Grim(name)));
}

TEST_F(ScreencopyTest, AModeChangeIsFollowedByTheNextGrab) {
  SwayDisplay sway({.Width = 1024, .Height = 768});
  ASSERT_TRUE(SameAsGrim(*Grab(), sway.Grim()));
  sway.Msg({"output", "HEADLESS-1", "mode", "800x600"});
  sway.ShowPicture("HEADLESS-1", 800, 600, 3);
  vcl::ScreenDevice& device = vcl::CurrentScreenDevice();
  // The compositor announces the new mode on the device's connection; wait for it to arrive.
  ASSERT_TRUE(WaitFor([&] { return device.Width() == 800 && device.Height() == 600; }));
  const auto grab = Grab();
  EXPECT_EQ(grab->Width(), 800);
  EXPECT_TRUE(SameAsGrim(*grab, sway.Grim()));
}

}  // namespace
}  // namespace quorvane::test

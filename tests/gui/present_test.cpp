// Pictures put straight into an X window (the selection window's way of showing the frozen
// screen): what the server then holds in the window, read back, at the depths of real
// screens, for pictures in the screen's own format and in others.
#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "tests/support/AppDisplay.h"
#include "tests/support/Xwd.h"  // StoredPixel
#include "vcl/core/ScreenDevice.h"
#include "vcl/platform/x11/XPresent.h"

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace quorvane::test {
namespace {

using vcl::PixelBuffer;
using vcl::PixelFormat;
using vcl::Rect;

constexpr int kLeft = 30, kTop = 20, kWidth = 70, kHeight = 50;

// Colours every depth from 16 up shows exactly: 5 bits of red and blue, 6 of green.
std::uint32_t Colour(int x, int y) {
  return static_cast<std::uint32_t>(((x * 8) & 0xF8) << 16 | ((y * 4 + x) & 0xFC) << 8 |
                                    ((x * y) & 0xF8));
}

std::shared_ptr<PixelBuffer> Picture(const PixelFormat& format, int width, int height) {
  auto pixels = PixelBuffer::Allocate(width, height, format);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) pixels->SetPixel(x, y, format.PixelFromRgb(Colour(x, y)));
  return pixels;
}

// The window's pixels as the server holds them, read on the test's own connection. (Not xwd: at
// palette depths it translates a window's pixels through the window's own colour map.)
class Shown {
 public:
  Shown(Display* x, unsigned long window)
      : image_(XGetImage(x, window, 0, 0, kWidth, kHeight, AllPlanes, ZPixmap)) {
    if (!image_) throw std::runtime_error("XGetImage of the window failed");
  }
  ~Shown() { XDestroyImage(image_); }
  std::uint32_t operator()(int x, int y) const {
    return static_cast<std::uint32_t>(XGetPixel(image_, x, y));
  }

 private:
  XImage* image_;
};

class PutIntoWindow : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    display_ = AppDisplayOfDepth(GetParam());
    if (!display_)
      GTEST_SKIP() << "needs a display of depth " << GetParam() << " in a process of its own";
    // Out of the window manager's hands: the window stays where it is put.
    window_ = std::make_unique<QWidget>(nullptr, Qt::X11BypassWindowManagerHint);
    window_->setAttribute(Qt::WA_NativeWindow);
    window_->setGeometry(kLeft, kTop, kWidth, kHeight);
    window_->show();
    Display* x = display_->Connection();
    ASSERT_TRUE(Pump([&] {
      XWindowAttributes a;
      return XGetWindowAttributes(x, window_->winId(), &a) && a.map_state == IsViewable &&
             window_->isVisible();
    }));
    presenter_ = vcl::platform::x11::XPresenter::ForWindow(window_->winId());
    ASSERT_NE(presenter_, nullptr);
    screen_ = vcl::CurrentScreenDevice().Format();
    // Whatever Qt painted first is done before the test's own drawing.
    Pump([] { return false; }, std::chrono::milliseconds(100));
  }

  XvfbDisplay* display_ = nullptr;
  std::unique_ptr<QWidget> window_;
  std::unique_ptr<vcl::platform::x11::XPresenter> presenter_;
  PixelFormat screen_;
};

TEST_P(PutIntoWindow, ARectangleLandsAtItsPlaceAndNothingElseChanges) {
  EXPECT_EQ(presenter_->Format().BitsPerPixel, screen_.BitsPerPixel);
  EXPECT_EQ(presenter_->Format().Depth, screen_.Depth);
  const std::uint32_t background = screen_.PixelFromRgb(0x102030);
  presenter_->Fill(Rect(0, 0, kWidth, kHeight), 0x102030);
  // The screen's own format, then one that needs converting (at 8 bits, nearest colours).
  struct Case {
    const char* name;
    PixelFormat format;
    vcl::TRect area;
    int dx, dy;
  };
  const Case cases[] = {
      {"screen format, a column", screen_, Rect(7, 3, 8, 40), 0, 0},
      {"screen format, odd rectangle moved", screen_, Rect(1, 2, 34, 19), 5, 1},
      {"screen format, clipped to the picture", screen_, Rect(40, 30, 90, 90), 0, 0},
      {"24 bits per pixel", PixelFormat::Rgb24(), Rect(0, 25, 21, 36), 0, 0},
      {"5-6-5", PixelFormat::Rgb565(), Rect(45, 0, 52, 9), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    presenter_->Fill(Rect(0, 0, kWidth, kHeight), 0x102030);
    const auto picture = Picture(c.format, 60, 44);
    presenter_->Put(*picture, c.area, c.dx, c.dy);
    presenter_->Sync();
    const Shown shown(display_->Connection(), window_->winId());
    const vcl::TRect put = vcl::Intersect(c.area, Rect(0, 0, 60, 44));
    int wrong = 0;
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        const int px = x - c.dx, py = y - c.dy;
        const bool inside = px >= put.Left && px < put.Right && py >= put.Top && py < put.Bottom;
        const std::uint32_t expected =
            !inside ? background
            : c.format == screen_
                ? StoredPixel(*picture, px, py)
                : screen_.PixelFromRgb(c.format.RgbFromPixel(StoredPixel(*picture, px, py)));
        if (shown(x, y) != expected && ++wrong <= 3)
          ADD_FAILURE() << "(" << x << ", " << y << "): shown " << shown(x, y) << ", expected "
                        << expected;
      }
    EXPECT_EQ(wrong, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Depths, PutIntoWindow, ::testing::Values(24, 16, 8),
                         [](const auto& info) { return "Depth" + std::to_string(info.param); });

}  // namespace
}  // namespace quorvane::test

// The screen grab on screens held in memory: what it copies, and what a failure leaves behind.
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

#include "src/capture/ScreenGrab.h"
#include "vcl/core/ScreenDevice.h"
#include "vcl/core/SysUtils.h"
#include "vcl/platform/Windows.h"

using namespace vcl;

namespace {

// Stands in for an image control: a picture and the size it was given.
struct FakeImage {
  TPicture picture;
  // The size starts at -1, which no grab sets, so a test can tell a size never given from a real
  // one, even from the 0 of a missing screen.
  int width = -1, height = -1;
  TPicture* Picture() { return &picture; }
  void SetWidth(int w) { width = w; }
  void SetHeight(int h) { height = h; }
};

std::shared_ptr<PixelBuffer> Noise(int width, int height, const PixelFormat& format,
                                   unsigned seed) {
  auto p = PixelBuffer::Allocate(width, height, format);
  std::mt19937 random(seed);
  // The noise covers the whole stride, so any row padding is filled as well as the pixels. The
  // generator is seeded by the caller, so a failing case repeats with the same bytes.
  for (int i = 0; i < p->Stride() * height; ++i) p->Data()[i] = static_cast<std::uint8_t>(random());
  return p;
}

// Installs a screen device for the length of a block. SetScreenDevice hands back the device it
// replaces, and the destructor reinstalls that one even when a failed ASSERT leaves the test
// early. Nested scopes have to end in reverse order.
class ScreenScope {
 public:
  explicit ScreenScope(std::unique_ptr<ScreenDevice> device)
      : previous_(SetScreenDevice(std::move(device))) {}
  ~ScreenScope() { SetScreenDevice(std::move(previous_)); }

 private:
  std::unique_ptr<ScreenDevice> previous_;
};

// No display to be had.
class NoScreen : public ScreenDevice {
 public:
  bool Available() override { return false; }
  // Throws instead of returning some default, so code that asks for a format without a screen
  // fails the test: std::logic_error is not what the test catches.
  PixelFormat Format() override { throw std::logic_error("no format without a screen"); }
  int Width() override { return 0; }
  int Height() override { return 0; }
  std::shared_ptr<PixelBuffer> Read(const TRect&) override {
    throw std::logic_error("no pixels without a screen");
  }
};

// A screen whose reading fails, as an X request can.
class FailingScreen : public MemoryScreen {
 public:
  using MemoryScreen::MemoryScreen;
  // Only the reading is replaced. Size and format still come from MemoryScreen, so a grab can get
  // past those before it fails here.
  std::shared_ptr<PixelBuffer> Read(const TRect&) override {
    throw EOutOfResources(SOutOfResources);
  }
};

// Remembers where the last buffer it handed out keeps its pixels.
class RecordingScreen : public MemoryScreen {
 public:
  using MemoryScreen::MemoryScreen;
  std::shared_ptr<PixelBuffer> Read(const TRect& area) override {
    auto pixels = MemoryScreen::Read(area);
    lastData = pixels->Data();
    return pixels;
  }
  // Not owned: good for comparing addresses, and not to be read once the buffer is gone.
  const std::uint8_t* lastData = nullptr;
};

// The size and format checks come first, so that the loop stays inside both buffers. A failed
// ASSERT leaves only this function, and the calling test runs on.
void ExpectSamePixels(const PixelBuffer& got, const PixelBuffer& want) {
  ASSERT_EQ(got.Width(), want.Width());
  ASSERT_EQ(got.Height(), want.Height());
  ASSERT_EQ(got.Format(), want.Format());
  for (int y = 0; y < want.Height(); ++y)
    for (int x = 0; x < want.Width(); ++x)
      ASSERT_EQ(got.Pixel(x, y), want.Pixel(x, y)) << x << "," << y;
}

TEST(ScreenGrab, CopiesEveryScreenPixelAtTheScreensFormat) {
  const std::vector<PixelFormat> formats = {
      PixelFormat::Rgb32(),
      PixelFormat::Rgb24(),
      PixelFormat::Rgb565(),
      PixelFormat::Indexed(8, std::vector<std::uint32_t>(256, 0x808080)),
      PixelFormat::Indexed(4, std::vector<std::uint32_t>(16, 0x404040)),
      PixelFormat::Mono()};
  unsigned seed = 1;
  for (const PixelFormat& format : formats) {
    SCOPED_TRACE(format.BitsPerPixel);
    FakeImage target;
    int changes = 0;
    // Counts change notices over both sizes; the total of 2 below means one for each grab.
    target.picture.OnChange = [&](const TRect&) { ++changes; };
    // The size is read at each grab: a changed resolution is followed.
    for (auto [w, h] : {std::pair{37, 23}, std::pair{19, 41}}) {
      auto screen = Noise(w, h, format, seed++);
      // Cloned before the grab, because the device shares this buffer and the picture may end up
      // holding it.
      const auto expected = screen->Clone();
      ScreenScope scope(std::make_unique<MemoryScreen>(screen));
      GrabScreen(target);
      ASSERT_NE(target.picture.Bitmap(), nullptr);
      EXPECT_EQ(target.picture.Bitmap()->Width(), w);
      EXPECT_EQ(target.picture.Bitmap()->Height(), h);
      ExpectSamePixels(*target.picture.Bitmap()->Pixels(), *expected);
      EXPECT_EQ(target.width, w);
      EXPECT_EQ(target.height, h);
    }
    EXPECT_EQ(changes, 2);
  }
}

TEST(ScreenGrab, KeepsTheScreensBufferWithoutASecondFrame) {
  auto device = std::make_unique<RecordingScreen>(Noise(16, 10, PixelFormat::Rgb24(), 5));
  // Taken before the move below, since the scope owns the device afterwards. It stays valid until
  // the scope ends.
  RecordingScreen* screen = device.get();
  ScreenScope scope(std::move(device));
  FakeImage target;
  GrabScreen(target);
  ASSERT_NE(screen->lastData, nullptr);
  // Equal addresses show that the picture holds the very buffer that was read, where a copy would
  // pass a comparison of pixels.
  EXPECT_EQ(target.picture.Bitmap()->Pixels()->Data(), screen->lastData);
}

TEST(ScreenGrab, WithoutAScreenCanvasDoesNotAllowDrawingAndTargetIsUntouched) {
  ScreenScope scope(std::make_unique<NoScreen>());
  EXPECT_EQ(GetDC(nullptr), nullptr);
  EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 0);
  FakeImage target;
  try {
    GrabScreen(target);
    FAIL() << "the grab succeeded without a screen";
  } catch (const EInvalidOperation& e) {
    EXPECT_STREQ(e.what(), "Canvas does not allow drawing");
  }
  EXPECT_EQ(target.picture.Graphic(), nullptr);
  EXPECT_EQ(target.width, -1);
  EXPECT_EQ(target.height, -1);
}

TEST(ScreenGrab, FailedReadReleasesEverythingAndKeepsThePreviousGrab) {
  FakeImage target;
  auto first = Noise(8, 6, PixelFormat::Rgb32(), 7);
  const auto kept = first->Clone();
  {
    ScreenScope scope(std::make_unique<MemoryScreen>(first));
    GrabScreen(target);
  }
  // At 12 x 9 against the first 8 x 6, a picture resized before the failure would already show in
  // the size checks.
  ScreenScope scope(std::make_unique<FailingScreen>(Noise(12, 9, PixelFormat::Rgb32(), 8)));
  // The first grab left 8 and 6 here; resetting them lets the last two checks see whether the
  // failed grab set a size.
  target.width = target.height = -1;
  EXPECT_THROW(GrabScreen(target), EOutOfResources);
  // Under the leak checker: the device context is back, and no bitmap or canvas is left.
  ExpectSamePixels(*target.picture.Bitmap()->Pixels(), *kept);
  EXPECT_EQ(target.width, -1);
  EXPECT_EQ(target.height, -1);
}

}  // namespace

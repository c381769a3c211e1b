#include "vcl/core/ScreenDevice.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "vcl/core/SysUtils.h"

namespace vcl {

namespace {
// What a program that installed no window system has.
class NoScreen : public ScreenDevice {
 public:
  bool Available() override { return false; }
  PixelFormat Format() override { return PixelFormat{}; }
  int Width() override { return 0; }
  int Height() override { return 0; }
  std::shared_ptr<PixelBuffer> Read(const TRect&) override { throw Exception(SNoCanvasHandle); }
};

class NoScreenHost : public TScreenHost {
 public:
  std::unique_ptr<ScreenDevice> MakeScreenDevice(bool) override { return MakeNoScreen(); }
};

std::unique_ptr<TScreenHost> host;
}  // namespace

std::string TransformName(int transform) {
  // The number is the index, so the order matters: 5 gives "flipped-90", while 9 is outside the
  // table and comes back as "9".
  static const char* const kNames[] = {"normal",  "90",         "180",         "270",
                                       "flipped", "flipped-90", "flipped-180", "flipped-270"};
  return transform >= 0 && transform < 8 ? kNames[transform] : std::to_string(transform);
}

std::shared_ptr<PixelBuffer> ScreenDevice::ReadArriving(const TRect& area, TArrivingRows& rows,
                                                        const TReadStarted& started) {
  std::shared_ptr<PixelBuffer> pixels = Read(area);
  started(pixels);
  rows.Arrive(pixels->Height());
  return pixels;
}

std::vector<TOutputInfo> ScreenDevice::Outputs() {
  if (!Available()) throw Exception(SNoCanvasHandle);
  const int w = Width(), h = Height();
  return {{"screen", Rect(0, 0, w, h), w, h, 1, 0, true}};
}

std::shared_ptr<PixelBuffer> ScreenDevice::ReadDesktop(const TRect&, bool) {
  throw Exception("This desktop offers only its primary screen to the command line");
}

std::optional<TRect> ScreenDevice::FocusedWindow() {
  throw Exception("This desktop does not tell which window has the focus");
}

std::shared_ptr<PixelBuffer> ScreenDevice::ReadFocusedWindow(bool pointer) {
  const std::optional<TRect> window = FocusedWindow();
  if (!window) throw Exception("No window has the focus");
  // A window may hang over the edge: columns 1800 to 2000 on a desktop 1920 wide become 1800 to
  // 1920. The cut is against the box around the outputs, so gaps between them can remain in the
  // area.
  const TRect shown = Intersect(*window, LayoutBounds(Outputs()));
  if (shown.IsEmpty()) throw Exception("The focused window is wholly off the desktop");
  return ReadDesktop(shown, pointer);
}

TRect LayoutBounds(const std::vector<TOutputInfo>& outputs) {
  TRect bounds;
  bool first = true;
  for (const TOutputInfo& output : outputs) {
    const TRect& r = output.Layout;
    if (r.IsEmpty()) continue;
    // The first output with pixels sets the box and later ones widen it: (-1280, 0, 0, 1024) and
    // (0, 0, 1920, 1080) give (-1280, 0, 1920, 1080).
    bounds = first ? r
                   : Rect(std::min(bounds.Left, r.Left), std::min(bounds.Top, r.Top),
                          std::max(bounds.Right, r.Right), std::max(bounds.Bottom, r.Bottom));
    first = false;
  }
  return bounds;
}

void InstallScreenHost(std::unique_ptr<TScreenHost> installed) {
  // The old host takes its device along, so references from ScreenHost or CurrentScreenDevice must
  // not be kept across this call.
  host = std::move(installed);
}

TScreenHost& ScreenHost() {
  if (!host) host = std::make_unique<NoScreenHost>();
  return *host;
}

std::unique_ptr<ScreenDevice> MakeScreenDevice(bool oneShot) {
  return ScreenHost().MakeScreenDevice(oneShot);
}

std::unique_ptr<ScreenDevice> MakeNoScreen() {
  return std::make_unique<NoScreen>();
}

ScreenDevice& CurrentScreenDevice() {
  TScreenHost& current = ScreenHost();
  if (!current.current_) current.current_ = current.MakeScreenDevice(/*oneShot=*/false);
  return *current.current_;
}

std::unique_ptr<ScreenDevice> SetScreenDevice(std::unique_ptr<ScreenDevice> device) {
  return std::exchange(ScreenHost().current_, std::move(device));
}

bool UseScreenForOneGrab() {
  // The returned previous device is dropped here, after the new one has been made.
  SetScreenDevice(MakeScreenDevice(/*oneShot=*/true));
  return CurrentScreenDevice().Available();
}

std::shared_ptr<PixelBuffer> MemoryScreen::Read(const TRect& area) {
  auto copy = PixelBuffer::Allocate(area.Width(), area.Height(), pixels_->Format());
  const int bpp = pixels_->Format().BitsPerPixel;
  for (int y = 0; y < area.Height(); ++y) {
    // Pixels of whole bytes are copied a row at a time; at 4 bits, column 3 starts inside a byte,
    // so such formats go pixel by pixel.
    if (bpp % 8 == 0) {
      const std::size_t bytes = static_cast<std::size_t>(bpp / 8);
      std::memcpy(copy->Row(y),
                  pixels_->Row(area.Top + y) + static_cast<std::size_t>(area.Left) * bytes,
                  static_cast<std::size_t>(area.Width()) * bytes);
    } else {
      for (int x = 0; x < area.Width(); ++x)
        copy->SetPixel(x, y, pixels_->Pixel(area.Left + x, area.Top + y));
    }
  }
  return copy;
}

}  // namespace vcl

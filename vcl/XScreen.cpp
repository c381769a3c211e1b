// Placeholder until the X11 device lands: no screen.
#include "vcl/XScreen.h"

#include "vcl/SysUtils.h"

namespace vcl {
namespace {
class NoScreen : public ScreenDevice {
 public:
  bool Available() override { return false; }
  PixelFormat Format() override { return PixelFormat::Rgb32(); }
  int Width() override { return 0; }
  int Height() override { return 0; }
  std::shared_ptr<PixelBuffer> Read(const TRect&) override { throw Exception(SNoCanvasHandle); }
};
}  // namespace

std::unique_ptr<ScreenDevice> MakeXScreenDevice(XScreenOptions) { return std::make_unique<NoScreen>(); }

}  // namespace vcl

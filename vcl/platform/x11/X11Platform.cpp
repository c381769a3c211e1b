/*
 * Hands the program's requests for a screen device, a clipboard server and a region marked on an
 * overlay to the X11 backend's free functions, keeping no state between calls.
 */
#include "vcl/platform/x11/X11Platform.h"

#include "vcl/platform/x11/XClipboardServer.h"
#include "vcl/platform/x11/XOverlay.h"
#include "vcl/platform/x11/XScreen.h"

namespace vcl::platform::x11 {
namespace {

class X11Platform : public TPlatform {
 public:
  std::unique_ptr<ScreenDevice> MakeScreenDevice(bool oneShot) override {
    // A lasting device gets UseShm without asking further; only a one-shot device depends on
    // OneShotShmWanted().
    return MakeXScreenDevice({.UseShm = !oneShot || OneShotShmWanted(), .OneShot = oneShot});
  }
  std::string CannotConnectMessage() override { return CannotOpenDisplayMessage(); }
  int ServeClipboardInBackground(const std::vector<TClipboardFormat>& formats) override {
    // The x11:: is needed: unqualified, the name would find this method and call it without end.
    return x11::ServeClipboardInBackground(formats);
  }
  void ServeClipboard(const std::vector<TClipboardFormat>& formats, int ready) override {
    // Blocks until the selection is lost and its transfers have ended, so `formats` must outlive
    // the call.
    ServeXClipboard(formats, ready);
  }
  bool MarksRegionOnOverlay() override { return true; }
  std::optional<TRect> MarkRegion(const PixelBuffer& frozen,
                                  const std::vector<TOverlayScreen>& screens, const std::string&,
                                  const std::function<void()>& shown) override {
    return x11::MarkRegionOnOverlay(frozen, screens, shown);
  }
  std::string DidNotAnswerMessage() override { return DisplayDidNotAnswerMessage(); }
};

}  // namespace

std::unique_ptr<TPlatform> MakeX11Platform() {
  return std::make_unique<X11Platform>();
}

}  // namespace vcl::platform::x11

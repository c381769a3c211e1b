#include "vcl/platform/wayland/WaylandPlatform.h"

#include <cstdlib>
#include <optional>
#include <string_view>

#include "vcl/platform/wayland/WaylandClipboardServer.h"
#include "vcl/platform/wayland/WaylandOverlay.h"
#include "vcl/platform/wayland/WaylandScreen.h"

namespace vcl::platform::wayland {
namespace {

class WaylandPlatform : public TPlatform {
 public:
  explicit WaylandPlatform(TDeviceMaker portal) : portalMaker_(portal) {}
  std::unique_ptr<ScreenDevice> MakeScreenDevice(bool) override {
    if (GrabUsesPortal() && portalMaker_) return portalMaker_();
    if (probed_) return std::move(probed_);
    return MakeWaylandScreenDevice();
  }
  std::string CannotConnectMessage() override {
    const char* name = std::getenv("WAYLAND_DISPLAY");
    if (!name || !*name)
      return "cannot connect to the Wayland compositor: WAYLAND_DISPLAY is not set";
    return std::string("cannot connect to the Wayland compositor \"") + name + "\"";
  }
  std::string ScreenProblem() override { return WaylandScreencopyProblem(); }
  // A Wayland session's clipboard is the compositor's; X clients (XWayland) reach only a copy.
  void CheckClipboard() override { CheckWaylandClipboard(); }
  int ServeClipboardInBackground(const std::vector<TClipboardFormat>& formats) override {
    return ServeWaylandClipboardInBackground(formats);
  }
  void ServeClipboard(const std::vector<TClipboardFormat>& formats, int ready) override {
    ServeWaylandClipboard(formats, ready);
  }
  bool GrabNeedsWindowProgram() override { return GrabUsesPortal(); }
  // QUORVANE_SELECT=window keeps the window program's selection window. Where the desktop reads
  // the screen (the portal, KWin's or GNOME's own interfaces), the overlay shows that grab: only a
  // program with the portal's device can make it, so the command line hands --select to the
  // window program, which marks on the overlay where the compositor can show one.
  bool MarksRegionOnOverlay() override {
    const char* select = std::getenv("QUORVANE_SELECT");
    if (select && std::string_view(select) == "window") return false;
    if (GrabUsesPortal()) return portalMaker_ && WaylandCanShowOverlay(Compositor());
    if (!probed_) probed_ = MakeWaylandScreenDevice();
    return WaylandOffersOverlay(*probed_);
  }
  std::optional<TRect> MarkRegion(const PixelBuffer& frozen,
                                  const std::vector<TOverlayScreen>& screens,
                                  const std::string& grabbed,
                                  const std::function<void()>& shown) override {
    return MarkRegionOnWaylandOverlay(frozen, screens, grabbed, shown);
  }

 private:
  // Whether grabs on this session go through the portal: QUORVANE_WAYLAND_GRAB=portal, or a
  // compositor that answers but offers no screencopy (GNOME, KDE). QUORVANE_WAYLAND_GRAB=
  // screencopy never takes the portal. Asks the compositor once per process; the device that
  // answered, connected, is the next one handed out.
  bool GrabUsesPortal() {
    if (portal_) return *portal_;
    const char* grab = std::getenv("QUORVANE_WAYLAND_GRAB");
    const std::string_view wanted = grab ? grab : "";
    if (wanted == "portal") return *(portal_ = true);
    if (wanted == "screencopy") return *(portal_ = false);
    auto device = MakeWaylandScreenDevice();
    const TWaylandProbe found = ProbeWayland(*device);
    if (found == TWaylandProbe::Screencopy)
      probed_ = std::move(device);
    else
      compositor_ = std::move(device);
    return *(portal_ = found == TWaylandProbe::NoScreencopy);
  }
  // A connection that answers questions about the compositor (not a grab's: the portal grabs).
  ScreenDevice& Compositor() {
    if (!compositor_) compositor_ = MakeWaylandScreenDevice();
    return *compositor_;
  }

  TDeviceMaker portalMaker_;
  std::optional<bool> portal_;
  std::unique_ptr<ScreenDevice> probed_;
  std::unique_ptr<ScreenDevice> compositor_;
};

}  // namespace

std::unique_ptr<TPlatform> MakeWaylandPlatform(TDeviceMaker portal) {
  return std::make_unique<WaylandPlatform>(portal);
}

}  // namespace vcl::platform::wayland

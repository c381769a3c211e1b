#include "vcl/platform/Backend.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "vcl/core/SysUtils.h"
#include "vcl/platform/x11/XScreen.h"
#include "vcl/platform/wayland/WaylandScreen.h"

namespace vcl::platform {

TBackendEnvironment TBackendEnvironment::Current() {
  return {std::getenv("QUORVANE_PLATFORM"), std::getenv("WAYLAND_DISPLAY"),
          std::getenv("XDG_SESSION_TYPE")};
}

TBackend ChooseBackend(const TBackendEnvironment& env, std::string* warning) {
  if (env.Platform && *env.Platform) {
    const std::string_view chosen = env.Platform;
    if (chosen == "x11") return TBackend::X11;
    if (chosen == "wayland") return TBackend::Wayland;
    if (warning)
      *warning = "QUORVANE_PLATFORM=" + std::string(chosen) +
                 " names no window system (x11 or wayland); it is ignored";
  }
  if (env.WaylandDisplay && *env.WaylandDisplay) return TBackend::Wayland;
  if (env.SessionType && std::string_view(env.SessionType) == "wayland") return TBackend::Wayland;
  return TBackend::X11;
}

const char* QtPlatformName(TBackend backend) {
  return backend == TBackend::Wayland ? "wayland" : "xcb";
}

TBackend ChosenBackend() {
  std::string warning;
  const TBackend backend = ChooseBackend(TBackendEnvironment::Current(), &warning);
  static const bool warned = [&] {
    if (!warning.empty()) std::fprintf(stderr, "quorvane: %s.\n", warning.c_str());
    return true;
  }();
  (void)warned;
  return backend;
}

std::string CannotConnectMessage() {
  if (ChosenBackend() == TBackend::X11) return CannotOpenDisplayMessage();
  const char* name = std::getenv("WAYLAND_DISPLAY");
  if (!name || !*name) return "cannot connect to the Wayland compositor: WAYLAND_DISPLAY is not set";
  return std::string("cannot connect to the Wayland compositor \"") + name + "\"";
}

void ChooseQtPlatform() {
  const char* qt = std::getenv("QT_QPA_PLATFORM");
  if (qt && *qt) return;
  setenv("QT_QPA_PLATFORM", QtPlatformName(ChosenBackend()), 1);
}

namespace {
TDeviceMaker& PortalMaker() {
  static TDeviceMaker maker = nullptr;
  return maker;
}
// The device that answered the probe, connected: the next MakeScreenDevice hands it out instead
// of connecting again.
std::unique_ptr<ScreenDevice>& Probed() {
  static std::unique_ptr<ScreenDevice> device;
  return device;
}
}  // namespace

void SetPortalMaker(TDeviceMaker maker) {
  PortalMaker() = maker;
}

bool WaylandGrabUsesPortal() {
  static const bool portal = [] {
    const char* grab = std::getenv("QUORVANE_WAYLAND_GRAB");
    const std::string_view wanted = grab ? grab : "";
    if (wanted == "portal") return true;
    if (wanted == "screencopy") return false;
    auto device = MakeWaylandScreenDevice();
    const TWaylandProbe found = ProbeWayland(*device);
    if (found == TWaylandProbe::Screencopy) Probed() = std::move(device);
    return found == TWaylandProbe::NoScreencopy;
  }();
  return portal;
}

std::unique_ptr<ScreenDevice> MakeScreenDevice(const TScreenOptions& options) {
  if (ChosenBackend() == TBackend::X11) return MakeXScreenDevice({.UseShm = !options.OneShot});
  if (WaylandGrabUsesPortal() && PortalMaker()) return PortalMaker()();
  if (Probed()) return std::move(Probed());
  return MakeWaylandScreenDevice();
}

}  // namespace vcl::platform

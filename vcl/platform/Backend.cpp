#include "vcl/platform/Backend.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "vcl/XScreen.h"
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

void ChooseQtPlatform() {
  const char* qt = std::getenv("QT_QPA_PLATFORM");
  if (qt && *qt) return;
  setenv("QT_QPA_PLATFORM", QtPlatformName(ChosenBackend()), 1);
}

std::unique_ptr<ScreenDevice> MakeScreenDevice(const TScreenOptions& options) {
  if (ChosenBackend() == TBackend::Wayland) return MakeWaylandScreenDevice();
  return MakeXScreenDevice({.UseShm = !options.OneShot});
}

}  // namespace vcl::platform

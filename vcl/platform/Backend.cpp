#include "vcl/platform/Backend.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "vcl/platform/support/BackgroundServer.h"
#include "vcl/core/SysUtils.h"
#if QUORVANE_HAVE_X11
#include "vcl/platform/x11/X11Platform.h"
#endif
#if QUORVANE_HAVE_WAYLAND
#include "vcl/platform/wayland/WaylandPlatform.h"
#endif

namespace vcl::platform {

TBackendEnvironment TBackendEnvironment::Current() {
  // These pointers lead into the environment itself, so a later setenv may invalidate them;
  // ChosenBackend uses them at once.
  return {std::getenv("QUORVANE_PLATFORM"), std::getenv("WAYLAND_DISPLAY"),
          std::getenv("XDG_SESSION_TYPE")};
}

TBackend ChooseBackend(const TBackendEnvironment& env, std::string* warning) {
  // An empty variable counts as unset, without a warning. The match is exact: "X11" draws the
  // warning and falls through to the session's variables.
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
  // The initializer of a static runs once, so the warning is printed at most once though each call
  // reads the environment again.
  static const bool warned = [&] {
    if (!warning.empty()) std::fprintf(stderr, "quorvane: %s.\n", warning.c_str());
    return true;
  }();
  (void)warned;
  return backend;
}

namespace {
TDeviceMaker& Portal() {
  static TDeviceMaker maker = nullptr;
  return maker;
}

// A window system this build left out (QUORVANE_X11=OFF, QUORVANE_WAYLAND=OFF): every service
// says so, in one line.
class MissingPlatform : public TPlatform {
 public:
  MissingPlatform(const char* name, const char* qt)
      : lacking_(std::string("This quorvane was built without ") + name), qt_(qt) {}
  std::string Lacking() override { return lacking_; }
  std::unique_ptr<ScreenDevice> MakeScreenDevice(bool) override { return MakeNoScreen(); }
  std::string CannotConnectMessage() override { return lacking_; }
  void CheckClipboard() override { throw Exception(lacking_); }
  int ServeClipboardInBackground(const std::vector<TClipboardFormat>&) override {
    throw Exception(lacking_);
  }
  // Failure goes out through `ready` here, where the two methods above throw.
  void ServeClipboard(const std::vector<TClipboardFormat>&, int ready) override {
    ReportFailure(ready, lacking_);
  }
  const char* QtPlatformName() override { return qt_; }

 private:
  std::string lacking_;
  const char* qt_;
};

std::unique_ptr<TPlatform> MakePlatform(TBackend backend) {
  switch (backend) {
    case TBackend::X11:
#if QUORVANE_HAVE_X11
      return MakeX11Platform();
#else
      return std::make_unique<MissingPlatform>("X11", QtPlatformName(backend));
#endif
    case TBackend::Wayland:
#if QUORVANE_HAVE_WAYLAND
      // Handing over the slot's address, not its present value, lets a maker set later still be
      // found.
      return MakeWaylandPlatform(&Portal());
#else
      return std::make_unique<MissingPlatform>("Wayland", QtPlatformName(backend));
#endif
  }
  return nullptr;
}
}  // namespace

void SetPortalMaker(TDeviceMaker maker) {
  Portal() = maker;
}

TPlatform& ThePlatform() {
  // Later changes to the environment no longer matter once this is set.
  static const std::unique_ptr<TPlatform> platform = MakePlatform(ChosenBackend());
  return *platform;
}

void Install() {
  // Without captures the lambda converts to the plain function pointer the maker type requires.
  SetScreenDeviceMaker([](bool oneShot) { return ThePlatform().MakeScreenDevice(oneShot); });
}

void ChooseQtPlatform() {
  const char* qt = std::getenv("QT_QPA_PLATFORM");
  if (qt && *qt) return;
  // The 1 overwrites: a variable that is set but empty gets past the test above, and with 0 it
  // would stay empty.
  setenv("QT_QPA_PLATFORM", ThePlatform().QtPlatformName(), 1);
}

}  // namespace vcl::platform

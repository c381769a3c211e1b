// The one place that knows which window systems this build has: it chooses the backend, names
// Qt's platform for it, and makes the backends' objects, the platform object (Platform.h) and,
// for the windows, their services (Gui.h). Nothing includes it. It is compiled twice: into
// vcl_platform (the command line's, no Qt) and, with QUORVANE_WINDOWS, into vcl_platform_gui
// for the window services, so that the command line links no window code; each half defines its
// own functions, and the table of window systems is the same in both.
#ifndef QUORVANE_HAVE_X11
#define QUORVANE_HAVE_X11 0
#endif
#ifndef QUORVANE_HAVE_WAYLAND
#define QUORVANE_HAVE_WAYLAND 0
#endif
#ifndef QUORVANE_HAVE_PORTAL
#define QUORVANE_HAVE_PORTAL 0
#endif

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vcl/platform/Backend.h"
#include "vcl/platform/Platform.h"
#if QUORVANE_WINDOWS
#include "vcl/platform/Gui.h"
#if QUORVANE_HAVE_X11
#include "vcl/platform/x11/X11Windows.h"
#endif
#if QUORVANE_HAVE_WAYLAND
#include "vcl/platform/wayland/WaylandWindows.h"
#endif
#if QUORVANE_HAVE_PORTAL
#include "vcl/platform/portal/PortalScreen.h"
#endif
#else
#include "vcl/core/SysUtils.h"
#include "vcl/platform/support/BackgroundServer.h"
#if QUORVANE_HAVE_X11
#include "vcl/platform/x11/X11Platform.h"
#endif
#if QUORVANE_HAVE_WAYLAND
#include "vcl/platform/wayland/WaylandPlatform.h"
#endif
#endif

namespace vcl::platform {

namespace {

// A window system: our name for it, Qt's, and whether this build has it.
struct TSystem {
  TBackend Backend;
  const char* Name;
  const char* Qt;
  bool Built;
};

constexpr TSystem kSystems[] = {
    {TBackend::X11, "X11", "xcb", QUORVANE_HAVE_X11},
    {TBackend::Wayland, "Wayland", "wayland", QUORVANE_HAVE_WAYLAND},
};

constexpr const TSystem& SystemOf(TBackend backend) {
  for (const TSystem& system : kSystems)
    if (system.Backend == backend) return system;
  return kSystems[0];
}

}  // namespace

#if !QUORVANE_WINDOWS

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
  return SystemOf(backend).Qt;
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

namespace {

// A window system this build left out (QUORVANE_X11=OFF, QUORVANE_WAYLAND=OFF): every service
// says so, in one line.
class MissingPlatform : public TPlatform {
 public:
  explicit MissingPlatform(const char* name)
      : lacking_(std::string("This quorvane was built without ") + name) {}
  std::string Lacking() override { return lacking_; }
  std::unique_ptr<ScreenDevice> MakeScreenDevice(bool) override { return MakeNoScreen(); }
  std::string CannotConnectMessage() override { return lacking_; }
  void CheckClipboard() override { throw Exception(lacking_); }
  int ServeClipboardInBackground(const std::vector<TClipboardFormat>&) override {
    throw Exception(lacking_);
  }
  void ServeClipboard(const std::vector<TClipboardFormat>&, int ready) override {
    support::ReportFailure(ready, lacking_);
  }

 private:
  std::string lacking_;
};

std::unique_ptr<TPlatform> MakePlatform(TBackend backend, TDeviceMaker portal) {
  (void)portal;
  switch (backend) {
    case TBackend::X11:
#if QUORVANE_HAVE_X11
      return x11::MakeX11Platform();
#else
      break;
#endif
    case TBackend::Wayland:
#if QUORVANE_HAVE_WAYLAND
      return wayland::MakeWaylandPlatform(portal);
#else
      break;
#endif
  }
  return std::make_unique<MissingPlatform>(SystemOf(backend).Name);
}

}  // namespace

TPlatform& ThePlatform() {
  if (auto* installed = dynamic_cast<TPlatform*>(&ScreenHost())) return *installed;
  Install();
  return static_cast<TPlatform&>(ScreenHost());
}

void Install(TDeviceMaker portal) {
  InstallScreenHost(MakePlatform(ChosenBackend(), portal));
}

void ChooseQtPlatform() {
  const char* qt = std::getenv("QT_QPA_PLATFORM");
  if (qt && *qt) return;
  setenv("QT_QPA_PLATFORM", QtPlatformName(ChosenBackend()), 1);
}

#else  // QUORVANE_WINDOWS

namespace {

// The windows of a Qt platform that no backend of this build serves (Qt's offscreen one, or a
// window system left out): Qt's own drawing and bell, and what the platform is known to do.
class QtWindows : public TWindowServices {
 public:
  explicit QtWindows(std::string_view qt) : qt_(qt) {}
  bool HasCapability(TCapability capability) const override {
    const bool x = qt_ == SystemOf(TBackend::X11).Qt;
    switch (capability) {
      case WindowsWaitForTheManager:
        return qt_ != "offscreen";
      case WindowManagerReportsMinimized:
        return !IsWayland(qt_);
      case WindowBuffersHaveAlpha:
        return !x;
      case QtHandsTheClipboardOverAtExit:
        return x;
      default:
        return false;
    }
  }
  // Qt names its Wayland platforms by their buffers ("wayland-egl"): all are the compositor's.
  static bool IsWayland(std::string_view qt) {
    return qt.starts_with(SystemOf(TBackend::Wayland).Qt);
  }

 private:
  std::string qt_;
};

std::unique_ptr<TWindowServices> MakeWindowServices(std::string_view qt) {
  if (qt == SystemOf(TBackend::X11).Qt) {
#if QUORVANE_HAVE_X11
    return x11::MakeX11WindowServices();
#endif
  } else if (QtWindows::IsWayland(qt)) {
#if QUORVANE_HAVE_WAYLAND
    return wayland::MakeWaylandWindowServices();
#endif
  }
  return std::make_unique<QtWindows>(qt);
}

}  // namespace

TWindowServices& TPlatform::WindowServices(std::string_view qt) {
  if (!windows_ || windowsFor_ != qt) {
    windows_ = MakeWindowServices(qt);
    windowsFor_ = qt;
  }
  return *windows_;
}

void InstallWindowServices() {
  // Desktops without screencopy (GNOME, KDE) are read through the portal, here in the window
  // program; the command line hands such grabs over to it.
#if QUORVANE_HAVE_PORTAL
  Install(&portal::MakePortalScreenDevice);
#else
  Install();
#endif
}

#endif  // QUORVANE_WINDOWS

}  // namespace vcl::platform

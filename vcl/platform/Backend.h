#pragma once
// Which window system the program talks to, chosen once, here, from the environment:
//
//   QUORVANE_PLATFORM=x11|wayland      the user's (or a test's) choice, above all else
//   WAYLAND_DISPLAY set, or XDG_SESSION_TYPE=wayland   Wayland
//   otherwise                          X11
//
// The choice gives both the screen device and the platform Qt draws the windows with.
#include <memory>
#include <string>

#include "vcl/platform/ScreenDevice.h"

namespace vcl::platform {

enum class TBackend { X11, Wayland };

// The environment variables the choice reads; null for an unset one.
struct TBackendEnvironment {
  const char* Platform = nullptr;        // QUORVANE_PLATFORM
  const char* WaylandDisplay = nullptr;  // WAYLAND_DISPLAY
  const char* SessionType = nullptr;     // XDG_SESSION_TYPE
  static TBackendEnvironment Current();
};

// The backend for `env`. A QUORVANE_PLATFORM that names neither system is ignored, and
// `warning` (when given) says so.
TBackend ChooseBackend(const TBackendEnvironment& env, std::string* warning = nullptr);

// Qt's name of the platform for a backend: "xcb" or "wayland".
const char* QtPlatformName(TBackend backend);

// Before the QApplication is made: Qt draws on the chosen window system. A QT_QPA_PLATFORM the
// user set is left alone; it names one of Qt's platforms, which is more precise than ours.
void ChooseQtPlatform();

struct TScreenOptions {
  // A process that grabs once: no buffers kept for a next grab.
  bool OneShot = false;
};
// The screen device of the chosen backend. On Wayland: the compositor's screencopy where it
// offers it, else the desktop portal (when a maker is installed, see below).
std::unique_ptr<ScreenDevice> MakeScreenDevice(const TScreenOptions& options = {});

// The portal device needs Qt D-Bus and Qt Gui, which the command line does without: the window
// program installs its maker here (vcl/platform/portal/PortalScreen.h).
using TDeviceMaker = std::unique_ptr<ScreenDevice> (*)();
void SetPortalMaker(TDeviceMaker maker);
// Whether grabs on this Wayland session go through the portal: QUORVANE_WAYLAND_GRAB=portal, or
// a compositor that answers but offers no screencopy (GNOME, KDE). QUORVANE_WAYLAND_GRAB=
// screencopy never takes the portal. Asks the compositor once per process.
bool WaylandGrabUsesPortal();

// The chosen backend (ChooseBackend of this process's environment).
TBackend ChosenBackend();

// Why the chosen window system cannot be reached: the X display's words (CannotOpenDisplayMessage)
// or the Wayland compositor's.
std::string CannotConnectMessage();

// Why the screen cannot be read on an X server that is XWayland: its root window holds no
// picture of what the compositor shows.
inline constexpr const char* SXWaylandRefused =
    "The screen cannot be read through XWayland; start the program as a Wayland client "
    "(WAYLAND_DISPLAY set, or QUORVANE_PLATFORM=wayland) so that it reads the screen from the "
    "compositor";

}  // namespace vcl::platform

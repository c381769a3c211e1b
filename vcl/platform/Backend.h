#pragma once
// Which window system the program talks to, chosen once, here, from the environment:
//
//   QUORVANE_PLATFORM=x11|wayland      the user's (or a test's) choice, above all else
//   WAYLAND_DISPLAY set, or XDG_SESSION_TYPE=wayland   Wayland
//   otherwise                          X11
//
// The choice gives the platform object (Platform.h) and so the screen device, the clipboard's
// server and the platform Qt draws the windows with. Only this folder sees it; the chooser
// (Chooser.cpp) makes the backends' objects from it.
#include <string>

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

// The chosen backend (ChooseBackend of this process's environment).
TBackend ChosenBackend();

}  // namespace vcl::platform

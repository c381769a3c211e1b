#pragma once
// The Wayland backend's services (Platform.h): the compositor's screencopy as the screen, or the
// desktop portal where the compositor offers none (GNOME, KDE), and the clipboard's server on
// data-control.
#include <memory>

#include "vcl/platform/Platform.h"

namespace vcl::platform::wayland {

// `portal`: the portal's device maker, where the program has one (the window program).
std::unique_ptr<TPlatform> MakeWaylandPlatform(TDeviceMaker portal);

}  // namespace vcl::platform::wayland

#pragma once
// The Wayland backend's services (Platform.h): the compositor's screencopy as the screen, or the
// desktop portal where the compositor offers none (GNOME, KDE), and the clipboard's server on
// data-control.
#include <memory>

#include "vcl/platform/Backend.h"
#include "vcl/platform/Platform.h"

namespace vcl::platform {

// `portal`: where the window program installs the portal's device maker (SetPortalMaker), read
// when a device is made.
std::unique_ptr<TPlatform> MakeWaylandPlatform(const TDeviceMaker* portal);

}  // namespace vcl::platform

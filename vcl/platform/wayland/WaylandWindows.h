#pragma once
// The Wayland backend's services to the windows (Gui.h), on Qt's own Wayland connection: the
// picture's own surface, the real scale of an output, bringing a window back to the front.
#include <memory>

#include "vcl/platform/Gui.h"

namespace vcl::platform::wayland {

std::unique_ptr<TWindowServices> MakeWaylandWindowServices();

}  // namespace vcl::platform::wayland

#pragma once
// The X11 backend's services to the windows (Gui.h), on Qt's own X connection: the presenter
// that draws into a native window, the watch on a window another client destroys.
#include <memory>

#include "vcl/platform/Gui.h"

namespace vcl::platform::x11 {

std::unique_ptr<TWindowServices> MakeX11WindowServices();

}  // namespace vcl::platform::x11

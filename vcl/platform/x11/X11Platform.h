#pragma once
// The X11 backend's services (Platform.h): the X display as the screen, the clipboard's server
// on the CLIPBOARD selection, Xlib's words for a display that cannot be opened.
#include <memory>
#include <string>

#include "vcl/platform/Platform.h"

namespace vcl::platform::x11 {

std::unique_ptr<TPlatform> MakeX11Platform();

}  // namespace vcl::platform::x11

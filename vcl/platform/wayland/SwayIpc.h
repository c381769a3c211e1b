#pragma once
// sway's own IPC (i3's protocol over the Unix socket named by $SWAYSOCK): what the Wayland
// protocols do not tell, which window has the focus and where it lies.
#include <optional>
#include <string>

#include "vcl/core/Graphics.h"

namespace vcl::platform::wayland {

// The focused window's rectangle in the layout, its borders and title bar included, from the
// tree that sway's GET_TREE answers (JSON); nullopt when the focus is on no window (an empty
// workspace). Throws Exception for a tree that cannot be read.
std::optional<TRect> FocusedRectInTree(const std::string& tree);

// The same of the sway at $SWAYSOCK; throws Exception when there is none or it does not answer.
std::optional<TRect> SwayFocusedWindow();

}  // namespace vcl::platform::wayland

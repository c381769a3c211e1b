#pragma once
// The Wayland clipboard served by a background process of the command line's own, through the
// compositor's data-control protocol (wlroots' zwlr_data_control_manager_v1: sway, labwc, Wayfire,
// Hyprland, river, niri): a client with no window and no keyboard focus may set the selection.
#include <vector>

#include "vcl/core/ClipboardData.h"

namespace vcl::platform::wayland {

// The compositor of WAYLAND_DISPLAY offers data-control and a seat; throws Exception saying which
// it lacks otherwise, or that it cannot be reached or did not answer.
void CheckWaylandClipboard();

// As ServeClipboardInBackground (XClipboardServer.h) for the first seat's selection: each of
// `formats` is written to whoever asks, and the server ends when another client sets the
// selection (and the pastes under way then are done or have stalled) or the compositor goes.
int ServeWaylandClipboardInBackground(const std::vector<TClipboardFormat>& formats);

// The server itself, in the process that StartClipboardServer started.
void ServeWaylandClipboard(const std::vector<TClipboardFormat>& formats, int ready);

}  // namespace vcl::platform::wayland

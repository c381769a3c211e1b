#pragma once
// The Wayland clipboard served by a background process of the command line's own, through the
// compositor's data-control protocol (ext_data_control_manager_v1, or wlroots'
// zwlr_data_control_manager_v1: sway, labwc, Wayfire, Hyprland, river, niri, KWin), with which a
// client with no window and no keyboard focus may set the selection. Where neither is offered
// (GNOME Shell, weston), the server sets it through the core data device as a window does, with
// the keyboard focus of a window of one transparent pixel that it maps for that moment.
#include <vector>

#include "vcl/core/ClipboardData.h"

namespace vcl::platform::wayland {

// The compositor of WAYLAND_DISPLAY offers data-control and a seat, or else a window's clipboard
// and a seat with a keyboard; throws Exception saying which it lacks otherwise, or that it cannot
// be reached or did not answer. Whether the desktop gives the window the focus only the server
// finds out.
void CheckWaylandClipboard();

// As ServeClipboardInBackground (XClipboardServer.h) for the first seat's selection: each of
// `formats` is written to whoever asks, and the server ends when another client sets the
// selection (and the pastes under way then are done or have stalled) or the compositor goes.
int ServeWaylandClipboardInBackground(const std::vector<TClipboardFormat>& formats);

// The server itself, in the process that StartClipboardServer started.
void ServeWaylandClipboard(const std::vector<TClipboardFormat>& formats, int ready);

}  // namespace vcl::platform::wayland

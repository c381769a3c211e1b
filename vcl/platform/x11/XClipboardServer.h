#pragma once
// The X clipboard served by a background process of the command line's own, as the usual
// clipboard tools do: the command returns at once, and the picture stays pasteable until another
// program takes the clipboard. Xlib only: the server loads no Qt Gui.
#include <vector>

#include "vcl/core/ClipboardData.h"

namespace vcl::platform::x11 {

// Starts the server (BackgroundServer.h), which owns the CLIPBOARD selection and answers
// TARGETS, TIMESTAMP and each of `formats`, large ones by INCR, and which ends when another
// client takes the selection (and the transfers under way then are done or have stalled) or the
// X server goes. Returns once it owns the selection, with its process id. Throws Exception when
// there is no display, it does not answer, or the selection could not be taken.
int ServeClipboardInBackground(const std::vector<TClipboardFormat>& formats);

// The server itself, in the process that StartClipboardServer started: reports on
// `ready`, then serves until it ends as above.
void ServeXClipboard(const std::vector<TClipboardFormat>& formats, int ready);

}  // namespace vcl::platform::x11

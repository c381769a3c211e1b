#pragma once
// The X clipboard served by a background process of the command line's own, as the usual
// clipboard tools do: the command returns at once, and the picture stays pasteable until another
// program takes the clipboard. Xlib only: the command line loads no Qt Gui.
#include <vector>

#include "vcl/core/ClipboardData.h"

namespace vcl {

// Forks a detached process (a session of its own, none of this process's streams or descriptors,
// no window shown) that owns the CLIPBOARD selection and answers TARGETS, TIMESTAMP and each of
// `formats`, large ones by INCR, and that ends when another client takes the selection or the X
// server goes. Returns once that process owns the selection, with its process id. Throws
// Exception when there is no display or the selection could not be taken (BackgroundServer.h).
int ServeClipboardInBackground(const std::vector<TClipboardFormat>& formats);

}  // namespace vcl

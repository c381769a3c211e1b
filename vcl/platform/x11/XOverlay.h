#pragma once
// The region marked on an overlay of the primary output: a window of the X11 backend's own, over
// Xlib alone (no toolkit), so that the command line shows it within a few milliseconds of its grab.
#include <functional>
#include <optional>

#include "vcl/core/Graphics.h"
#include "vcl/core/Types.h"

namespace vcl::platform::x11 {

// Shows `frozen` (the primary output's grab, in the screen's format) over the primary output, one
// picture pixel per device pixel, in an override-redirect window that holds the pointer and the
// keyboard, whatever window manager runs or none; returns the box marked on it, in the picture's
// pixels, or nullopt when the user cancelled or another client destroyed the window. `shown` is
// called once the picture is on the screen. Throws Exception when the overlay cannot be shown
// (the pointer or the keyboard held by another client longer than a moment).
std::optional<TRect> MarkRegionOnOverlay(const PixelBuffer& frozen,
                                         const std::function<void()>& shown);

}  // namespace vcl::platform::x11

#pragma once
// The region marked on an overlay of the primary output, another one or the whole desktop: a window of the X11 backend's own, over
// Xlib alone (no toolkit), so that the command line shows it within a few milliseconds of its grab.
#include <functional>
#include <optional>
#include <vector>

#include "vcl/core/Graphics.h"
#include "vcl/core/RegionMarking.h"
#include "vcl/core/Types.h"

namespace vcl::platform::x11 {

// Shows `frozen` (a grab in the screen's format) one picture pixel per device pixel over the
// outputs `screens` name, where their parts of it lie (none: `frozen` is the primary output's
// grab, shown over that output), in one override-redirect window that holds the pointer and the
// keyboard, whatever window manager runs or none; returns the box marked on it, in the picture's
// pixels, or nullopt when the user cancelled or another client destroyed the window. `shown` is
// called once the picture is on the screen. Throws Exception when the overlay cannot be shown
// (the pointer or the keyboard held by another client longer than a moment).
std::optional<TRect> MarkRegionOnOverlay(const PixelBuffer& frozen,
                                         const std::vector<TOverlayScreen>& screens,
                                         const std::function<void()>& shown);

}  // namespace vcl::platform::x11

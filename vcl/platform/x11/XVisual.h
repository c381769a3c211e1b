#pragma once
// The pixel layout of an X visual, for the layer's X code (the screen device, the presenter).
// Includes Xlib: keep it out of headers that Qt code includes first.
#include <cstdint>
#include <vector>

#include "vcl/core/Graphics.h"

// After the layer's headers: Xlib's macros would break them.
#include "vcl/platform/x11/XLib.h"

namespace vcl::platform::x11 {

// Bits per pixel the server stores `depth` in; should it not list the depth, the smallest
// storage that holds it.
int BitsPerPixelOf(Display* d, int depth);

// The colours (0x00RRGGBB) of a palette visual's pixel values in `colormap`.
std::vector<std::uint32_t> Palette(Display* d, Visual* visual, Colormap colormap, int depth);

// Pixels of `visual` at `depth`: true colour from its masks, else indexes into `colormap`.
PixelFormat FormatOf(Display* d, Visual* visual, int depth, Colormap colormap);

}  // namespace vcl::platform::x11

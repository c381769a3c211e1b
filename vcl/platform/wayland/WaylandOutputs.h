#pragma once
// The outputs of the compositor at $WAYLAND_DISPLAY as its logical layout has them: where each
// lies and how large it is there (xdg-output), how many device pixels it has (its mode, turned by
// its transform), and which one is primary (KDE's output order where the compositor offers it,
// else the first announced, as Qt 6.4 takes it). Asked on a connection of its own.
#include <string>
#include <vector>

#include "vcl/core/Graphics.h"
#include "vcl/core/ScreenDevice.h"

namespace vcl::platform::wayland {

struct TLayoutOutput {
  std::string Name;
  TRect Logical;                          // in the compositor's layout coordinates
  int DeviceWidth = 0, DeviceHeight = 0;  // as the user sees it (a 90° output is tall)
  int Transform = 0;                      // wl_output's numbering
  bool Primary = false;
};

// How many device pixels one logical pixel of a client's surface covers on an output whose current
// mode is `modeWidth` wide (turned as the output is seen), whose xdg-output logical size is
// `logicalWidth` and whose wl_output scale is `outputScale`: the mode against the logical size,
// which shows a fractional scale (1.5) where wl_output's is a whole number (2). A compositor that
// lays its outputs out in device pixels (mutter's physical layout mode) gives a logical size
// equal to the mode at every scale; a surface there covers wl_output's scale. 0 when unknown.
double SurfaceScale(int modeWidth, int logicalWidth, int outputScale);

// Empty, with `error` set, when the compositor cannot be asked.
std::vector<TLayoutOutput> QueryOutputLayout(std::string& error);

// The outputs as the command line lists them: the scale is the device pixels against the
// logical size, which shows a fractional scale where wl_output's is whole.
std::vector<TOutputInfo> OutputInfos(const std::vector<TLayoutOutput>& layout);

}  // namespace vcl::platform::wayland

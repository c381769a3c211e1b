#pragma once
// The outputs of the compositor at $WAYLAND_DISPLAY as its logical layout has them: where each
// lies and how large it is there (xdg-output), how many device pixels it has (its mode, turned by
// its transform), and which one is primary (KDE's output order where the compositor offers it,
// else the first announced, as Qt 6.4 takes it). Asked on a connection of its own.
#include <string>
#include <vector>

#include "vcl/core/Graphics.h"

namespace vcl::platform::wayland {

struct TLayoutOutput {
  std::string Name;
  TRect Logical;                          // in the compositor's layout coordinates
  int DeviceWidth = 0, DeviceHeight = 0;  // as the user sees it (a 90° output is tall)
  bool Primary = false;
};

// Empty, with `error` set, when the compositor cannot be asked.
std::vector<TLayoutOutput> QueryOutputLayout(std::string& error);

}  // namespace vcl::platform::wayland

#pragma once
// The X display as the screen device.
#include <memory>

#include "vcl/ScreenDevice.h"

namespace vcl {

struct XScreenOptions {
  // Read with MIT-SHM where the server offers it; otherwise, and whenever it fails, XGetImage.
  bool UseShm = true;
};

// Opens the display named by $DISPLAY lazily, at the first use.
std::unique_ptr<ScreenDevice> MakeXScreenDevice(XScreenOptions options = {});

}  // namespace vcl

#pragma once
// The few system calls the program makes, over the screen device.
#include "vcl/Graphics.h"

namespace vcl {

using HWND = void*;

// The screen's device context: the primary monitor, origin at its top-left corner. Null when no
// screen can be had.
HDC GetDC(HWND window);
int ReleaseDC(HWND window, HDC dc);

inline constexpr int SM_CXSCREEN = 0;
inline constexpr int SM_CYSCREEN = 1;
int GetSystemMetrics(int index);

// Sounds the system bell.
bool MessageBeep(unsigned type);

// What a device context stands for.
struct TDeviceContext {
  int refs = 0;
};

}  // namespace vcl

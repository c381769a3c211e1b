#pragma once
// The few system calls the program makes, over the screen device.
#include "vcl/core/Graphics.h"

namespace vcl {

using HWND = void*;

// The screen's device context: the primary monitor, origin at its top-left corner. Null when no
// screen can be had. Any window stands for the screen here.
HDC GetDC(HWND window);
// 1 when `dc` came from GetDC and is released now, 0 otherwise.
int ReleaseDC(HWND window, HDC dc);

inline constexpr int SM_CXSCREEN = 0;
inline constexpr int SM_CYSCREEN = 1;
// The primary monitor's width or height; 0 when there is no screen or the index is unknown.
int GetSystemMetrics(int index);

// A device context: GetDC hands out only the screen's, one object per call, which ReleaseDC
// frees.
struct TDeviceContext {};

}  // namespace vcl

#pragma once
// The X display as the screen device.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vcl/core/ScreenDevice.h"

// Xlib's connection, without Xlib.
typedef struct _XDisplay Display;

namespace vcl::platform::x11 {

// The ways a read can go.
enum class XRead {
  NotYet,        // nothing read yet
  KeptSegment,   // a shared segment kept for the process, copied out: cheap when repeated
  FreshSegment,  // a shared segment made for this read, whose pages become the grab's pixels
  GetImage,      // through the connection's socket
};

struct XScreenOptions {
  // Read with MIT-SHM where the server offers it; otherwise, and whenever it fails, GetImage.
  // The environment variable QUORVANE_XSHM=0 turns it off as well.
  bool UseShm = true;
  // A program that grabs once: each shared-memory read gets a segment of its own, passed to the
  // server as a file descriptor (MIT-SHM 1.2, a local server only), whose pages become the
  // grab's, and nothing is kept for a next read.
  bool OneShot = false;
  // Where the device notes how each read went, for the tests and the benchmarks; may be null.
  XRead* Used = nullptr;
};

// Whether a one-shot reader should read through shared memory: only when QUORVANE_XSHM=1 asks
// for it. Without huge pages for shared memory (Debian's default), the pages of a fresh segment
// fault in one by one on both sides and the read is slower than one GetImage through the socket
// (see the one-shot benchmark in the README).
bool OneShotShmWanted();

// Opens the display named by $DISPLAY lazily, at the first use, and again when $DISPLAY names
// another display than the open one.
std::unique_ptr<ScreenDevice> MakeXScreenDevice(XScreenOptions options = {});

// Why the display named by DISPLAY cannot be used: "cannot open display \":1\"", or that DISPLAY
// is not set. The command line and the window program say it in the same words.
std::string CannotOpenDisplayMessage();
// An X server that takes the connection but answers nothing (stopped): "The X server :1 did not
// answer".
std::string DisplayDidNotAnswerMessage();

// The decisions of the X device that need no display, apart so that they can be tested alone.

struct Monitor {
  int X = 0, Y = 0, Width = 0, Height = 0;
  bool Primary = false;
};

// The primary monitor (else the first one, else the whole root window) in root coordinates,
// clipped to the root window, which a shrunken screen may have made smaller than a monitor.
// Monitors wholly off the screen are left out.
TRect PrimaryArea(const std::vector<Monitor>& monitors, int rootWidth, int rootHeight);

// A true-colour format from a visual's masks. A zero mask (which a broken server or driver can
// report) would make the format look like a palette one, so the usual layout of the depth
// stands in for the masks then.
PixelFormat TrueColorFormat(int bitsPerPixel, int depth, std::uint32_t red, std::uint32_t green,
                            std::uint32_t blue);

// An image's layout as the server sent it.
struct ImageOrder {
  bool MsbFirstBytes = false;  // image byte order
  bool MsbFirstBits = true;    // bitmap bit order (1 bit per pixel)
  int BitmapUnit = 32;         // bits of one scanline unit (1 bit per pixel)
};
// Rewrites `height` rows of `width` pixels in place into the storage convention of PixelBuffer
// (little-endian pixels, leftmost pixel in the highest bits). Nothing to do for the usual
// little-endian server.
void ToStorageOrder(std::uint8_t* data, int width, int height, int stride, int bitsPerPixel,
                    const ImageOrder& order);

// The pointer's image, ARGB with premultiplied alpha as XFixes hands it, composited over
// `pixels`, whose top-left pixel is (left, top) of the root window; the image's top-left pixel is
// at (x, y) there. What of the image falls outside `pixels` is left out.
void DrawCursor(PixelBuffer& pixels, int left, int top, const std::uint32_t* argb, int width,
                int height, int x, int y);

// A window's area as the user sees it: the client's rectangle grown by the frame extents
// (left, right, top, bottom) its window manager gives it.
TRect WithFrame(const TRect& client, const long extents[4]);

// What the X device knows of the desktop beyond the primary monitor (XDesktop.cpp).
//
// The RandR monitors by name, clipped to the root window; the whole root window as one output,
// "screen", where there are none.
std::vector<TOutputInfo> DesktopOutputs(Display* display, bool randr);
// The active window (_NET_ACTIVE_WINDOW, else the input focus) with its frame, in root
// coordinates; nullopt when no window has the focus.
std::optional<TRect> ActiveWindowArea(Display* display);
// Draws the pointer into `pixels`, which hold the root window's area at (left, top). Throws when
// the server lacks XFixes, which alone hands out the pointer's image.
void DrawPointer(Display* display, PixelBuffer& pixels, int left, int top);

// The monitors RandR (1.5) reports on the root window `root`, active ones only.
std::vector<Monitor> ReadMonitors(Display* display, unsigned long root);

}  // namespace vcl::platform::x11

namespace vcl::platform::x11 {

// Why the screen cannot be read on an X server that is XWayland: its root window holds no
// picture of what the compositor shows.
inline constexpr const char* SXWaylandRefused =
    "The screen cannot be read through XWayland; start the program as a Wayland client "
    "(WAYLAND_DISPLAY set, or QUORVANE_PLATFORM=wayland) so that it reads the screen from the "
    "compositor";

}  // namespace vcl::platform::x11

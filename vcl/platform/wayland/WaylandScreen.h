#pragma once
// The screen device of a Wayland session whose compositor lets clients copy an output
// (wlroots-based ones: sway, labwc, Wayfire, river; Hyprland, niri): a connection of its own to
// the compositor named by $WAYLAND_DISPLAY, one frame of the primary output per grab.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vcl/core/ScreenDevice.h"

namespace vcl::platform::wayland {

// Connects lazily, at the first use, and again when $WAYLAND_DISPLAY names another compositor
// or the connection broke.
std::unique_ptr<ScreenDevice> MakeWaylandScreenDevice();

// A window as the compositor's toplevel list describes it.
struct TToplevel {
  std::string Identifier;  // the compositor's own, unique for the window's life
  std::string Title, AppId;
};

// The windows of the compositor behind `device` (one made by MakeWaylandScreenDevice), in its
// order, through ext-foreign-toplevel-list; throws where the compositor does not list them.
std::vector<wayland::TToplevel> WaylandToplevels(ScreenDevice& device);
// One window's content through image-copy-capture's toplevel source, at the compositor's format.
std::shared_ptr<PixelBuffer> ReadWaylandToplevel(ScreenDevice& device,
                                                 const std::string& identifier);

// What a device made by MakeWaylandScreenDevice finds at $WAYLAND_DISPLAY (it connects).
enum class TWaylandProbe { Screencopy, NoScreencopy, NoCompositor };
TWaylandProbe ProbeWayland(ScreenDevice& device);

// Whether the compositor behind `device` can show the command line's overlay over the output it
// copies (a layer shell beside the copy protocol).
bool WaylandOffersOverlay(ScreenDevice& device);
// Whether the compositor behind `device` can show the overlay (MarkRegionOnWaylandOverlay) over
// its primary output, whatever reads the screen: the copy protocol, or the desktop's own
// interfaces, whose grab the overlay then shows.
bool WaylandCanShowOverlay(ScreenDevice& device);

// Why the screen of the compositor at $WAYLAND_DISPLAY cannot be copied (no compositor, no
// screencopy, no output), or empty when it can: a connection of its own and two round trips.
std::string WaylandScreencopyProblem();

// The decisions of the Wayland device that need no compositor, apart so that they can be tested
// alone.

// The pixel layout of a wl_shm format (little-endian, as wl_shm defines them), nullopt for one
// this program cannot read. Alpha channels are dropped: an output has no transparency, and a
// saved grab is opaque, so ARGB8888 reads as XRGB8888 does (depth 24 in 32 bits).
std::optional<PixelFormat> FormatOfShm(std::uint32_t format);
// The format's four letters ("XR24") for messages.
std::string ShmFormatName(std::uint32_t format);

// Reverses the order of `height` rows of `stride` bytes in place: a frame the compositor sent
// bottom-up (y_invert) becomes top-down.
void FlipRows(std::uint8_t* data, int height, int stride);

// A frame as the compositor wrote it: the output's buffer in the orientation of its mode, which
// a rotated or mirrored output (wl_output.transform) shows turned.
struct FrameLayout {
  int Width = 0, Height = 0, Stride = 0;  // of the buffer
  int BytesPerPixel = 4;
  std::uint32_t Transform = 0;  // wl_output.transform: 0 normal ... 7 flipped-270
  bool YInvert = false;         // rows bottom-up
};

// The size of the picture the user sees on an output whose buffer is width × height: a
// quarter turn swaps the two.
struct TSeenSize {
  int Width = 0, Height = 0;
  bool operator==(const TSeenSize&) const = default;
};
TSeenSize SeenSize(std::uint32_t transform, int width, int height);

// Where pixel (x, y) of the picture as seen lies in the buffer: buffer x = XFromX·x + XFromY·y
// + X0, buffer y likewise.
struct TFrameMapping {
  int XFromX, XFromY, X0, YFromX, YFromY, Y0;
};
TFrameMapping MappingOf(const FrameLayout& frame);

// Copies `area` of the picture as seen (inside SeenSize) out of `frame` into rows of
// `targetStride` bytes, top-down, `area`'s top-left pixel first.
void CopySeen(const std::uint8_t* frame, const FrameLayout& layout, const TRect& area,
              std::uint8_t* target, int targetStride);

struct Output {
  std::uint32_t Global = 0;     // the registry's name for it
  std::string Name;             // "HEADLESS-1", "DP-2"; empty before wl_output 4
  int Width = 0, Height = 0;    // as the user sees it (the mode turned by Transform), device pixels
  bool Ready = false;           // its first burst of properties has ended ("done")
  std::uint32_t Transform = 0;  // wl_output.transform
};

// The primary output: the first of those that are ready, in the order the compositor announced
// them. Qt's Wayland platform makes its screens in that order and calls the first one primary,
// so the window program and the command line agree on it. Null when none is ready.
const Output* PrimaryOutput(const std::vector<Output>& outputs);

// QUORVANE_WAYLAND_PROTOCOLS=wlr: wlroots' older protocols (screencopy, data-control) where the
// compositor offers both generations, to compare the two.
bool OlderProtocolsWanted();

// Of the wl_shm formats an image-copy-capture session offers, in its order, the first this
// program reads; else the first offered, so that the error names it. None when none is offered.
std::optional<std::uint32_t> ChosenShmFormat(const std::vector<std::uint32_t>& offered);

// The scale that a picture of `area` of the desktop is drawn at: the highest of the outputs it
// covers (grim's choice), so that no output loses a pixel; 1 where it covers none.
double DesktopScale(const std::vector<TOutputInfo>& outputs, const TRect& area);
// One picture of `area` (layout coordinates) at `scale` from pictures of whole outputs, each
// with its place in the layout: an output of the picture's scale pixel for pixel, one of a whole
// fraction of it by repeating each pixel, any other smoothly (bilinear); what none covers black.
// Of the first part's format (WaylandDesktop.cpp).
std::shared_ptr<PixelBuffer> ComposeDesktop(
    const std::vector<std::pair<std::shared_ptr<PixelBuffer>, TRect>>& parts, const TRect& area,
    double scale);

}  // namespace vcl::platform::wayland

#pragma once
// The region marked on an overlay of the primary output, another one or every one, surfaces of
// the Wayland backend's own over libwayland alone, so that the command line shows it within a few
// milliseconds of its grab: on the layer shell's overlay layer (wlroots compositors, KWin), or,
// where the compositor has no layer shell (GNOME), a full-screen xdg-shell window on the output.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vcl/core/Graphics.h"
#include "vcl/core/RegionMarking.h"
#include "vcl/core/Types.h"
#include "vcl/platform/wayland/WaylandScreen.h"

namespace vcl::platform::wayland {

// Shows `frozen` over the outputs, one surface over each output `screens` name
// showing its part of the picture (none: `frozen` is the primary output's grab, as the output is
// seen, over that output, the one `grabbed` names where it is known), one picture pixel per device
// pixel where the output's scale is the picture's, with the keyboard its own; returns the box
// marked on it, or nullopt when the user cancelled or the compositor closed the surface. `shown` is
// called once the compositor has shown the picture. Throws Exception when it cannot be shown.
std::optional<TRect> MarkRegionOnWaylandOverlay(const PixelBuffer& frozen,
                                                const std::vector<TOverlayScreen>& screens,
                                                const std::string& grabbed,
                                                const std::function<void()>& shown);

// The decisions of the overlay that need no compositor.

// The wl_shm format of pixels laid out as `format`, nullopt for one the compositor has no name
// for.
std::optional<std::uint32_t> ShmOfFormat(const PixelFormat& format);

// The output the overlay of a `width` × `height` picture goes on, of the ready ones: the one
// named `grabbed`, the output the picture is the grab of, where its mode has the picture's size
// either way round (a turned output); else the primary (the first announced) where it has that
// size, else the first that has it, else the primary. GNOME's primary, whose picture its portal
// gives, need not be the first it announces, nor the only one of its size. Null when none is
// ready.
const Output* OverlayOutput(const std::vector<Output>& outputs, int width, int height,
                            std::string_view grabbed = {});

// The device pixel under a pointer at `logical` (surface coordinates) on a surface `logicalSize`
// wide showing `deviceSize` device pixels, kept on the picture (a pointer at the far edge is one
// past the last pixel).
int DevicePixel(double logical, int logicalSize, int deviceSize);

// The keys the overlay answers, from the key codes of a wl_keyboard (evdev's numbering).
enum class TOverlayKey { None, Escape, Left, Right, Up, Down, Mark, Shift };

// Which key code is which: the keymap's own where the compositor sent one that names them (a
// virtual keyboard, wtype's for one, numbers its keys as it likes), else evdev's.
class TKeyCodes {
 public:
  TKeyCodes();
  // From an XKB keymap in its text form, as wl_keyboard.keymap hands it over; keeps evdev's
  // numbering where the text names none of the keys.
  void Read(std::string_view keymap);
  TOverlayKey KeyOf(std::uint32_t code) const;

 private:
  struct TEntry {
    std::uint32_t Code;
    TOverlayKey Key;
  };
  std::vector<TEntry> entries_;
};

}  // namespace vcl::platform::wayland

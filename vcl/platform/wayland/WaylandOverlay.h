#pragma once
// The region marked on an overlay of the primary output, another one or every one: a layer-shell surface of the Wayland
// backend's own (wlroots compositors, KWin), over libwayland alone, so that the command line
// shows it within a few milliseconds of its grab.
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "vcl/core/Graphics.h"
#include "vcl/core/RegionMarking.h"
#include "vcl/core/Types.h"

namespace vcl::platform::wayland {

// Shows `frozen` on the compositor's overlay layer, one surface over each output `screens` name
// showing its part of the picture (none: `frozen` is the primary output's grab, as the output is
// seen, over that output), one picture pixel per device pixel where the output's scale is the
// picture's, with the keyboard its own; returns
// the box marked on it, or nullopt when the user cancelled or the compositor closed the surface.
// `shown` is called once the compositor has shown the picture. Throws Exception when it cannot
// be shown.
std::optional<TRect> MarkRegionOnWaylandOverlay(const PixelBuffer& frozen,
                                                const std::vector<TOverlayScreen>& screens,
                                                const std::function<void()>& shown);

// The decisions of the overlay that need no compositor.

// The wl_shm format of pixels laid out as `format`, nullopt for one the compositor has no name
// for.
std::optional<std::uint32_t> ShmOfFormat(const PixelFormat& format);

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

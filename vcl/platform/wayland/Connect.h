#pragma once
// A connection to the compositor named by WAYLAND_DISPLAY, made without libwayland's own
// complaints ("XDG_RUNTIME_DIR is invalid") on standard error: the caller says why it failed, in
// the program's one line.
#include <wayland-client.h>

#include <cstdarg>

namespace vcl::wayland {

inline wl_display* ConnectQuietly() {
  wl_log_set_handler_client([](const char*, va_list) {});
  return wl_display_connect(nullptr);
}

}  // namespace vcl::wayland

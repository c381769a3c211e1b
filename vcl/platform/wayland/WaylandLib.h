#pragma once
// libwayland-client for the Wayland backend: every Wayland source reaches it through this header
// and nothing else. The library is not linked: it is opened at the first call of one of its
// functions (vcl/platform/support/SharedLibrary.h), so that a command that grabs nothing from a
// compositor does not load it. Every call goes through the pointer the loader filled,
// `wayland::WaylandLib().wl_display_flush(...)`, with the type the library's header declares. The
// protocols' request functions, inline in their generated headers, call the library by its own
// names: the few they call are defined below as calls through the pointers, which is why those
// headers come after this one. A function called without the prefix, or missing from the list, is
// a direct reference that the command line, which does not link libwayland-client, fails to link.
//
// The protocols' interface tables, which the library exports as data, are the program's own
// (the core protocol's, wayland.xml, compiled in hidden beside the other protocols): data cannot
// be reached through a pointer in the tables' constant initializers.
#include <wayland-client-core.h>

#define QUORVANE_WAYLAND_LIBRARY "libwayland-client.so.0"
// The functions the generated protocol headers call, each defined below.
#define QUORVANE_WAYLAND_PROTOCOL_FUNCTIONS(F) \
  F(wl_proxy_marshal_flags)                    \
  F(wl_proxy_add_listener)                     \
  F(wl_proxy_destroy)                          \
  F(wl_proxy_get_version)                      \
  F(wl_proxy_set_user_data)                    \
  F(wl_proxy_get_user_data)

// In the order they are looked up: the first one a library lacks is the one the error names.
#define QUORVANE_WAYLAND_FUNCTIONS(F)  \
  F(wl_display_connect)                \
  F(wl_display_disconnect)             \
  F(wl_display_get_fd)                 \
  F(wl_display_get_error)              \
  F(wl_display_flush)                  \
  F(wl_display_dispatch_pending)       \
  F(wl_display_prepare_read)           \
  F(wl_display_read_events)            \
  F(wl_display_cancel_read)            \
  F(wl_display_create_queue)           \
  F(wl_display_dispatch_queue_pending) \
  F(wl_display_roundtrip_queue)        \
  F(wl_event_queue_destroy)            \
  F(wl_log_set_handler_client)         \
  F(wl_proxy_create_wrapper)           \
  F(wl_proxy_wrapper_destroy)          \
  F(wl_proxy_set_queue)                \
  QUORVANE_WAYLAND_PROTOCOL_FUNCTIONS(F)

namespace vcl::platform::wayland {

struct TWaylandLib {
#define QUORVANE_WAYLAND_POINTER(name) decltype(&::name) name;
  QUORVANE_WAYLAND_FUNCTIONS(QUORVANE_WAYLAND_POINTER)
#undef QUORVANE_WAYLAND_POINTER
};

// The functions; the first call opens the library and looks every function up, or throws an
// Exception naming what is missing (and the next call tries again).
const TWaylandLib& WaylandLib();

}  // namespace vcl::platform::wayland

#ifndef QUORVANE_WAYLAND_IMPLEMENTATION
#define wl_proxy_marshal_flags (::vcl::platform::wayland::WaylandLib().wl_proxy_marshal_flags)
#define wl_proxy_add_listener (::vcl::platform::wayland::WaylandLib().wl_proxy_add_listener)
#define wl_proxy_destroy (::vcl::platform::wayland::WaylandLib().wl_proxy_destroy)
#define wl_proxy_get_version (::vcl::platform::wayland::WaylandLib().wl_proxy_get_version)
#define wl_proxy_set_user_data (::vcl::platform::wayland::WaylandLib().wl_proxy_set_user_data)
#define wl_proxy_get_user_data (::vcl::platform::wayland::WaylandLib().wl_proxy_get_user_data)
#endif

// The core protocol's requests, over the pointers above.
#include <wayland-client-protocol.h>

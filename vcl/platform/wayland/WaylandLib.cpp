/*
 * Fills the table of libwayland-client pointers once, at first use. The macro keeps the header
 * from redirecting the wl_proxy names, which would break `&lib.name` below.
 */
#define QUORVANE_WAYLAND_IMPLEMENTATION
#include "vcl/platform/wayland/WaylandLib.h"

#include "vcl/platform/support/SharedLibrary.h"

namespace vcl::platform::wayland {

const TWaylandLib& WaylandLib() {
  // A static local: threads that arrive together still load it once.
  static const TWaylandLib loaded = [] {
    TWaylandLib lib;
    const support::TLibraryFunction functions[] = {
#define QUORVANE_WAYLAND_ENTRY(name) {QUORVANE_WAYLAND_LIBRARY, #name, &lib.name},
        QUORVANE_WAYLAND_FUNCTIONS(QUORVANE_WAYLAND_ENTRY)
#undef QUORVANE_WAYLAND_ENTRY
    };
    support::LoadLibraryFunctions("Wayland", functions);
    return lib;
  }();
  return loaded;
}

}  // namespace vcl::platform::wayland

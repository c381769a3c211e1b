#define QUORVANE_XLIB_IMPLEMENTATION
#include "vcl/platform/x11/XLib.h"

#include "vcl/platform/support/SharedLibrary.h"

namespace vcl::x11 {

const TXLib& XLib() {
  static const TXLib loaded = [] {
    TXLib lib;
    const TLibraryFunction functions[] = {
#define QUORVANE_XLIB_ENTRY(library, name) {library, #name, &lib.name},
        QUORVANE_XLIB_FUNCTIONS(QUORVANE_XLIB_ENTRY)
#undef QUORVANE_XLIB_ENTRY
    };
    LoadLibraryFunctions("X11", functions);
    return lib;
  }();
  return loaded;
}

}  // namespace vcl::x11

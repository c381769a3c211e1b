/*
 * Expands the header's two lists into tables, then opens the libraries in turn and fills one
 * TXLib, shared by all callers, with their functions' addresses.
 */
#include "vcl/platform/x11/XLib.h"

#include <cstring>
#include <vector>

#include "vcl/platform/support/SharedLibrary.h"

namespace vcl::platform::x11 {
namespace {

namespace soname {
// Gives each library token its file name: X11 in the function list becomes soname::X11,
// "libX11.so.6".
#define QUORVANE_XLIB_SONAME(library, name, needed) constexpr const char library[] = name;
QUORVANE_XLIB_LIBRARIES(QUORVANE_XLIB_SONAME)
#undef QUORVANE_XLIB_SONAME
}  // namespace soname

}  // namespace

const TXLib& XLib() {
  static const TXLib loaded = [] {
    TXLib lib;
    // The entries point into the local lib, so all loading has to finish before it is returned.
    const support::TLibraryFunction functions[] = {
#define QUORVANE_XLIB_ENTRY(library, name) {soname::library, #name, &lib.name},
        QUORVANE_XLIB_FUNCTIONS(QUORVANE_XLIB_ENTRY)
#undef QUORVANE_XLIB_ENTRY
    };
    const struct {
      const char* Soname;
      bool Needed;
      bool* Opened;
    } libraries[] = {
#define QUORVANE_XLIB_LIBRARY(library, name, needed) {soname::library, needed, &lib.library},
        QUORVANE_XLIB_LIBRARIES(QUORVANE_XLIB_LIBRARY)
#undef QUORVANE_XLIB_LIBRARY
    };
    for (const auto& library : libraries) {
      std::vector<support::TLibraryFunction> own;
      for (const support::TLibraryFunction& f : functions)
        if (std::strcmp(f.Library, library.Soname) == 0) own.push_back(f);
      // Throws on failure, so the next line finds a needed library already loaded and its || skips
      // the optional load.
      if (library.Needed) support::LoadLibraryFunctions("X11", own);
      *library.Opened = library.Needed || support::LoadLibraryFunctionsIfPresent(own);
    }
    return lib;
  }();
  return loaded;
}

}  // namespace vcl::platform::x11

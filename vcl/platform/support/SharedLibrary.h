#pragma once
// The window systems' client libraries, opened when a backend first needs them rather than when
// the program starts: the command line then pays for loading only the libraries of the window
// system it grabs from, and `quorvane --version` for none (X11's five libraries and their own
// dependencies cost it more than the rest of its start).
#include <span>

namespace vcl::platform::support {

// One function a backend calls, the library that has it (by its soname: the ABI the program was
// built against), and the pointer that receives its address.
struct TLibraryFunction {
  const char* Library;
  const char* Name;
  void* Slot;  // the address of a function pointer
};

// Opens each library the functions name, once per process, and fills every slot, or throws an
// Exception that says what `user` (the window system: "X11") lacks:
//   "X11 needs libX11.so.6, which cannot be loaded (<the loader's words>)."
//   "X11 needs XGetXCBConnection from libX11-xcb.so.1, which lacks it."
// The libraries are made global and each function is looked up in the whole process, as the
// loader would have bound it at start: a library preloaded before them (LD_PRELOAD) still sees
// the calls first.
void LoadLibraryFunctions(const char* user, std::span<const TLibraryFunction> functions);

// The same for a library the backend can do without (an extension's): false, with every slot
// null, where LoadLibraryFunctions would throw.
bool LoadLibraryFunctionsIfPresent(std::span<const TLibraryFunction> functions);

}  // namespace vcl::platform::support

#include "vcl/platform/support/SharedLibrary.h"

#include <dlfcn.h>

#include <cstring>
#include <string>

#include "vcl/core/SysUtils.h"

namespace vcl {

void LoadLibraryFunctions(const char* user, std::span<const TLibraryFunction> functions) {
  const char* opened = nullptr;
  for (const TLibraryFunction& f : functions) {
    // A library already open (by Qt, say) is only counted once more by dlopen.
    if (!opened || std::strcmp(opened, f.Library) != 0) {
      if (!dlopen(f.Library, RTLD_LAZY | RTLD_GLOBAL)) {
        const char* why = dlerror();
        throw Exception(std::string(user) + " needs " + f.Library + ", which cannot be loaded (" +
                        (why ? why : "no reason given") + ").");
      }
      opened = f.Library;
    }
    void* address = dlsym(RTLD_DEFAULT, f.Name);
    if (!address)
      throw Exception(std::string(user) + " needs " + f.Name + " from " + f.Library +
                      ", which lacks it.");
    std::memcpy(f.Slot, &address, sizeof address);
  }
}

}  // namespace vcl

#include "vcl/platform/support/SharedLibrary.h"

#include <dlfcn.h>

#include <cstring>
#include <optional>
#include <string>

#include "vcl/core/SysUtils.h"

namespace vcl::platform::support {

namespace {

// What the first library or function that cannot be had lacks, or nothing when all are filled.
std::optional<std::string> Fill(const char* user, std::span<const TLibraryFunction> functions) {
  const char* opened = nullptr;
  for (const TLibraryFunction& f : functions) {
    // A library already open (by Qt, say) is only counted once more by dlopen.
    if (!opened || std::strcmp(opened, f.Library) != 0) {
      if (!dlopen(f.Library, RTLD_LAZY | RTLD_GLOBAL)) {
        const char* why = dlerror();
        return std::string(user) + " needs " + f.Library + ", which cannot be loaded (" +
               (why ? why : "no reason given") + ").";
      }
      opened = f.Library;
    }
    void* address = dlsym(RTLD_DEFAULT, f.Name);
    if (!address)
      return std::string(user) + " needs " + f.Name + " from " + f.Library + ", which lacks it.";
    std::memcpy(f.Slot, &address, sizeof address);
  }
  return std::nullopt;
}

}  // namespace

void LoadLibraryFunctions(const char* user, std::span<const TLibraryFunction> functions) {
  if (std::optional<std::string> lack = Fill(user, functions)) throw Exception(*lack);
}

bool LoadLibraryFunctionsIfPresent(std::span<const TLibraryFunction> functions) {
  if (!Fill("", functions)) return true;
  void* const none = nullptr;
  for (const TLibraryFunction& f : functions) std::memcpy(f.Slot, &none, sizeof none);
  return false;
}

}  // namespace vcl::platform::support

// The `quorvane` command. A one-shot grab should cost the connection, the grab and the file and
// little else, so this entry carries only the command line (the C++ library and the window system's
// client library). The window program is a program of its own, with Qt Widgets and all that they
// load; this process becomes it (exec: the same process id, the same arguments) when it is wanted:
// without arguments, and for --select.
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "src/cli/CommandLine.h"
#include "vcl/core/SysUtils.h"
#include "vcl/platform/Platform.h"
#include "vcl/platform/support/BackgroundServer.h"

namespace {

std::string ExecutableDir() {
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  const std::string exe(path, static_cast<std::size_t>(n));
  const auto slash = exe.rfind('/');
  return slash == std::string::npos ? "." : exe.substr(0, slash);
}

// Returns only when the window program cannot be started.
int BecomeWindowProgram(char** argv) {
  const std::string dir = ExecutableDir();
  // Beside this program in the build tree; where `cmake --install` puts it otherwise.
  for (const char* relative : {QUORVANE_WINDOWS_BUILT, QUORVANE_WINDOWS_INSTALLED}) {
    const std::string path = dir + "/" + relative;
    if (::access(path.c_str(), X_OK) != 0) continue;
    ::execv(path.c_str(), argv);
    quorvane::Report("cannot start the window program " + path + ": " + std::strerror(errno));
    return quorvane::kExitFailure;
  }
  // A distribution that ships the window program apart names its package.
  const std::string package = QUORVANE_WINDOWS_PACKAGE;
  quorvane::Report("cannot find the window program (" + dir + "/" + QUORVANE_WINDOWS_INSTALLED +
                   ")" + (package.empty() ? "" : ": install the package " + package));
  return quorvane::kExitFailure;
}

}  // namespace

int main(int argc, char** argv) {
  vcl::OpenClosedStandardStreams();
  if (vcl::platform::support::IsClipboardServer(argc, argv))
    quorvane::RunClipboardServer(argc, argv);
  if (argc == 1) return BecomeWindowProgram(argv);
  vcl::platform::Install();
  // The selection and the portal's grab need Qt (Widgets, D-Bus): the window program has it.
  return quorvane::RunCommandLine(
      argc, argv,
      [](char** args, const quorvane::TSelectRequest&) { return BecomeWindowProgram(args); },
      BecomeWindowProgram);
}

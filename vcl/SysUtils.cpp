#include "vcl/SysUtils.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace vcl {

std::string WithFullStop(const std::string& message) {
  if (!message.empty() && static_cast<unsigned char>(message.back()) > '.') return message + ".";
  return message;
}

std::string CannotOpenDisplayMessage() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return "cannot open display: DISPLAY is not set";
  return std::string("cannot open display \"") + name + "\"";
}

void OpenClosedStandardStreams() {
  // In order: open() takes the lowest free number, which is then the one found closed. Not
  // close-on-exec: the window program the command becomes keeps them.
  for (int fd = 0; fd <= 2; ++fd)
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) ::open("/dev/null", O_RDONLY);
}

}  // namespace vcl

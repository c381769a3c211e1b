#include "vcl/core/BackgroundServer.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vcl/core/SysUtils.h"

namespace vcl {
namespace {

// Nothing of the command's: its streams may be a pipe that a caller reads to its end, which must
// end when the command does, not when the clipboard is taken. Returns the descriptor that `keep`
// became.
int Detach(int keep) {
  ::setsid();
  ::dup2(keep, 3);
  ::close_range(4, ~0U, 0);
  const int null = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
  if (null > 3) ::close(null);
  // Not the command's folder, which would stay busy (an unmount refused) while the server runs.
  [[maybe_unused]] const int root = ::chdir("/");
  return 3;
}

std::string Failed(const char* what) {
  return std::string("Cannot start the clipboard process: ") + what + ": " + std::strerror(errno);
}

}  // namespace

void ReportServing(int ready) {
  const pid_t pid = ::getpid();
  if (::write(ready, &pid, sizeof pid) != sizeof pid) ::_exit(0);
  ::close(ready);
}

int RunInBackground(const std::function<void(int ready)>& serve, const std::string& failure) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw Exception(Failed("pipe"));
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeFds[0]);
    // A second fork leaves the server with no parent to wait for it: the command's caller sees
    // it return, and init reaps the server when it ends.
    if (::fork() == 0) {
      serve(Detach(pipeFds[1]));
      ::_exit(0);
    }
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  if (child < 0) {
    ::close(pipeFds[0]);
    throw Exception(Failed("fork"));
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  pid_t server = -1;
  ssize_t got;
  do {
    got = ::read(pipeFds[0], &server, sizeof server);
  } while (got < 0 && errno == EINTR);
  ::close(pipeFds[0]);
  if (got != sizeof server) throw Exception(failure);
  return server;
}

}  // namespace vcl

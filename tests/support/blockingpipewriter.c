// Preloaded into KDE's desktop portal (xdg-desktop-portal-kde 5.27) by the KDE tests' session bus:
// the portal asks KWin for its picture through a pipe that it makes non-blocking at both ends,
// and hands KWin the writing end. KWin writes a PNG into it as fast as it encodes and takes a full
// pipe (EAGAIN) for a failed write ("libpng error: Write Error"), after which the portal decodes a
// cut-off picture and answers "cancelled". Whether that happens depends only on whether the
// portal's reading thread keeps within the pipe's 64 KiB of KWin: under full CPU load it may not.
// Here the writing end blocks, as a pipe's writer expects, and the reading end stays as the
// portal made it; every other program the bus starts is left alone.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

int pipe2(int fds[2], int flags) {
  const long made = syscall(SYS_pipe2, fds, flags);
  if (made != 0) return -1;  // errno set by syscall()
  if ((flags & O_NONBLOCK) &&
      strcmp(program_invocation_short_name, "xdg-desktop-portal-kde") == 0) {
    const int saved = errno;
    const int status = fcntl(fds[1], F_GETFL);
    if (status != -1) fcntl(fds[1], F_SETFL, status & ~O_NONBLOCK);
    errno = saved;
  }
  return 0;
}

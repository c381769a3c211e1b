// A file system without unnamed files (vfat, NFS), for a program it is preloaded into
// (LD_PRELOAD): open and openat with O_TMPFILE fail with EOPNOTSUPP, as there, so that a save
// writes its new file under a temporary name. With QUORVANE_TEST_HOLD_FD=N, fdatasync first
// reads descriptor N (a pipe's end) until the other end is closed: the save then keeps its
// temporary name for as long as the test wants, which can signal the program meanwhile.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

static void* Real(const char* name) {
  void* f = dlsym(RTLD_NEXT, name);
  if (!f) abort();
  return f;
}

typedef int (*OpenAt)(int, const char*, int, ...);

// Refuses an unnamed file as vfat and NFS do; else the real `name` (openat, openat64), looked up
// once into `real`.
static int OpenRefusingUnnamed(const char* name, OpenAt* real, int folder, const char* path,
                               int flags, mode_t mode) {
  if ((flags & O_TMPFILE) == O_TMPFILE) {
    errno = EOPNOTSUPP;
    return -1;
  }
  if (!*real) *(void**)real = Real(name);
  return (*real)(folder, path, flags, mode);
}

// The mode is there only with O_CREAT or O_TMPFILE; passing it on otherwise does no harm.
#define MODE_OF(flags, mode)                 \
  do {                                       \
    if ((flags) & (O_CREAT | O_TMPFILE)) {   \
      va_list arguments;                     \
      va_start(arguments, flags);            \
      mode = (mode_t)va_arg(arguments, int); \
      va_end(arguments);                     \
    }                                        \
  } while (0)

int openat(int folder, const char* path, int flags, ...) {
  static OpenAt real;
  mode_t mode = 0;
  MODE_OF(flags, mode);
  return OpenRefusingUnnamed("openat", &real, folder, path, flags, mode);
}

int openat64(int folder, const char* path, int flags, ...) {
  static OpenAt real;
  mode_t mode = 0;
  MODE_OF(flags, mode);
  return OpenRefusingUnnamed("openat64", &real, folder, path, flags, mode);
}

// open is openat from the working folder.
int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  MODE_OF(flags, mode);
  return openat(AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  mode_t mode = 0;
  MODE_OF(flags, mode);
  return openat64(AT_FDCWD, path, flags, mode);
}

int fdatasync(int fd) {
  static int (*real)(int);
  if (!real) *(void**)&real = Real("fdatasync");
  const char* hold = getenv("QUORVANE_TEST_HOLD_FD");
  if (hold && *hold) {
    const int from = atoi(hold);
    char byte;
    for (;;) {
      const ssize_t n = read(from, &byte, 1);
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
  }
  return real(fd);
}

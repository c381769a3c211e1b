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

static int Unnamed(int flags) {
  return (flags & O_TMPFILE) == O_TMPFILE;
}

// The mode is there only with O_CREAT or O_TMPFILE; passing it on otherwise does no harm.
#define MODE_ARGUMENT(flags, mode)           \
  do {                                       \
    if ((flags) & (O_CREAT | O_TMPFILE)) {   \
      va_list arguments;                     \
      va_start(arguments, flags);            \
      mode = (mode_t)va_arg(arguments, int); \
      va_end(arguments);                     \
    }                                        \
  } while (0)

#define REFUSING_AT(name)                                  \
  int name(int folder, const char* path, int flags, ...) { \
    static int (*real)(int, const char*, int, ...);        \
    mode_t mode = 0;                                       \
    MODE_ARGUMENT(flags, mode);                            \
    if (Unnamed(flags)) {                                  \
      errno = EOPNOTSUPP;                                  \
      return -1;                                           \
    }                                                      \
    if (!real) *(void**)&real = Real(#name);               \
    return real(folder, path, flags, mode);                \
  }
#define REFUSING(name)                         \
  int name(const char* path, int flags, ...) { \
    static int (*real)(const char*, int, ...); \
    mode_t mode = 0;                           \
    MODE_ARGUMENT(flags, mode);                \
    if (Unnamed(flags)) {                      \
      errno = EOPNOTSUPP;                      \
      return -1;                               \
    }                                          \
    if (!real) *(void**)&real = Real(#name);   \
    return real(path, flags, mode);            \
  }

REFUSING_AT(openat)
REFUSING_AT(openat64)
REFUSING(open)
REFUSING(open64)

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

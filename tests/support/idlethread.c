// Starts one thread that does nothing, before the program's main: preloaded (LD_PRELOAD) into the
// command line, it makes a process with other threads of what is otherwise one thread, as the
// window program is with Qt's, so that a test can drive the command line down the path taken
// beside threads.
#include <pthread.h>
#include <unistd.h>

static void* Idle(void* unused) {
  (void)unused;
  for (;;) pause();
  return NULL;
}

__attribute__((constructor)) static void Start(void) {
  pthread_t thread;
  if (pthread_create(&thread, NULL, Idle, NULL) == 0) pthread_detach(thread);
}

#pragma once
// A bound on a wait that the process cannot give up by itself: Xlib blocks in read() for an X
// server that was stopped (SIGSTOP, a debugger, a machine that hangs) and has no timeout of its
// own. When the bound passes, the message is written and the process ends at once: nothing else
// is safe from a signal handler, and nothing the process must finish is under way in such a wait.
// It uses SIGALRM (the real-time interval timer), so one at a time, and only in processes that do
// one thing (the command line, the clipboard server); never in the window program.
#include <chrono>
#include <string>

namespace vcl::platform::support {

// The bound on a wait for another process (a display server, a compositor, the clipboard
// server): `usual`, or the smaller bound that QUORVANE_TEST_DEADLINE_MS (milliseconds) gives. That
// setting is for the tests of servers that never answer, which would otherwise sit out every
// bound in full; a live server answers well within either.
std::chrono::milliseconds WaitBound(std::chrono::milliseconds usual);

class TProcessDeadline {
 public:
  // After `after`, `message` goes to descriptor `fd` and the process exits with `status`.
  TProcessDeadline(std::chrono::milliseconds after, const std::string& message, int fd, int status);
  // Disarmed: the wait ended in time.
  ~TProcessDeadline();
  TProcessDeadline(const TProcessDeadline&) = delete;
  TProcessDeadline& operator=(const TProcessDeadline&) = delete;
};

}  // namespace vcl::platform::support

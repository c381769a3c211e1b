/*
 * Bounds a wait with a real-time timer whose SIGALRM handler writes a prepared message and ends
 * the process. The constructor fills the static fields, installs the handler, then arms the timer;
 * the destructor takes back the last two in reverse. Those fields serve the whole process, so a
 * second live deadline would overwrite the first.
 */
#include "vcl/platform/support/Deadline.h"

#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "vcl/core/SaveFile.h"

namespace vcl::platform::support {
namespace {

// What the handler needs, set before the alarm is armed: it may read nothing that is being
// changed.
char gMessage[512];
std::size_t gLength = 0;
int gFd = -1, gStatus = 0;
struct sigaction gPrevious {};

void Expire(int) {
  WriteAll(gFd, gMessage, gLength);  // write(2) alone: safe in a handler
  ::_exit(gStatus);
}

}  // namespace

std::chrono::milliseconds WaitBound(std::chrono::milliseconds usual) {
  const char* text = std::getenv("QUORVANE_TEST_DEADLINE_MS");
  if (!text || !*text) return usual;
  char* end = nullptr;
  const long long ms = std::strtoll(text, &end, 10);
  // With `usual` at 5000, "250" gives 250, "9000" leaves 5000, and "250x" or "0" is ignored.
  if (*end != '\0' || ms <= 0) return usual;
  return std::min(usual, std::chrono::milliseconds(ms));
}

TProcessDeadline::TProcessDeadline(std::chrono::milliseconds after, const std::string& message,
                                   int fd, int status) {
  gLength = std::min(message.size(), sizeof gMessage);
  std::memcpy(gMessage, message.data(), gLength);
  gFd = fd;
  gStatus = status;
  struct sigaction action {};
  action.sa_handler = Expire;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGALRM, &action, &gPrevious);
  // A zero it_value would disarm the timer, hence at least 1; 1500 ms becomes 1 s and 500000 µs.
  const auto ms = std::max<std::chrono::milliseconds::rep>(after.count(), 1);
  itimerval timer{};
  timer.it_value.tv_sec = static_cast<time_t>(ms / 1000);
  timer.it_value.tv_usec = static_cast<suseconds_t>(ms % 1000 * 1000);
  ::setitimer(ITIMER_REAL, &timer, nullptr);
}

TProcessDeadline::~TProcessDeadline() {
  // The timer stops first: under SIGALRM's default action a late alarm would end the process
  // without the message.
  const itimerval off{};
  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::sigaction(SIGALRM, &gPrevious, nullptr);
}

}  // namespace vcl::platform::support

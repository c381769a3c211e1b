#include "vcl/platform/support/Deadline.h"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>

#include "vcl/core/SaveFile.h"

namespace vcl {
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

TProcessDeadline::TProcessDeadline(std::chrono::seconds after, const std::string& message, int fd,
                                   int status) {
  gLength = std::min(message.size(), sizeof gMessage);
  std::memcpy(gMessage, message.data(), gLength);
  gFd = fd;
  gStatus = status;
  struct sigaction action {};
  action.sa_handler = Expire;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGALRM, &action, &gPrevious);
  ::alarm(static_cast<unsigned>(std::max<std::chrono::seconds::rep>(after.count(), 1)));
}

TProcessDeadline::~TProcessDeadline() {
  ::alarm(0);
  ::sigaction(SIGALRM, &gPrevious, nullptr);
}

}  // namespace vcl

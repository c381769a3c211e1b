#include "vcl/platform/support/BackgroundServer.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vcl/core/SaveFile.h"
#include "vcl/core/SysUtils.h"
#include "vcl/platform/support/Deadline.h"

extern char** environ;

namespace vcl::platform::support {
namespace {

using Clock = std::chrono::steady_clock;

// The server's descriptors, as the starter places them and the server finds them.
constexpr int kFormatsFd = 3, kReadyFd = 4;
constexpr int kSeals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;

std::string Failed(const char* what) {
  return std::string("Cannot start the clipboard process: ") + what + ": " + std::strerror(errno);
}

// Above the numbers the server gets them under, so that placing one cannot overwrite the other.
int Lifted(int fd) {
  const int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return lifted;
}

// The formats, one after another: the count, then each type's length, the type, the size and
// the bytes (this machine's byte order: only this program reads them, on this machine). Sealed,
// so that what the server maps can never change or shrink under it.
int WriteFormats(const std::vector<TClipboardFormat>& formats) {
  const int fd = ::memfd_create("quorvane-clipboard", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) throw Exception(Failed("memfd_create"));
  Descriptor memfd(Lifted(fd));
  if (memfd.Get() < 0) throw Exception(Failed("fcntl"));
  const std::uint32_t count = static_cast<std::uint32_t>(formats.size());
  bool ok = WriteAll(memfd.Get(), &count, sizeof count);
  for (const TClipboardFormat& f : formats) {
    const std::uint32_t length = static_cast<std::uint32_t>(f.MimeType.size());
    const std::uint64_t size = f.Bytes.Size();
    ok = ok && WriteAll(memfd.Get(), &length, sizeof length) &&
         WriteAll(memfd.Get(), f.MimeType.data(), length) &&
         WriteAll(memfd.Get(), &size, sizeof size) &&
         f.Bytes.WriteTo([&](const std::uint8_t* data, std::size_t n) {
           return WriteAll(memfd.Get(), data, n);
         });
  }
  if (!ok || ::fcntl(memfd.Get(), F_ADD_SEALS, kSeals) != 0)
    throw EOutOfResources(Failed("the picture's copy"));
  return memfd.Release();
}

// The formats as WriteFormats laid them out in `data`; false where they do not fit.
bool ReadFormats(const char* data, std::size_t size, std::vector<TClipboardFormat>& formats) {
  std::size_t at = 0;
  const auto take = [&](void* to, std::size_t n) {
    if (n > size - at) return false;
    std::memcpy(to, data + at, n);
    at += n;
    return true;
  };
  std::uint32_t count = 0;
  if (!take(&count, sizeof count)) return false;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t length = 0;
    std::uint64_t bytes = 0;
    if (!take(&length, sizeof length) || length > size - at) return false;
    std::string type(data + at, length);
    at += length;
    if (!take(&bytes, sizeof bytes) || bytes > size - at) return false;
    formats.push_back(
        {std::move(type), TSharedBytes::View(data + at, static_cast<std::size_t>(bytes))});
    at += static_cast<std::size_t>(bytes);
  }
  return at == size;
}

// All that the server wrote until it closed the pipe, or until `deadline`.
std::string ReadReport(int fd, Clock::time_point deadline) {
  std::string report;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return report;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return report;
    char buffer[512];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return report;
    report.append(buffer, static_cast<std::size_t>(n));
  }
}

// Whether this process runs no other thread, which only this thread could start: a fork of it
// then holds every lock as this thread sees it.
bool OnlyThread() {
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return false;
  int count = 0;
  while (const dirent* entry = ::readdir(tasks))
    if (entry->d_name[0] != '.') ++count;
  ::closedir(tasks);
  return count == 1;
}

// Nothing of the command's: its streams may be a pipe that a caller reads to its end, which must
// end when the command does, not when the clipboard is taken; and not its folder, which would
// stay busy (an unmount refused) while the server runs. `ready` becomes kReadyFd.
void Detach(int ready) {
  ::dup2(ready, kReadyFd);
  ::close_range(kReadyFd + 1, ~0U, 0);
  ::close_range(0, kReadyFd - 1, 0);
  for (int fd = 0; fd <= 2; ++fd) ::open("/dev/null", O_RDWR);  // the lowest free numbers
  [[maybe_unused]] const int root = ::chdir("/");
}

// A process with one thread forks the server, which serves the formats it shares with its
// starter until one of them writes (never): no copy, no second program to load.
pid_t Fork(TClipboardServe serve, const std::vector<TClipboardFormat>& formats, int ready) {
  const pid_t child = ::fork();
  if (child != 0) return child;
  ::setsid();
  // A second fork leaves the server with no parent to wait for it: the starter sees this one
  // end, and init reaps the server when it ends.
  if (::fork() == 0) {
    Detach(ready);
    serve(formats, kReadyFd);
  }
  ::_exit(0);
}

// The spawned process's own: its path, for the server's argv[0].
std::string OwnExecutable() {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string("quorvane");
}

// A process with other threads starts the server as a fresh program: a fork would copy their
// locks as they were at that moment, held perhaps, and never released in the copy.
pid_t Spawn(const std::vector<TClipboardFormat>& formats, int readyFd) {
  Descriptor ready(Lifted(readyFd));
  if (ready.Get() < 0) throw Exception(Failed("fcntl"));
  const Descriptor memfd(WriteFormats(formats));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // As Detach() leaves a forked server.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&actions, 0, 1);
  posix_spawn_file_actions_adddup2(&actions, 0, 2);
  posix_spawn_file_actions_adddup2(&actions, memfd.Get(), kFormatsFd);
  posix_spawn_file_actions_adddup2(&actions, ready.Get(), kReadyFd);
  posix_spawn_file_actions_addclosefrom_np(&actions, kReadyFd + 1);
  posix_spawn_file_actions_addchdir_np(&actions, "/");
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own session, and signals as a fresh program has them (this one may ignore SIGPIPE).
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string program = OwnExecutable(), argument = kClipboardServerArgument;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t child = -1;
  const int spawned = ::posix_spawn(&child, "/proc/self/exe", &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    errno = spawned;
    throw Exception(Failed("posix_spawn"));
  }
  return child;
}

}  // namespace

int StartClipboardServer(TClipboardServe serve, const std::vector<TClipboardFormat>& formats,
                         const std::string& failure) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw Exception(Failed("pipe"));
  const Descriptor reading(pipeFds[0]);
  Descriptor writing(pipeFds[1]);
  const pid_t child =
      OnlyThread() ? Fork(serve, formats, writing.Get()) : Spawn(formats, writing.Release());
  writing.Reset();
  if (child < 0) throw Exception(Failed("fork"));
  // The server's own bound comes first; this one only keeps a server that never reports (nor
  // ends) from holding the command.
  const std::string report = ReadReport(
      reading.Get(), Clock::now() + WaitBound(kServerAnswerTime) + std::chrono::seconds(5));
  // The child starts the server and ends at once; killed should it still run past the bound.
  int status = 0;
  if (::waitpid(child, &status, WNOHANG) == 0) ::kill(child, SIGKILL);
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!report.empty() && report[0] == '+') {
    const int pid = std::atoi(report.c_str() + 1);
    if (pid > 0) return pid;
  }
  if (report.size() > 1 && report[0] == '-') throw Exception(report.substr(1));
  throw Exception(failure);
}

bool IsClipboardServer(int argc, char** argv) {
  return argc == 2 && std::strcmp(argv[1], kClipboardServerArgument) == 0;
}

std::optional<TClipboardServerStart> AcceptClipboardServerStart(int argc, char** argv) {
  if (!IsClipboardServer(argc, argv)) return std::nullopt;
  struct stat info {};
  if ((::fcntl(kFormatsFd, F_GET_SEALS) & kSeals) != kSeals || ::fstat(kFormatsFd, &info) != 0 ||
      ::fcntl(kReadyFd, F_SETFD, FD_CLOEXEC) != 0)
    return std::nullopt;
  TClipboardServerStart start{{}, kReadyFd};
  const std::size_t size = static_cast<std::size_t>(info.st_size);
  void* data = size ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, kFormatsFd, 0) : nullptr;
  ::close(kFormatsFd);
  if (data == MAP_FAILED || !ReadFormats(static_cast<const char*>(data), size, start.Formats)) {
    ReportFailure(kReadyFd, "The clipboard process got no picture");
    return std::nullopt;
  }
  // A second process leaves the server with no parent to wait for it: the starter sees this one
  // end, and init reaps the server when it ends.
  const pid_t server = ::fork();
  if (server < 0) {
    ReportFailure(kReadyFd, Failed("fork"));
    return std::nullopt;
  }
  if (server > 0) ::_exit(0);
  return start;
}

// Appended, not "-" + why: GCC 12 at -O3 reports a false -Wrestrict for an insert at the front.
std::string FailureReport(const std::string& why) {
  return std::string(1, '-').append(why);
}

void ReportServing(int ready) {
  const std::string report = std::string(1, '+').append(std::to_string(::getpid()));
  if (!WriteAll(ready, report.data(), report.size())) ::_exit(0);
  ::close(ready);
}

void ReportFailure(int ready, const std::string& why) {
  const std::string report = FailureReport(why);
  WriteAll(ready, report.data(), report.size());
  ::close(ready);
}

}  // namespace vcl::platform::support

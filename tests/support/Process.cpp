/*
 * Starts, watches and ends child processes for the tests, and makes the temporary folders and
 * private environment they use. RunCommand and ChildProcess both start programs through Spawn,
 * which enters the pid in a fixed table; the pid leaves it again once the process has been waited
 * for. Handlers for exit and for fatal signals, installed at the first Spawn or TempDir, read that
 * table to end what is still running. The exit handler then deletes the temporary directories
 * still listed. Table slots and directory entries carry the pid of the process that made them, so
 * a forked copy of the test program can tell its own from its parent's.
 */
#include "tests/support/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace quorvane::test {
namespace {

// The safety net: pids of every child still running, in a form a signal handler may read.
// Each with the process that started it: a forked test process inherits the table and must not
// end its parent's children.
constexpr int kMaxChildren = 128;
// Zero marks a free slot, which is also what static storage starts with.
std::atomic<pid_t> g_children[kMaxChildren];
std::atomic<pid_t> g_parents[kMaxChildren];
// Indexed by signal number: what was in force before InstallSafetyNet, for OnFatalSignal to put
// back.
struct sigaction g_previous[NSIG];
constexpr int kFatalSignals[] = {SIGINT,  SIGTERM, SIGHUP, SIGQUIT, SIGABRT,
                                 SIGSEGV, SIGBUS,  SIGFPE, SIGILL};

// Compares with the pid at the time of the call, so in a forked copy the inherited slots stop
// counting as its own without being cleared.
bool Mine(int slot) {
  return g_parents[slot].load() == getpid();
}

void TerminateAll(int signal) {
  for (int i = 0; i < kMaxChildren; ++i) {
    const pid_t pid = g_children[i].load();
    if (pid > 0 && Mine(i)) kill(pid, signal);
  }
}

// Passes the end on to the children, restores the earlier handling and raises the signal again, so
// that the program still ends by that signal and its parent sees the true cause. The signal is
// blocked while its handler runs, so the raised one is delivered on return.
void OnFatalSignal(int signal) {
  TerminateAll(SIGTERM);
  sigaction(signal, &g_previous[signal], nullptr);
  raise(signal);
}

// Temporary directories still there at exit (a fixture that was never destroyed).
std::mutex g_dirsMutex;
// Hold g_dirsMutex for as long as the returned list is in use.
std::vector<std::pair<pid_t, std::string>>& LiveDirs() {
  static auto* dirs =
      new std::vector<std::pair<pid_t, std::string>>;  // outlives static destructors
  return *dirs;
}

void RemoveLiveDirs() {
  std::lock_guard lock(g_dirsMutex);
  for (const auto& [owner, path] : LiveDirs()) {
    std::error_code ignored;
    if (owner == getpid()) std::filesystem::remove_all(path, ignored);
  }
  LiveDirs().clear();
}

// Sends SIGTERM, then polls for up to 200 rounds of 10 ms, about 2 s, and returns early once no
// child is left. What remains after that gets SIGKILL.
void AtExit() {
  TerminateAll(SIGTERM);
  // Give them a moment to leave their sockets and lock files tidy, then make sure.
  for (int round = 0; round < 200; ++round) {
    bool any = false;
    for (int i = 0; i < kMaxChildren; ++i) {
      const pid_t pid = g_children[i].load();
      if (pid <= 0 || !Mine(i)) continue;
      // With WNOHANG, 0 means still running, the pid means it was reaped just now, and -1 means
      // there is nothing to wait for. The last two both free the slot.
      if (waitpid(pid, nullptr, WNOHANG) != 0)
        g_children[i].store(0);  // ended, or not ours to wait for
      else
        any = true;
    }
    if (!any) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  TerminateAll(SIGKILL);
  for (int i = 0; i < kMaxChildren; ++i)
    if (Mine(i))
      if (const pid_t pid = g_children[i].exchange(0); pid > 0) waitpid(pid, nullptr, 0);
}

// Children go first: one still running could write into a folder while it is being removed.
void AtExitAll() {
  AtExit();
  RemoveLiveDirs();
}

void InstallSafetyNet() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::atexit(AtExitAll);
    for (int signal : kFatalSignals) {
      struct sigaction action {};
      action.sa_handler = OnFatalSignal;
      sigemptyset(&action.sa_mask);
      // The default action is back as soon as the handler is entered, so it does not run a second
      // time for the same signal.
      action.sa_flags = SA_RESETHAND;
      sigaction(signal, &action, &g_previous[signal]);
    }
  });
}

// Takes the first slot that is free or was inherited from a parent. The compare-and-swap lets two
// threads that see the same free slot end up in different ones: the loser moves on to the next.
// With no slot free it returns without recording the pid.
void Register(pid_t pid) {
  for (int i = 0; i < kMaxChildren; ++i) {
    // A slot left by a parent before a fork is free here.
    pid_t current = g_children[i].load();
    if (current != 0 && Mine(i)) continue;
    if (g_children[i].compare_exchange_strong(current, pid)) {
      g_parents[i].store(getpid());
      return;
    }
  }
}

// The swap succeeds only on a slot that still holds this pid; a pid that is not in the table
// changes nothing.
void Unregister(pid_t pid) {
  for (int i = 0; i < kMaxChildren; ++i) {
    pid_t expected = pid;
    if (Mine(i) && g_children[i].compare_exchange_strong(expected, 0)) return;
  }
}

// Follows the shell's convention: exit(3) gives 3, and an end by SIGKILL (9) gives 128 + 9 = 137.
int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Owns one descriptor, with -1 for none. Reset closes it before the scope ends, which the pipes
// need: a reader sees the end only when the last writing end is closed.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  void Reset() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

// Both arguments must be empty, since their old descriptors would be overwritten and not closed.
// Close-on-exec keeps these ends out of other programs started meanwhile, which could otherwise
// hold a pipe open.
void MakePipe(Fd& read, Fd& write) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0)
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  read.fd = fds[0];
  write.fd = fds[1];
}

// Everything the child needs is built before fork(), so that only async-signal-safe calls run
// between fork() and exec().
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv, int in,
            int out, int err, const std::vector<int>& keep) {
  if (argv.empty()) throw std::invalid_argument("empty command");
  InstallSafetyNet();
  // These pointers lead into argv's own strings, and those in env into envStrings, so neither may
  // change before the exec.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    bool overridden = false;
    // The comparison includes the '='. For HOME=/root, eq is 4 and five characters are compared,
    // so an extra HOME=/a replaces it while HOMEPAGE=x would not.
    for (const auto& x : extraEnv)
      if (eq != std::string::npos && x.compare(0, eq + 1, entry, 0, eq + 1) == 0) overridden = true;
    if (!overridden) envStrings.push_back(entry);
  }
  for (const auto& x : extraEnv) envStrings.push_back(x);
  std::vector<char*> env;
  for (auto& e : envStrings) env.push_back(e.data());
  env.push_back(nullptr);

  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // Should the test program die without cleaning up, the child goes too.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The death signal is sent only for a parent that dies after prctl. Had it died before, this
    // process would already have another parent, so it leaves by itself.
    if (getppid() != parent) _exit(127);
    // Blocked and ignored signals survive exec. Without this reset, a program could start deaf to
    // the SIGTERM that is meant to stop it.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s : kFatalSignals) signal(s, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    // The copies made by dup2 lack the close-on-exec flag, so 0, 1 and 2 stay open in the program
    // while the originals close.
    if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(127);
    // Clears close-on-exec, which lets these descriptors through under their present numbers.
    for (int fd : keep) fcntl(fd, F_SETFD, 0);
    execvpe(args[0], args.data(), env.data());
    // Reached only when exec failed; 127 is the shell's code for a command not found. _exit rather
    // than exit, so that the copied exit handlers and stdio buffers of the test program are left
    // alone.
    _exit(127);
  }
  Register(pid);
  return pid;
}

int OpenOrDie(const char* path, int flags) {
  const int fd = open(path, flags | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error(std::string("open ") + path + ": " + std::strerror(errno));
  return fd;
}

}  // namespace

// Serves input, output and errors from one poll loop. Handling them in turn could deadlock: a
// command blocked on a full error pipe would never finish the output being waited for.
CommandResult RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                         const std::string& input) {
  Fd inRead, inWrite, outRead, outWrite, errRead, errWrite;
  MakePipe(inRead, inWrite);
  MakePipe(outRead, outWrite);
  MakePipe(errRead, errWrite);
  const pid_t pid = Spawn(argv, {}, inRead.fd, outWrite.fd, errWrite.fd, {});
  // The command has its own copies of these ends. If the writing ends stayed open here, the reads
  // below would never reach the end of the output.
  inRead.Reset();
  outWrite.Reset();
  errWrite.Reset();
  // POLLOUT promises only some room, so a blocking write of a long input could hang here past the
  // deadline.
  fcntl(inWrite.fd, F_SETFL, O_NONBLOCK);

  CommandResult result;
  std::size_t written = 0;
  // With nothing to send, the command finds the end of its input at once.
  if (input.empty()) inWrite.Reset();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timedOut = false;
  // Ends when both streams are closed, not when the command exits: a background process that
  // inherited them keeps the loop going until the deadline.
  while (outRead.fd >= 0 || errRead.fd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (outRead.fd >= 0) fds[n++] = {outRead.fd, POLLIN, 0};
    if (errRead.fd >= 0) fds[n++] = {errRead.fd, POLLIN, 0};
    if (inWrite.fd >= 0) fds[n++] = {inWrite.fd, POLLOUT, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    // An interrupted poll leaves revents at the zeros set above, so the round does nothing and the
    // time left is worked out afresh.
    if (poll(fds, static_cast<nfds_t>(n), static_cast<int>(left.count())) < 0 && errno != EINTR)
      break;
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == inWrite.fd) {
        const ssize_t w = write(inWrite.fd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        // Closing after the last byte is what tells the command that its input has ended.
        if (w < 0 || written == input.size()) inWrite.Reset();
        continue;
      }
      char buffer[65536];
      const ssize_t r = read(fds[i].fd, buffer, sizeof buffer);
      if (r <= 0) {
        (fds[i].fd == outRead.fd ? outRead : errRead).Reset();
        continue;
      }
      (fds[i].fd == outRead.fd ? result.Output : result.Errors)
          .append(buffer, static_cast<std::size_t>(r));
    }
  }
  int status = 0;
  // What was read before the deadline stays in the result, beside the exit code -1.
  if (timedOut) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    Unregister(pid);
    result.ExitCode = -1;
    return result;
  }
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  Unregister(pid);
  result.ExitCode = ExitCodeOf(status);
  return result;
}

CommandResult RunShell(const std::string& script, std::chrono::milliseconds timeout) {
  return RunCommand({"/bin/sh", "-c", script}, timeout);
}

// Standard output and error share one descriptor, so their lines land in the log in the order
// written. O_APPEND keeps what an earlier process left in the same file. Both descriptors are
// closed here on return, as the child has its own.
ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Options& options) {
  Fd in(OpenOrDie("/dev/null", O_RDONLY));
  Fd out(options.LogFile.empty()
             ? OpenOrDie("/dev/null", O_WRONLY)
             : OpenOrDie(options.LogFile.c_str(), O_WRONLY | O_CREAT | O_APPEND));
  pid_ = Spawn(argv, options.Environment, in.fd, out.fd, out.fd, options.KeepFds);
}

ChildProcess::~ChildProcess() {
  Stop();
}

// Once the process is reaped the kernel may give its pid to another one, so reaped_ bars any
// further wait on it. ECHILD means it was collected elsewhere; its code is then unknown and stays
// -1.
bool ChildProcess::Running() {
  if (reaped_) return false;
  int status = 0;
  const pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_ || (r < 0 && errno == ECHILD)) {
    reaped_ = true;
    exitCode_ = r == pid_ ? ExitCodeOf(status) : -1;
    Unregister(pid_);
    return false;
  }
  return true;
}

bool ChildProcess::Wait(std::chrono::milliseconds timeout) {
  return WaitFor([this] { return !Running(); }, timeout, std::chrono::milliseconds(2));
}

// May be called repeatedly: after the end it only returns the stored code. When the process ends
// within the grace time, the Running calls inside Wait have already reaped it and set exitCode_.
int ChildProcess::Stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0 || !Running()) return exitCode_;
  kill(pid_, SIGTERM);
  if (!Wait(grace)) {
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    exitCode_ = ExitCodeOf(status);
    Unregister(pid_);
  }
  return exitCode_;
}

// The condition is tested at least once, even with a timeout of zero, and again after the last
// sleep. A call can therefore outlast the timeout by one interval and the time the condition
// itself takes.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
             std::chrono::milliseconds interval) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(interval);
  }
}

TempDir::TempDir(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
  // mkdtemp replaces the X's in place, so pattern holds the real path afterwards; the folder is
  // open to its owner only.
  if (!mkdtemp(pattern.data()))
    throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
  path_ = pattern;
  InstallSafetyNet();
  std::lock_guard lock(g_dirsMutex);
  LiveDirs().emplace_back(getpid(), path_);
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
  std::lock_guard lock(g_dirsMutex);
  auto& dirs = LiveDirs();
  dirs.erase(std::remove(dirs.begin(), dirs.end(), std::make_pair(getpid(), path_)), dirs.end());
}

// A file that cannot be opened gives an empty string, not an error.
std::string ReadTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string ReadProcessFile(pid_t pid, const char* name) {
  std::string text;
  const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  ssize_t n;
  // Files in /proc report no useful size, so this reads on until the end.
  while ((n = read(fd, buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<std::size_t>(n));
  close(fd);
  if (n < 0) text.clear();  // ESRCH: it ended while it was read
  return text;
}

namespace {
// The state letter of /proc/PID/stat ('R', 'S', 'T', 'Z', ...); 0 when there is no such process.
char ProcessState(pid_t pid) {
  const std::string line = ReadProcessFile(pid, "stat");
  // The program name stands in parentheses and may itself hold spaces or ')', so the last one
  // counts. In "42 (a b) S 1" it is at index 7, and the state at 9.
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 ? line[close + 2] : 0;
}
}  // namespace

std::vector<std::string> Preloading(const std::string& library) {
  // Options already set are kept in front: "detect_leaks=0" becomes
  // "detect_leaks=0:verify_asan_link_order=0".
  const char* asan = std::getenv("ASAN_OPTIONS");
  return {"LD_PRELOAD=" + library, std::string("ASAN_OPTIONS=") +
                                       (asan ? std::string(asan) + ":" : "") +
                                       "verify_asan_link_order=0"};
}

std::vector<std::string> ProcessArguments(pid_t pid) {
  std::istringstream file(ReadProcessFile(pid, "cmdline"));
  std::vector<std::string> arguments;
  // Each argument ends with a NUL, so the last one leaves no empty string after it.
  for (std::string argument; std::getline(file, argument, '\0');) arguments.push_back(argument);
  return arguments;
}

bool ProcessEnded(pid_t pid) {
  const char state = ProcessState(pid);
  return state == 0 || state == 'Z';
}

std::vector<pid_t> OrphansRunning(const std::string& program) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // A process may end between the listing and this read; it is then passed over.
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) continue;
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    char state;
    pid_t parent;
    rest >> state >> parent;
    std::ifstream cmdline(entry.path() / "cmdline");
    std::string argv0;
    std::getline(cmdline, argv0, '\0');
    // With an error code, an empty or unresolvable argv[0] compares as false and does not throw.
    std::error_code unknown;
    // A server started afresh has its real path as argv[0].
    if (parent == ::getpid() && state != 'Z' &&
        std::filesystem::equivalent(argv0, program, unknown))
      found.push_back(std::stoi(name));
  }
  return found;
}

void EndBusClients(const std::string& address, const std::string& bus) {
  const auto gdbus = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv = {
        "env",
        (bus == "--session" ? "DBUS_SESSION_BUS_ADDRESS=" : "DBUS_SYSTEM_BUS_ADDRESS=") + address,
        "gdbus",
        "call",
        bus,
        "-d",
        "org.freedesktop.DBus",
        "-o",
        "/org/freedesktop/DBus",
        "-m"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommand(argv, std::chrono::seconds(10));
  };
  const CommandResult names = gdbus({"org.freedesktop.DBus.ListNames"});
  std::set<pid_t> pids;
  // Matches only the unique names, such as ':1.42' in its quotes. Each connection has one, so the
  // well-known names would only repeat the same processes.
  const std::regex unique("':[0-9]+\\.[0-9]+'");
  for (auto it = std::sregex_iterator(names.Output.begin(), names.Output.end(), unique);
       it != std::sregex_iterator(); ++it) {
    // Drops the quotes: seven characters become the five of :1.42.
    const std::string name = it->str().substr(1, it->str().size() - 2);
    const CommandResult r = gdbus({"org.freedesktop.DBus.GetConnectionUnixProcessID", name});
    std::smatch m;
    // Fails for a client that has left since the listing, among them the gdbus that asked for it.
    // The set merges several connections of one process.
    if (r.Ok() && std::regex_search(r.Output, m, std::regex("uint32 ([0-9]+)")))
      pids.insert(static_cast<pid_t>(std::stol(m[1])));
  }
  pids.erase(getpid());
  // Signals go out to the whole set before the first wait, so the clients shut down side by side.
  for (pid_t pid : pids) kill(pid, SIGTERM);
  for (pid_t pid : pids)
    if (!WaitFor([&] { return ProcessEnded(pid); }, std::chrono::seconds(3))) kill(pid, SIGKILL);
}

StoppedProcess::StoppedProcess(pid_t pid) : pid_(pid) {
  // The stop takes effect some time after kill returns, hence the wait for state 'T'. stopped_
  // stays false if the signal could not be sent or the state did not show in time.
  stopped_ = kill(pid_, SIGSTOP) == 0 && WaitFor([&] { return ProcessState(pid_) == 'T'; });
}

StoppedProcess::~StoppedProcess() {
  kill(pid_, SIGCONT);
}

std::string ReportFromChild(const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return std::string("pipe: ") + std::strerror(errno);
  const pid_t pid = fork();
  if (pid < 0) return std::string("fork: ") + std::strerror(errno);
  if (pid == 0) {
    close(fds[0]);
    alarm(120);  // a hung child must not hang the test
    std::string report;
    try {
      report = body();
    } catch (const std::exception& e) {
      report = std::string("child failed: ") + e.what();
    }
    const char* p = report.data();
    // A write to a pipe may take only part of the text, so it goes on from where the last one
    // stopped.
    for (std::size_t left = report.size(); left > 0;) {
      const ssize_t n = write(fds[1], p, left);
      if (n <= 0) _exit(2);
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    // _exit skips the exit handlers copied from the parent, and with them the test framework's.
    _exit(0);
  }
  // Otherwise this process would itself hold a writing end, and the read loop would never see the
  // end.
  close(fds[1]);
  std::string report;
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
    report.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  // Waits only after reading to the end: a report larger than the pipe holds would otherwise block
  // the child for good. The status added below is the raw one, so _exit(2) shows as 512 and the
  // alarm's signal as 14.
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    report += " [child ended with status " + std::to_string(status) + "]";
  return report;
}

void UsePrivateEnvironment() {
  if (const char* given = std::getenv("QUORVANE_TEST_ENVIRONMENT"); given && *given) return;
  // Removed at exit by this process only, not by a forked test process that ends with exit(); a
  // program killed outright leaves it behind.
  static std::string root;
  // Static like root, because the exit handler is a lambda without captures.
  static pid_t owner = getpid();
  const char* base = std::getenv("TMPDIR");
  root = std::string(base && *base ? base : "/tmp") + "/quorvane-env-XXXXXX";
  if (!mkdtemp(root.data()))
    throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
  std::atexit([] {
    std::error_code ignored;
    if (getpid() == owner) std::filesystem::remove_all(root, ignored);
  });
  // Programs that a test runs as another user (nobody) may still find their way through it.
  chmod(root.c_str(), 0755);
  const auto folder = [&](const char* name, mode_t mode) {
    const std::string path = root + "/" + name;
    // mkdir's mode is cut down by the umask; chmod then sets it exactly.
    if (mkdir(path.c_str(), mode) != 0 || chmod(path.c_str(), mode) != 0)
      throw std::runtime_error("cannot make " + path + ": " + std::strerror(errno));
    return path;
  };
  for (const char* name : {"DISPLAY",
                           "WAYLAND_DISPLAY",
                           "WAYLAND_SOCKET",
                           "XAUTHORITY",
                           "SESSION_MANAGER",
                           "XDG_CURRENT_DESKTOP",
                           "XDG_SESSION_DESKTOP",
                           "XDG_SESSION_TYPE",
                           "DESKTOP_SESSION",
                           "GNOME_DESKTOP_SESSION_ID",
                           "KDE_FULL_SESSION",
                           "KDE_SESSION_VERSION",
                           "QT_QPA_PLATFORMTHEME",
                           "QT_STYLE_OVERRIDE",
                           "QT_SCALE_FACTOR",
                           "QT_SCREEN_SCALE_FACTORS",
                           "QT_AUTO_SCREEN_SCALE_FACTOR",
                           "QT_ENABLE_HIGHDPI_SCALING",
                           "QT_FONT_DPI",
                           "QT_ACCESSIBILITY",
                           "QT_LINUX_ACCESSIBILITY_ALWAYS_ON",
                           "QT_IM_MODULE",
                           "GTK_IM_MODULE",
                           "XMODIFIERS"})
    unsetenv(name);
  const std::string runtime = folder("runtime", 0700);
  const std::pair<const char*, std::string> set[] = {
      {"HOME", folder("home", 0755)},
      {"XDG_CONFIG_HOME", folder("config", 0755)},
      {"XDG_CACHE_HOME", folder("cache", 0755)},
      {"XDG_DATA_HOME", folder("data", 0755)},
      {"XDG_STATE_HOME", folder("state", 0755)},
      {"XDG_RUNTIME_DIR", runtime},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + runtime + "/no-bus"},
      // GTK programs (the portals' backends) leave the accessibility bus alone too.
      {"NO_AT_BRIDGE", "1"},
      {"QUORVANE_TEST_ENVIRONMENT", root},
  };
  // Spawn copies the environment when it starts a program, so those started from here on get these
  // values.
  for (const auto& [name, value] : set) setenv(name, value.c_str(), 1);
}

std::vector<std::string> Command(std::vector<std::string> args) {
  args.insert(args.begin(), QUORVANE_BINARY);
  return args;
}

std::vector<std::string> WithWaitBound(std::chrono::milliseconds bound,
                                       std::vector<std::string> argv) {
  // Set through env, the bound reaches this one program and leaves the test's own environment
  // alone; 1500 ms gives QUORVANE_TEST_DEADLINE_MS=1500.
  argv.insert(argv.begin(), {"env", "QUORVANE_TEST_DEADLINE_MS=" + std::to_string(bound.count())});
  return argv;
}

// Lists subfolders by name too, without entering them. The system gives entries in no fixed order,
// hence the sort; a folder that cannot be opened throws.
std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace quorvane::test

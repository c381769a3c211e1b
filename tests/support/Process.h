#pragma once
// Child processes for tests: run a command to its end, or start one that lives until it is
// stopped. Every process started here is ended by its pid, also when a test throws, fails an
// assertion, or the test program itself is ended by a signal.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace quorvane::test {

struct CommandResult {
  int ExitCode = -1;   // the exit status, or 128 + the signal that ended it, or -1 on a timeout
  std::string Output;  // standard output
  std::string Errors;  // standard error
  bool Ok() const { return ExitCode == 0; }
};

// Runs `argv` (searched on PATH) with the current environment and waits for it, at most
// `timeout`; a command still running then is killed.
CommandResult RunCommand(const std::vector<std::string>& argv,
                         std::chrono::milliseconds timeout = std::chrono::seconds(60),
                         const std::string& input = {});
// `/bin/sh -c script`.
CommandResult RunShell(const std::string& script,
                       std::chrono::milliseconds timeout = std::chrono::seconds(60));

// A process that runs beside the test until Stop() or destruction (SIGTERM, then SIGKILL after
// `grace`). It is killed with SIGTERM as well should the test program die first.
class ChildProcess {
 public:
  struct Options {
    // File that takes standard output and standard error; /dev/null when empty.
    std::string LogFile;
    // Descriptors (of this process) that the child inherits under the same numbers.
    std::vector<int> KeepFds;
    // Extra environment entries, "NAME=value".
    std::vector<std::string> Environment;
  };
  ChildProcess(const std::vector<std::string>& argv, const Options& options);
  explicit ChildProcess(const std::vector<std::string>& argv) : ChildProcess(argv, Options{}) {}
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }
  // True while the process has not ended (it is reaped here once it has).
  bool Running();
  // The exit code once it has ended (as in CommandResult), else -1.
  int ExitCode() const { return exitCode_; }
  // Ends it: SIGTERM, then SIGKILL if it is still there after `grace`. Returns its exit code.
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(3));
  // Waits for it to end by itself; false on timeout.
  bool Wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int exitCode_ = -1;
};

// The environment entries that preload `library` into a program started with them (`env` and
// these before its argv), also in a sanitizer build, whose runtime otherwise insists on coming
// first.
std::vector<std::string> Preloading(const std::string& library);

// The text of /proc/PID/NAME; empty when the process is gone, also when it ends while the file is
// read (the read then fails with ESRCH, which a C++ stream reader turns into an exception).
std::string ReadProcessFile(pid_t pid, const char* name);

// The arguments process `pid` was started with (its /proc/PID/cmdline); empty when it is gone.
std::vector<std::string> ProcessArguments(pid_t pid);

// Whether process `pid` has ended: gone, or a zombie whose parent (maybe a container's init that
// never reaps) has not collected it; its connections are closed either way.
bool ProcessEnded(pid_t pid);

// The running processes of `program` (by any name: argv[0] is the same file) whose parent is
// this process: background servers of a command, orphans that come to this process once it is a
// subreaper (prctl PR_SET_CHILD_SUBREAPER).
std::vector<pid_t> OrphansRunning(const std::string& program);

// Ends every client of the D-Bus bus at `address` (`bus`: "--session" or "--system") but this
// process, by the pids the bus gives: SIGTERM, each waited for, SIGKILL after 3 s. Services the
// bus started for a test end with it, having written what they write at their end.
void EndBusClients(const std::string& address, const std::string& bus);

// Process `pid` stopped (SIGSTOP) until this is destroyed (SIGCONT): a peer that still takes
// connections but answers nothing, as a hung X server or compositor does. The constructor returns
// once the kernel shows the process stopped.
class StoppedProcess {
 public:
  explicit StoppedProcess(pid_t pid);
  ~StoppedProcess();
  StoppedProcess(const StoppedProcess&) = delete;
  StoppedProcess& operator=(const StoppedProcess&) = delete;
  bool Stopped() const { return stopped_; }

 private:
  pid_t pid_;
  bool stopped_ = false;
};

// Runs `body` in a forked child and returns the text it computed ("child failed: ..." when it
// threw, with " [child ended with status N]" added when it did not exit cleanly). The child must
// not touch the test framework; it is ended after two minutes.
std::string ReportFromChild(const std::function<std::string()>& body);

// Polls `condition` every few milliseconds until it holds or `timeout` passes.
bool WaitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds timeout = std::chrono::seconds(10),
             std::chrono::milliseconds interval = std::chrono::milliseconds(5));

// A fresh directory under $TMPDIR (or /tmp), removed with its contents on destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "quorvane-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadTextFile(const std::string& path);

// Gives this test program, and everything it starts, an environment of its own, whatever session
// it was started from: HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME, XDG_DATA_HOME, XDG_STATE_HOME and
// XDG_RUNTIME_DIR (0700) in a folder removed at exit; a session bus address where no bus listens
// (Qt's accessibility bridge and D-Bus clients fail at once, where libdbus would otherwise try to
// start a bus through X11); and none of the session's displays, desktop names or Qt and input
// settings. Tests that need a bus, a compositor or a desktop start their own. A test program
// started by another one (QUORVANE_TEST_ENVIRONMENT set) keeps what it was given. The tests' main
// calls it first.
void UsePrivateEnvironment();

// The built `quorvane` command with `args`.
std::vector<std::string> Command(std::vector<std::string> args);
// `argv` with the program's waits for other processes (the X server, the compositor, the
// clipboard server) bounded at `bound` (QUORVANE_TEST_DEADLINE_MS): a test of a server that never
// answers then pays for that bound, not for the program's own.
std::vector<std::string> WithWaitBound(std::chrono::milliseconds bound,
                                       std::vector<std::string> argv);
// The names in a folder, sorted.
std::vector<std::string> FilesIn(const std::string& dir);

}  // namespace quorvane::test

// `--clipboard` in a Wayland session: a private headless sway (run as nobody, which it insists
// on), the selection set through its data-control protocol and read back by wl-paste, another
// client. The grab itself comes from the private X display; the clipboard must hold exactly what
// the same command wrote to its FILE.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/SwayDisplay.h"
#include "tests/support/XvfbDisplay.h"
#include "tests/support/bmp_readers.h"

namespace quorvane::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

// Whether a server listens at the Unix socket `path`.
bool Listening(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return ::close(fd), false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// A headless sway of its own, ended by pid with the test.
class HeadlessSway {
 public:
  explicit HeadlessSway(const TempDir& dir) : runtime_(dir.File("runtime")) {
    // sway and its clients find each other in XDG_RUNTIME_DIR, which must be the compositor's.
    fs::create_directory(runtime_);
    ::chmod(dir.Path().c_str(), 0711);
    if (::chown(runtime_.c_str(), kNobody, kNobody) != 0)
      throw std::runtime_error("cannot give " + runtime_ + " to nobody");
    ::chmod(runtime_.c_str(), 0700);
    const std::string config = dir.File("sway.conf");
    std::ofstream(config) << "output HEADLESS-1 mode 800x600 position 0 0\nxwayland disable\n";
    ::chmod(config.c_str(), 0644);
    sway_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                 DefaultSway(), "-c", config},
        ChildProcess::Options{dir.File("sway.log"),
                              {},
                              {"XDG_RUNTIME_DIR=" + runtime_, "WLR_BACKENDS=headless",
                               "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman"}});
    // Ready once it listens: the socket's file is there from its bind, a moment before that, and a
    // compositor stopped in between refuses connections instead of leaving them unanswered.
    ready_ = WaitFor([&] { return Listening(runtime_ + "/wayland-1"); }, 20s);
  }
  bool Ready() const { return ready_; }
  pid_t Pid() const { return sway_ ? sway_->Pid() : -1; }
  // Ends the compositor now, as a crash would end it for its clients.
  void Kill() { sway_.reset(); }
  // `argv` as a client of this compositor (and of the X display in DISPLAY).
  std::vector<std::string> Client(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"env", "XDG_RUNTIME_DIR=" + runtime_, "WAYLAND_DISPLAY=wayland-1"});
    return argv;
  }

 private:
  std::string runtime_;
  std::unique_ptr<ChildProcess> sway_;
  bool ready_ = false;
};

// The command's background servers, which come to this process (a subreaper).
std::vector<pid_t> Servers() {
  return OrphansRunning(QUORVANE_BINARY);
}

// A private X display (DISPLAY, and the test's folder) with a headless sway beside it; this
// process the subreaper that the servers come to.
class WaylandClipboard : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    display_ = std::make_unique<XvfbDisplay>(XvfbOptions{.Width = 800, .Height = 600});
    sway_ = std::make_unique<HeadlessSway>(display_->Dir());
    ASSERT_TRUE(sway_->Ready()) << ReadTextFile(display_->Dir().File("sway.log"));
  }
  std::unique_ptr<XvfbDisplay> display_;
  std::unique_ptr<HeadlessSway> sway_;
};

TEST_F(WaylandClipboard, TheCommandSetsTheCompositorsSelectionUntilAnotherDoes) {
  const XvfbDisplay& display = *display_;
  const HeadlessSway& sway = *sway_;
  const std::string file = display.Dir().File("grab.png");
  const CommandResult first = display.Run(
      sway.Client({QUORVANE_BINARY, "--geometry", "200x100+13+7", "--clipboard", file}), 30s);
  ASSERT_EQ(first.ExitCode, 0) << first.Errors;
  const std::vector<pid_t> firstServers = Servers();
  ASSERT_EQ(firstServers.size(), 1u);
  const CommandResult types = display.Run(sway.Client({"wl-paste", "--list-types"}), 30s);
  EXPECT_EQ(types.Output, "image/png\nimage/bmp\n") << types.Errors;
  const std::string pastedPng = display.Dir().File("pasted.png");
  const std::string pastedBmp = display.Dir().File("pasted.bmp");
  const auto paste = [&](const char* type, const std::string& to) {
    return display
        .Run(sway.Client({"sh", "-c", "exec wl-paste --no-newline -t \"$0\" > \"$1\"", type, to}),
             30s)
        .Ok();
  };
  ASSERT_TRUE(paste("image/png", pastedPng));
  EXPECT_EQ(ReadBinaryFile(pastedPng), ReadBinaryFile(file));
  ASSERT_TRUE(paste("image/bmp", pastedBmp));
  const RgbImage fromBmp = ReadBmp(BmpReader::Pillow, pastedBmp);
  const RgbImage fromPng = ReadPng(BmpReader::Pillow, file);
  EXPECT_EQ(fromBmp.Width, 200);
  EXPECT_EQ(fromBmp.Height, 100);
  EXPECT_TRUE(fromBmp.Pixels == fromPng.Pixels) << fromBmp.Error << fromPng.Error;

  // A second one takes the selection over: the first server ends, and the whole screen (in
  // megabytes, through a pipe that wl-paste reads as it goes) is what pastes now.
  const CommandResult second =
      display.Run(sway.Client({QUORVANE_BINARY, "--full", "--clipboard", file}), 30s);
  ASSERT_EQ(second.ExitCode, 0) << second.Errors;
  EXPECT_TRUE(WaitFor([&] { return ProcessEnded(firstServers.front()); }, 10s));
  ASSERT_TRUE(paste("image/bmp", pastedBmp));
  EXPECT_TRUE(ReadBmp(BmpReader::Pillow, pastedBmp).Pixels ==
              ReadPng(BmpReader::Pillow, file).Pixels);

  // Another client's selection ends the last one.
  const std::vector<pid_t> secondServers = Servers();
  ASSERT_EQ(secondServers.size(), 1u);
  ASSERT_TRUE(display.Run(sway.Client({"sh", "-c", "echo text | wl-copy >/dev/null 2>&1"})).Ok());
  EXPECT_TRUE(WaitFor([&] { return ProcessEnded(secondServers.front()); }, 10s));
}

// A reader that takes the start of a paste and then nothing: wl-paste writing into a pipe that
// the test never reads. Once that pipe is full, it reads no more from the server either.
class StalledReader {
 public:
  StalledReader(const HeadlessSway& sway, const TempDir& dir, const char* type) {
    if (::pipe2(fds_, O_CLOEXEC) != 0) return;
    reader_ = std::make_unique<ChildProcess>(
        sway.Client({"sh", "-c",
                     "exec wl-paste --no-newline -t \"$0\" >&" + std::to_string(fds_[1]), type}),
        ChildProcess::Options{dir.File("stalled.log"), {fds_[1]}, {}});
    ::close(fds_[1]);
  }
  // The reader goes with the pipe: its writes fail then.
  ~StalledReader() {
    ::close(fds_[0]);
    reader_.reset();
  }
  StalledReader(const StalledReader&) = delete;
  StalledReader& operator=(const StalledReader&) = delete;
  bool Full() const {
    int queued = 0;
    return ::ioctl(fds_[0], FIONREAD, &queued) == 0 && queued == ::fcntl(fds_[0], F_GETPIPE_SZ);
  }
  bool Running() const { return reader_ && reader_->Running(); }

 private:
  int fds_[2] = {-1, -1};
  std::unique_ptr<ChildProcess> reader_;
};

// Beside other threads (the window program's, here one preloaded into the command line) the
// server is a fresh process of the program's server mode, with the picture handed over whole.
TEST_F(WaylandClipboard, BesideOtherThreadsTheServerIsAFreshProcess) {
  const XvfbDisplay& display = *display_;
  const HeadlessSway& sway = *sway_;
  const std::string file = display.Dir().File("grab.png");
  std::vector<std::string> command = Preloading(QUORVANE_TEST_IDLETHREAD);
  command.insert(command.begin(), "env");
  for (const char* a : {QUORVANE_BINARY, "--full", "--clipboard"}) command.push_back(a);
  command.push_back(file);
  const CommandResult served = display.Run(sway.Client(command), 30s);
  ASSERT_EQ(served.ExitCode, 0) << served.Errors;
  const std::vector<pid_t> servers = Servers();
  ASSERT_EQ(servers.size(), 1u);
  const std::vector<std::string> arguments = ProcessArguments(servers.front());
  ASSERT_EQ(arguments.size(), 2u);
  EXPECT_EQ(arguments[1], "--clipboard-server");
  const std::string pasted = display.Dir().File("pasted.bmp");
  ASSERT_TRUE(display
                  .Run(sway.Client({"sh", "-c", "exec wl-paste --no-newline -t image/bmp > \"$0\"",
                                    pasted}),
                       30s)
                  .Ok());
  const RgbImage fromBmp = ReadBmp(BmpReader::Pillow, pasted);
  EXPECT_EQ(fromBmp.Width, 800);
  EXPECT_TRUE(fromBmp.Pixels == ReadPng(BmpReader::Pillow, file).Pixels) << fromBmp.Error;
  ASSERT_TRUE(display.Run(sway.Client({"sh", "-c", "echo text | wl-copy >/dev/null 2>&1"})).Ok());
  EXPECT_TRUE(WaitFor([&] { return ProcessEnded(servers.front()); }, 10s));
}

// What ends a server while one of its readers stalls: another client's selection, or the end of
// the compositor. The stalled reader must hold up neither that nor any other paste.
enum class ServerEnd { AnotherSelection, CompositorGone };

class StalledReaderTest : public WaylandClipboard,
                          public ::testing::WithParamInterface<ServerEnd> {};

TEST_P(StalledReaderTest, HoldsUpNoOtherPasteAndNotTheServersEnd) {
  const XvfbDisplay& display = *display_;
  HeadlessSway& sway = *sway_;
  const std::string file = display.Dir().File("grab.png");
  const CommandResult served =
      display.Run(sway.Client({QUORVANE_BINARY, "--full", "--clipboard", file}), 30s);
  ASSERT_EQ(served.ExitCode, 0) << served.Errors;
  const std::vector<pid_t> servers = Servers();
  ASSERT_EQ(servers.size(), 1u);

  // Its BMP is megabytes: far more than the pipes between hold.
  StalledReader stalled(sway, display.Dir(), "image/bmp");
  ASSERT_TRUE(WaitFor([&] { return stalled.Full(); }, 20s))
      << ReadTextFile(display.Dir().File("stalled.log"));
  const std::string pasted = display.Dir().File("pasted.png");
  EXPECT_TRUE(display
                  .Run(sway.Client({"sh", "-c", "exec wl-paste --no-newline -t image/png > \"$0\"",
                                    pasted}),
                       20s)
                  .Ok());
  EXPECT_TRUE(ReadBinaryFile(pasted) == ReadBinaryFile(file)) << "another paste meanwhile";

  if (GetParam() == ServerEnd::AnotherSelection) {
    ASSERT_TRUE(display.Run(sway.Client({"sh", "-c", "echo text | wl-copy >/dev/null 2>&1"})).Ok());
  } else {
    sway.Kill();
  }
  EXPECT_TRUE(WaitFor([&] { return ProcessEnded(servers.front()); }, 20s));
  EXPECT_TRUE(stalled.Running()) << "the reader still stalls: it did not end the server";
}

INSTANTIATE_TEST_SUITE_P(End, StalledReaderTest,
                         ::testing::Values(ServerEnd::AnotherSelection, ServerEnd::CompositorGone),
                         [](const auto& info) {
                           return info.param == ServerEnd::AnotherSelection ? "AnotherSelection"
                                                                            : "CompositorGone";
                         });

// A compositor that takes connections and answers nothing (stopped, as a hung one is): each
// command gives up on it after one wait, with a line that says so, whether the grab or the
// clipboard's check meets it first.
TEST_F(WaylandClipboard, ACompositorThatDoesNotAnswerIsGivenUpOn) {
  const XvfbDisplay& display = *display_;
  const HeadlessSway& sway = *sway_;
  const std::string file = display.Dir().File("never.png");
  const std::vector<std::string> commands[] = {
      sway.Client(WithWaitBound(1s, {QUORVANE_BINARY, "--full", "--clipboard"})),
      sway.Client(WithWaitBound(1s, {QUORVANE_BINARY, "--full", file})),
      sway.Client(WithWaitBound(1s, {"env", "QUORVANE_WAYLAND_GRAB=screencopy", QUORVANE_BINARY,
                                     "--geometry", "10x10+0+0", "--clipboard"})),
  };
  const StoppedProcess stopped(sway.Pid());
  ASSERT_TRUE(stopped.Stopped());
  for (const std::vector<std::string>& command : commands) {
    const CommandResult r = display.Run(command, 40s);
    EXPECT_EQ(r.ExitCode, 2) << command.back();
    EXPECT_EQ(r.Errors, "quorvane: The Wayland compositor wayland-1 did not answer.\n")
        << command.back();
  }
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace quorvane::test

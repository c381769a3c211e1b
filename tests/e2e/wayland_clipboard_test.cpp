// `--clipboard` in a Wayland session: a private headless sway (run as nobody, which it insists
// on), the selection set through its data-control protocol and read back by wl-paste, another
// client. The grab itself comes from the private X display; the clipboard must hold exactly what
// the same command wrote to its FILE.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/XvfbDisplay.h"
#include "tests/support/bmp_readers.h"

namespace quorvane::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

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
                                 "sway", "-c", config},
        ChildProcess::Options{dir.File("sway.log"),
                              {},
                              {"XDG_RUNTIME_DIR=" + runtime_, "WLR_BACKENDS=headless",
                               "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman"}});
    ready_ = WaitFor([&] { return fs::exists(runtime_ + "/wayland-1"); }, 20s);
  }
  bool Ready() const { return ready_; }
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

// The command's background servers: orphans, which come to this process (a subreaper) and so can
// be found by their parent.
std::vector<pid_t> Servers() {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) continue;
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    char state;
    pid_t parent;
    rest >> state >> parent;
    std::ifstream cmdline(entry.path() / "cmdline");
    std::string argv0;
    std::getline(cmdline, argv0, '\0');
    if (parent == ::getpid() && state != 'Z' && argv0 == QUORVANE_BINARY)
      found.push_back(std::stoi(name));
  }
  return found;
}

TEST(WaylandClipboard, TheCommandSetsTheCompositorsSelectionUntilAnotherDoes) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  XvfbDisplay display({.Width = 800, .Height = 600});
  HeadlessSway sway(display.Dir());
  ASSERT_TRUE(sway.Ready()) << ReadTextFile(display.Dir().File("sway.log"));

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

}  // namespace
}  // namespace quorvane::test

/*
 * Runs headless GNOME, KDE and weston sessions for tests, each in a temporary folder with its own
 * buses, and compares what the compositor shows with a generated picture. The base constructor
 * builds the folder, the environment and the buses; the derived constructor then writes settings
 * and calls StartCompositor. Programs go through WithEnvironment, which leaves the test process's
 * environment alone. ShowPicture relies on the virtual BeforePicture and Reference, so it works on
 * a finished object. Teardown goes the other way: window, compositor and its descendants, bus
 * clients, buses.
 */
#include "tests/support/DesktopSession.h"

#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>

#include "tests/support/SwayDisplay.h"
#include "tests/support/TestPicture.h"

namespace quorvane::test {

namespace {

// A bus anyone on this machine may use; the session's starts the services installed for it.
constexpr const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>@TYPE@</type>
  <listen>unix:path=@SOCKET@</listen>
  <auth>EXTERNAL</auth>
  @SERVICES@
  <policy context="default">
    <allow user="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// Changes the first occurrence only. `what` must be in `text`: otherwise find gives npos and
// std::string::replace throws std::out_of_range.
void Replace(std::string& text, const std::string& what, const std::string& with) {
  text.replace(text.find(what), what.size(), with);
}

}  // namespace

// Fills the three marks of the template one after the other. With empty `services` the third mark
// just goes, leaving a blank line in the XML.
std::string BusConfig(const std::string& type, const std::string& socket,
                      const std::string& services) {
  std::string config = kBusConfig;
  Replace(config, "@TYPE@", type);
  Replace(config, "@SOCKET@", socket);
  Replace(config, "@SERVICES@", services);
  return config;
}

namespace {

// stat follows symbolic links and takes sockets as well as plain files, so this serves both the
// package checks and the waits for a socket. A failure of any kind counts as absent.
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Puts env(1) in front of the program: it drops the three inherited variables, then applies `env`
// in order, then runs `argv`. The removals come first, so an entry in `env` can set one of these
// again, as ShowPicture does with QT_QPA_PLATFORM. Of two entries with one name the later wins, so
// callers append their overrides.
std::vector<std::string> WithEnvironment(const std::vector<std::string>& env,
                                         const std::vector<std::string>& argv) {
  std::vector<std::string> full = {
      "env", "-u", "DISPLAY", "-u", "WAYLAND_SOCKET", "-u", "QT_QPA_PLATFORM"};
  full.insert(full.end(), env.begin(), env.end());
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

// Deletes the file once read, so that the next call cannot take an old screenshot for a new one.
// An unreadable file gives a null image, which DifferingPixels sees as another size than the
// expected picture's.
QImage Load(const std::string& path) {
  QImage image(QString::fromStdString(path));
  unlink(path.c_str());
  return image.convertToFormat(QImage::Format_RGB32);
}

}  // namespace

// Both images become 32-bit RGB first, so a row can be read as an array of QRgb whatever the
// source format. The mask drops the top byte: 0xFF102030 and 0x00102030 count as equal. Two null
// images have the same size and no rows, which gives 0.
long DifferingPixels(const QImage& a, const QImage& b) {
  if (a.size() != b.size()) return -1;
  const QImage x = a.convertToFormat(QImage::Format_RGB32);
  const QImage y = b.convertToFormat(QImage::Format_RGB32);
  long differing = 0;
  for (int row = 0; row < x.height(); ++row) {
    const auto* p = reinterpret_cast<const QRgb*>(x.constScanLine(row));
    const auto* q = reinterpret_cast<const QRgb*>(y.constScanLine(row));
    for (int col = 0; col < x.width(); ++col)
      differing += (p[col] & 0xFFFFFF) != (q[col] & 0xFFFFFF);
  }
  return differing;
}

DesktopSession::DesktopSession(const std::string& desktop, const std::string& socket,
                               bool systemBus, const std::vector<std::string>& busEnvironment)
    : dir_(std::make_unique<TempDir>("quorvane-desktop")) {
  // The runtime folder is for its owner alone (0700), as the XDG base directory specification
  // demands. The session bus's socket and the compositor's Wayland socket both appear in it.
  const std::string runtime = dir_->File("runtime");
  mkdir(runtime.c_str(), 0700);
  mkdir(dir_->File("home").c_str(), 0755);
  sessionAddress_ = "unix:path=" + runtime + "/bus";
  environment_ = {"XDG_RUNTIME_DIR=" + runtime,
                  "HOME=" + dir_->File("home"),
                  "XDG_CONFIG_HOME=" + dir_->File("home/.config"),
                  "XDG_DATA_HOME=" + dir_->File("home/.local/share"),
                  "XDG_CACHE_HOME=" + dir_->File("home/.cache"),
                  "XDG_CURRENT_DESKTOP=" + desktop,
                  "XDG_SESSION_TYPE=wayland",
                  "WAYLAND_DISPLAY=" + socket,
                  "DBUS_SESSION_BUS_ADDRESS=" + sessionAddress_};
  // Captures environment_ by reference, so each bus gets the entries present when it is started.
  // The caller's `env` ends up behind the session's entries and can override them.
  const auto startBus = [&](const std::string& type, const std::string& socketPath,
                            const std::string& services, std::vector<std::string> env) {
    const std::string file = dir_->File(type + "-bus.conf");
    std::ofstream(file) << BusConfig(type, socketPath, services);
    // The services a bus starts inherit its environment: the session's.
    env.insert(env.begin(), environment_.begin(), environment_.end());
    auto bus = std::make_unique<ChildProcess>(
        WithEnvironment(env, {"dbus-daemon", "--nofork", "--config-file=" + file}),
        ChildProcess::Options{dir_->File(type + "-bus.log")});
    // The wait also ends when the bus dies, so a bad start is reported at once and not after the
    // timeout. The second Running() tells the two endings apart: a socket file alone does not
    // prove that the daemon lives.
    if (!WaitFor([&] { return Exists(socketPath) || !bus->Running(); }) || !bus->Running())
      throw std::runtime_error(
          "the " + type + " bus did not start: " + ReadTextFile(dir_->File(type + "-bus.log")));
    return bus;
  };
  // The system bus comes first: its address must be in environment_ before the session bus starts,
  // or the services that the session bus launches would not know it.
  if (systemBus) {
    systemAddress_ = "unix:path=" + dir_->File("system-bus");
    environment_.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + systemAddress_);
    systemBus_ = startBus("system", dir_->File("system-bus"), "", {});
  }
  sessionBus_ =
      startBus("session", runtime + "/bus", "<standard_session_servicedirs/>", busEnvironment);
}

namespace {

// A process by its pid and its start time (field 22 of /proc/PID/stat), so that a pid the system
// has given to another process since is not taken for it.
struct TProcessId {
  pid_t Pid;
  unsigned long long Start;
};

// Takes the text after the last ')' and counts from field 3. For "42 (a) b) S 7 ..." the last ')'
// is the one after b, and skipping it and the space leaves S as field 3 and the parent 7 as field
// 4. False means no usable entry, for instance because the process has ended; `parent` may have
// been written even then.
bool StatOf(pid_t pid, pid_t& parent, unsigned long long& start) {
  const std::string text = ReadProcessFile(pid, "stat");
  const std::size_t close = text.rfind(')');  // the name may hold spaces and parentheses
  if (close == std::string::npos) return false;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  for (int i = 3; fields >> field; ++i) {
    if (i == 4) parent = static_cast<pid_t>(std::stol(field));
    if (i == 22) {
      start = std::stoull(field);
      return true;
    }
  }
  return false;
}

// Every process below `root`: gnome-shell forks helpers, and one that hangs between fork and exec
// (a lock another thread held) outlives it.
std::vector<TProcessId> Descendants(pid_t root) {
  // One pass over /proc groups processes by parent, and a walk from `root` then collects the tree.
  // With 11 and 12 under root 10 and 13 under 12, the result is 11, 12, 13; the root itself is
  // left out.
  std::map<pid_t, std::vector<TProcessId>> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t parent = 0;
    unsigned long long start = 0;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    // A process may end between the listing and this read; it is then simply skipped.
    if (StatOf(pid, parent, start)) children[parent].push_back({pid, start});
  }
  std::vector<TProcessId> found;
  std::vector<pid_t> todo = {root};
  while (!todo.empty()) {
    const pid_t next = todo.back();
    todo.pop_back();
    for (const TProcessId& child : children[next]) {
      found.push_back(child);
      todo.push_back(child.Pid);
    }
  }
  return found;
}

}  // namespace

// Also runs when a derived constructor throws, since the base is complete by then. So compositor_
// may still be null, or hold a process that has already ended.
DesktopSession::~DesktopSession() {
  picture_.reset();
  if (compositor_) {
    // The list has to be taken before Stop(): when a parent ends, the kernel gives its children a
    // new one, and they could no longer be found below the compositor's pid.
    const std::vector<TProcessId> below =
        compositor_->Running() ? Descendants(compositor_->Pid()) : std::vector<TProcessId>{};
    compositor_->Stop();
    for (const TProcessId& p : below) {
      pid_t parent = 0;
      unsigned long long start = 0;
      // Reads the start time again just before the kill. A pid that now belongs to another process
      // has another start time and is left alone.
      if (StatOf(p.Pid, parent, start) && start == p.Start) kill(p.Pid, SIGKILL);
    }
  }
  // The buses are asked who is connected to them, so they must still be running here; the resets
  // come after. dir_ is the first member declared and goes last, so the sockets and logs outlast
  // the processes using them.
  if (sessionBus_) EndBusClients(sessionAddress_, "--session");
  if (systemBus_) EndBusClients(systemAddress_, "--system");
  sessionBus_.reset();
  systemBus_.reset();
}

CommandResult DesktopSession::Run(const std::vector<std::string>& argv,
                                  std::chrono::milliseconds timeout) const {
  return RunCommand(WithEnvironment(environment_, argv), timeout);
}

// The caller owns the process; the session keeps no pointer to it. `log` is a name relative to the
// session's folder.
std::unique_ptr<ChildProcess> DesktopSession::Start(const std::vector<std::string>& argv,
                                                    const std::string& log) const {
  return std::make_unique<ChildProcess>(WithEnvironment(environment_, argv),
                                        ChildProcess::Options{File(log)});
}

// Returns gdbus's output, the reply as GVariant text, such as "(uint32 5, ...", which SetScale and
// SetLayout take apart with regular expressions.
std::string DesktopSession::Call(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"gdbus", "call", "--session"};
  argv.insert(argv.end(), args.begin(), args.end());
  const CommandResult r = Run(argv, std::chrono::seconds(30));
  if (!r.Ok()) throw std::runtime_error("gdbus call failed: " + r.Errors);
  return r.Output;
}

// `env` goes behind the session's entries, so it wins over them, and it reaches only the
// compositor: programs started later by Run do not see it.
void DesktopSession::StartCompositor(const std::vector<std::string>& argv,
                                     const std::vector<std::string>& env,
                                     const std::function<bool()>& ready, const std::string& what) {
  std::vector<std::string> full = environment_;
  full.insert(full.end(), env.begin(), env.end());
  compositor_ = std::make_unique<ChildProcess>(WithEnvironment(full, argv),
                                               ChildProcess::Options{dir_->File("compositor.log")});
  // `ready` is polled, and only while the process runs, so it must be cheap to repeat. Death of
  // the process ends the wait early, and the second test turns that into the exception.
  // compositor_ stays set on a throw, so the destructor still deals with it.
  if (!WaitFor([&] { return !compositor_->Running() || ready(); }, std::chrono::seconds(60)) ||
      !compositor_->Running())
    throw std::runtime_error(what +
                             " did not start: " + ReadTextFile(dir_->File("compositor.log")));
}

void DesktopSession::ShowPicture(unsigned seed, bool exact) {
  picture_.reset();
  const std::string log = dir_->File("picture.log");
  std::vector<std::string> env = environment_;
  env.push_back("QT_QPA_PLATFORM=wayland");
  // The window runs as a separate process and reports its size in its log once it is up; that line
  // is what the wait below looks for.
  picture_ = std::make_unique<ChildProcess>(
      WithEnvironment(env, {QUORVANE_TEST_DESKTOP, "show", std::to_string(seed)}),
      ChildProcess::Options{log});
  std::smatch m;
  const std::regex shown("shown ([0-9]+)x([0-9]+)");
  // Declared outside the lambda because the match `m` holds iterators into it. The wait stops at
  // the first match, so the text is not replaced before m[1] and m[2] are read: "shown 1920x1080"
  // gives 1920 and 1080.
  std::string text;
  if (!WaitFor(
          [&] {
            text = ReadTextFile(log);
            return std::regex_search(text, m, shown) || !picture_->Running();
          },
          std::chrono::seconds(30)) ||
      !picture_->Running()) {
    picture_.reset();
    throw std::runtime_error("the picture window did not show: " + ReadTextFile(log));
  }
  // Called only once the window is up and before any reference is taken, so that a desktop can
  // clear away what covers its windows.
  BeforePicture();
  const int width = std::stoi(m[1]), height = std::stoi(m[2]);
  QImage expected(width, height, QImage::Format_RGB32);
  // The same seed and size as the window's give the same pixels here. They lie row by row: at
  // width 1920, the pixel (5, 2) is at 2 * 1920 + 5 = 3845. The OR makes each one opaque.
  const std::vector<std::uint32_t> pixels = MakeTestPicture(width, height, PictureFormat{}, seed);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      expected.setPixel(x, y, 0xFF000000u | pixels[static_cast<std::size_t>(y) * width + x]);
  QImage previous, last;
  const bool seen = WaitFor(
      [&] {
        // A compositor that is still changing its outputs may refuse a picture meanwhile.
        QImage now;
        try {
          now = Reference();
        } catch (const std::exception&) {
          // A failed screenshot is one more failed try, not an error: `previous` and `last` keep
          // their values and the next poll asks again.
          return false;
        }
        last = now;
        // Exact mode needs a count of 0; the -1 for a different size does not pass. Otherwise
        // scaling changes the pixels, so stillness is the test: with pictures A, B, B the third
        // poll succeeds. The first cannot, as `previous` is null.
        if (exact) return DifferingPixels(now, expected) == 0;
        const bool same = !previous.isNull() && DifferingPixels(now, previous) == 0;
        previous = now;
        return same;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(100));
  if (!seen) {
    // Saved beside the session's folder, not in it, so that the picture outlives the session. A
    // count of -1 in the message means that the last picture had another size or that none was
    // obtained.
    last.save(QString::fromStdString(dir_->File("../quorvane-last-reference.png")));
    throw std::runtime_error("the compositor does not show the test picture (" +
                             std::to_string(DifferingPixels(last, expected)) +
                             " pixels differ; last picture in " +
                             dir_->File("../quorvane-last-reference.png") + ")");
  }
}

// Also fine when no picture is shown: resetting an empty pointer does nothing.
void DesktopSession::HidePicture() {
  picture_.reset();
}

// GNOME

std::string GnomeDisplay::Missing() {
  // Reports the first missing path only; an empty result means that all of them exist.
  for (const char* path : {"/usr/bin/gnome-shell", "/usr/libexec/xdg-desktop-portal",
                           "/usr/libexec/xdg-desktop-portal-gnome"})
    if (!Exists(path))
      return std::string(path) + " is missing (packages gnome-shell xdg-desktop-portal-gnome)";
  return {};
}

// The base constructor has the buses running before the first gsettings call, and the settings are
// written before gnome-shell starts, so the shell finds them at its start-up.
GnomeDisplay::GnomeDisplay(const GnomeOptions& options)
    : DesktopSession("GNOME", "gnome-test-0", true), options_(options) {
  // `value` is GVariant text: a string needs quotes of its own inside the C++ one, as in "'none'",
  // while false is written bare.
  const auto set = [&](const std::string& schema, const std::string& key,
                       const std::string& value) {
    const CommandResult r = Run({"gsettings", "set", schema, key, value});
    if (!r.Ok()) throw std::runtime_error("gsettings failed: " + r.Errors);
  };
  // No banners over the test picture (gnome-shell greets root with one).
  set("org.gnome.desktop.notifications", "show-banners", "false");
  // A plain colour for the background. gnome-shell loads a picture in a worker thread while its
  // main thread forks ibus-daemon and runs JavaScript in the child before the exec; a GType
  // lock the worker held at the fork stays taken in the child, which hangs, and gnome-shell
  // with it, in the read that waits for the exec.
  set("org.gnome.desktop.background", "picture-options", "'none'");
  if (options.Fractional)
    set("org.gnome.mutter", "experimental-features", "['scale-monitor-framebuffer']");
  const std::string socket = dir_->File("runtime/gnome-test-0");
  std::vector<std::string> argv = {
      "gnome-shell",       "--headless",
      "--wayland",         "--no-x11",
      "--wayland-display", "gnome-test-0",
      "--virtual-monitor", std::to_string(options.Width) + "x" + std::to_string(options.Height)};
  // The order matters: mutter names virtual monitors in turn, so the first is Meta-0 and these
  // become Meta-1, Meta-2 and so on, the names that SetLayout uses.
  for (const std::string& monitor : options.MoreMonitors)
    argv.insert(argv.end(), {"--virtual-monitor", monitor});
  StartCompositor(
      argv, {},
      // Its start-up ends with this line; the portal asks GNOME Shell at its own start, and a
      // shell still starting keeps it waiting.
      [&] {
        return Exists(socket) && ReadTextFile(File("compositor.log")).find("GNOME Shell started") !=
                                     std::string::npos;
      },
      "gnome-shell");
  // Stored before the portal is first asked for anything, so that a test's first screenshot
  // already finds the answer.
  if (options.Permission) StorePermission("yes");
  // The portal is started by the bus at the first call; it offers Screenshot once it has found
  // GNOME's backend.
  const bool offered = WaitFor(
      [&] {
        const CommandResult r =
            Run({"gdbus", "introspect", "--session", "-d", "org.freedesktop.portal.Desktop", "-o",
                 "/org/freedesktop/portal/desktop"});
        return r.Ok() && r.Output.find("org.freedesktop.portal.Screenshot") != std::string::npos;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(100));
  if (!offered)
    throw std::runtime_error("GNOME's portal offers no Screenshot: " +
                             ReadTextFile(dir_->File("session-bus.log")));
}

// pipewire_ is a member of this class, so it is destroyed before ~DesktopSession stops the
// compositor.
GnomeDisplay::~GnomeDisplay() = default;

// The first pointer starts PipeWire, which then stays for later pointers until the session ends.
// The pointer helper gets the session's environment, so it reaches this session's buses and
// PipeWire socket.
std::unique_ptr<VirtualPointer> GnomeDisplay::Pointer() {
  // mutter's screen cast streams, which place the remote desktop's pointer, are PipeWire's.
  if (!pipewire_) {
    pipewire_ = std::make_unique<ChildProcess>(WithEnvironment(environment_, {"pipewire"}),
                                               ChildProcess::Options{File("pipewire.log")});
    if (!WaitFor([&] { return Exists(File("runtime/pipewire-0")) || !pipewire_->Running(); }) ||
        !pipewire_->Running())
      throw std::runtime_error("PipeWire did not start: " + ReadTextFile(File("pipewire.log")));
  }
  return std::make_unique<VirtualPointer>(
      std::vector<std::string>{QUORVANE_TEST_DESKTOP, "gnome-pointer", "Meta-0"}, environment_,
      File("pointer.log"));
}

// An empty answer deletes the entry, which puts the portal back to having no stored decision; any
// other is stored as a list of one, so "yes" becomes ['yes'].
void GnomeDisplay::StorePermission(const std::string& answer) {
  const std::vector<std::string> store = {"-d", "org.freedesktop.impl.portal.PermissionStore", "-o",
                                          "/org/freedesktop/impl/portal/PermissionStore", "-m"};
  std::vector<std::string> args = store;
  if (answer.empty()) {
    args.insert(args.end(),
                {"org.freedesktop.impl.portal.PermissionStore.Delete", "screenshot", "screenshot"});
    // Goes through Run and not Call, because Call throws when gdbus fails. Run adds no prefix, so
    // the gdbus words are put in front here.
    args.insert(args.begin(), {"gdbus", "call", "--session"});
    Run(args);  // nothing to delete is fine
    return;
  }
  args.insert(args.end(), {"org.freedesktop.impl.portal.PermissionStore.SetPermission",
                           "screenshot", "true", "screenshot", "", "['" + answer + "']"});
  Call(args);
}

// Sets a layout with Meta-0 alone, at the origin and primary. SetLayout is the one for several
// monitors.
void GnomeDisplay::SetScale(double scale) {
  const std::string state =
      Call({"-d", "org.gnome.Mutter.DisplayConfig", "-o", "/org/gnome/Mutter/DisplayConfig", "-m",
            "org.gnome.Mutter.DisplayConfig.GetCurrentState"});
  std::smatch serial, mode;
  if (!std::regex_search(state, serial, std::regex("^\\(uint32 ([0-9]+)")) ||
      !std::regex_search(state, mode, std::regex("\\('([0-9]+x[0-9]+@[0-9.]+)'")))
    throw std::runtime_error("unexpected DisplayConfig state: " + state);
  const std::string layout = "[(0, 0, " + std::to_string(scale) +
                             ", uint32 0, true, [('Meta-0', '" + mode[1].str() + "', @a{sv} {})])]";
  // Method 1: apply for this session, without the confirmation dialog.
  Call({"-d", "org.gnome.Mutter.DisplayConfig", "-o", "/org/gnome/Mutter/DisplayConfig", "-m",
        "org.gnome.Mutter.DisplayConfig.ApplyMonitorsConfig", serial[1].str(), "1", layout,
        "@a{sv} {}"});
}

// Entry i of `places` is for monitor Meta-i, and each connector must exist in the state or this
// throws. `primary` is an index into `places`; outside its range, no monitor would be marked
// primary.
void GnomeDisplay::SetLayout(const std::vector<Place>& places, int primary) {
  const std::string state =
      Call({"-d", "org.gnome.Mutter.DisplayConfig", "-o", "/org/gnome/Mutter/DisplayConfig", "-m",
            "org.gnome.Mutter.DisplayConfig.GetCurrentState"});
  std::smatch serial;
  if (!std::regex_search(state, serial, std::regex("^\\(uint32 ([0-9]+)")))
    throw std::runtime_error("unexpected DisplayConfig state: " + state);
  std::string layout = "[";
  for (std::size_t i = 0; i < places.size(); ++i) {
    std::smatch mode;
    const std::string connector = "Meta-" + std::to_string(i);
    // The lazy .*? stops at the first mode after the connector's name, so each monitor gets a mode
    // of its own. The quotes belong to the pattern: 'Meta-1' does not match 'Meta-10'.
    if (!std::regex_search(state, mode,
                           std::regex("\\('" + connector + "'.*?\\('([0-9]+x[0-9]+@[0-9.]+)'")))
      throw std::runtime_error("no mode of " + connector + " in " + state);
    // For two places, 0 and 1920 across at scale 1, this builds "[(0, 0, 1.000000, ...), (1920, 0,
    // 1.000000, ...)]"; the comma goes before every entry but the first.
    layout += (i ? ", (" : "(") + std::to_string(places[i].X) + ", " + std::to_string(places[i].Y) +
              ", " + std::to_string(places[i].Scale) + ", uint32 0, " +
              (static_cast<int>(i) == primary ? "true" : "false") + ", [('" + connector + "', '" +
              mode[1].str() + "', @a{sv} {})])";
  }
  layout += "]";
  Call({"-d", "org.gnome.Mutter.DisplayConfig", "-o", "/org/gnome/Mutter/DisplayConfig", "-m",
        "org.gnome.Mutter.DisplayConfig.ApplyMonitorsConfig", serial[1].str(), "1", layout,
        "@a{sv} {}"});
}

void GnomeDisplay::BeforePicture() {
  // gnome-shell starts in its overview, which stays over the windows until it is closed.
  Call({"-d", "org.gnome.Shell", "-o", "/org/gnome/Shell", "-m",
        "org.freedesktop.DBus.Properties.Set", "org.gnome.Shell", "OverviewActive", "<false>"});
}

// Throws when the helper fails. ShowPicture catches that and tries again, while a test calling
// this directly gets the exception.
QImage GnomeDisplay::Reference() const {
  const std::string file = File("reference.png");
  const CommandResult r = Run({QUORVANE_TEST_DESKTOP, "gnome-shot", file});
  if (!r.Ok()) throw std::runtime_error("GNOME Shell's screenshot failed: " + r.Errors);
  return Load(file);
}

// KDE

std::string KdeDisplay::Missing() {
  for (const char* path : {"/usr/bin/kwin_wayland", "/usr/libexec/xdg-desktop-portal",
                           "/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde"})
    if (!Exists(path))
      return std::string(path) + " is missing (packages kwin-wayland xdg-desktop-portal-kde)";
  return {};
}

namespace {
constexpr const char* kScreenshotGrant =
    "X-KDE-DBUS-Restricted-Interfaces=org.kde.KWin.ScreenShot2";
// KWin's restricted Wayland interfaces are granted the same way, by the client's path.
constexpr const char* kFakeInputGrant = "X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input";
// The folder must exist already, since ofstream creates none; the constructor makes it with mkdir
// -p first. One grant goes into each file, the screenshot one by default.
void WriteDesktopFile(const std::string& path, const std::string& exec,
                      const char* grant = kScreenshotGrant) {
  std::ofstream(path) << "[Desktop Entry]\nType=Application\nName=Test\nExec=" << exec << "\n"
                      << grant << "\n";
}
}  // namespace

// The LD_PRELOAD goes to the session bus and so to the services it starts, the portal among them.
// It is not put in environment_, so KWin and programs started by Run do without it.
KdeDisplay::KdeDisplay(const KdeOptions& options)
    : DesktopSession("KDE", "kde-test-0", false, {"LD_PRELOAD=" QUORVANE_TEST_BLOCKINGPIPEWRITER}),
      options_(options) {
  if (options.PicturesFolder) mkdir(Home("Pictures").c_str(), 0755);
  // KWin lets a program use its screenshot interface when an installed desktop file whose Exec
  // is that program's path says so: the tests' client has one, and the program when asked.
  RunCommand({"mkdir", "-p", Home(".local/share/applications")});
  WriteDesktopFile(Home(".local/share/applications/quorvane-test-desktop.desktop"),
                   QUORVANE_TEST_DESKTOP);
  // Resolves symbolic links and ".." in the path, because KWin compares Exec with the real path of
  // the client's executable.
  WriteDesktopFile(Home(".local/share/applications/quorvane-test-kwin-input.desktop"),
                   std::filesystem::weakly_canonical(QUORVANE_TEST_KWIN_INPUT).string(),
                   kFakeInputGrant);
  if (!options.AllowedProgram.empty())
    WriteDesktopFile(Home(".local/share/applications/quorvane-test-program.desktop"),
                     options.AllowedProgram);
  // cp keeps the file's own name and content, so its Exec line must already name the program that
  // is to be let in.
  if (!options.DesktopFile.empty() &&
      !RunCommand({"cp", options.DesktopFile, Home(".local/share/applications/")}).Ok())
    throw std::runtime_error("cannot copy " + options.DesktopFile);
  // Plasma's effects that take a screen corner (the overview's, the window view's, the desktop
  // grid's) push a pointer that comes there back by a pixel and light the corner up: the tests'
  // desktop has none of them, nor the push.
  RunCommand({"mkdir", "-p", Home(".config")});
  // Written before KWin starts, because it reads kwinrc at its start-up.
  std::ofstream(Home(".config/kwinrc"))
      << "[Plugins]\noverviewEnabled=false\nwindowviewEnabled=false\n"
      << "desktopgridEnabled=false\nscreenedgeEnabled=false\n"
      << "[Windows]\nElectricBorderPushbackPixels=0\n";
  // The installed kwin_wayland carries a file capability that a container may not grant; a copy
  // has none.
  kwinCopy_ = File("kwin_wayland");
  if (!RunCommand({"cp", "/usr/bin/kwin_wayland", kwinCopy_}).Ok())
    throw std::runtime_error("cannot copy kwin_wayland");
  std::vector<std::string> env;
  // Passed to the compositor alone, as it is KWin that reads the variable.
  if (options.NoPermissionChecks) env.push_back("KWIN_WAYLAND_NO_PERMISSION_CHECKS=1");
  const std::string socket = dir_->File("runtime/kde-test-0");
  StartCompositor(
      {kwinCopy_, "--virtual", "--width", std::to_string(options.Width), "--height",
       std::to_string(options.Height), "--scale", QString::number(options.Scale).toStdString(),
       "--output-count", std::to_string(options.Outputs), "--socket", "kde-test-0",
       "--no-lockscreen"},
      env,
      [&] {
        // The Wayland socket can exist before KWin's D-Bus objects do. Waiting for ScreenShot2 as
        // well means that Reference can be called as soon as the constructor returns.
        return Exists(socket) && Run({"gdbus", "introspect", "--session", "-d", "org.kde.KWin",
                                      "-o", "/org/kde/KWin/ScreenShot2"})
                                     .Ok();
      },
      "KWin");
}

KdeDisplay::~KdeDisplay() = default;

// Swaps the last part of the command's path for the window program's: "/b/quorvane" gives
// "/b/libexec/quorvane/quorvane". realpath fails when that file does not exist, and the unresolved
// path is returned then.
std::string KdeDisplay::WindowProgram() {
  const std::string cli = QUORVANE_BINARY;
  const std::string built = cli.substr(0, cli.rfind('/')) + "/libexec/quorvane/quorvane";
  char real[PATH_MAX];
  return realpath(built.c_str(), real) ? real : built;
}

// The helper may use KWin's fake input because of the desktop file the constructor wrote for it.
// `output` is handed on as it is, so it must be one of KWin's names, such as "Virtual-1" when
// Outputs is 2.
std::unique_ptr<VirtualPointer> KdeDisplay::Pointer(const std::string& output) {
  return std::make_unique<VirtualPointer>(
      std::vector<std::string>{QUORVANE_TEST_KWIN_INPUT, output}, environment_,
      File("pointer.log"));
}

// Works without NoPermissionChecks too, as the constructor installs a desktop file that grants
// ScreenShot2 to this helper.
QImage KdeDisplay::Reference() const {
  const std::string file = File("reference.png");
  const CommandResult r = Run({QUORVANE_TEST_DESKTOP, "kwin-shot", file});
  if (!r.Ok()) throw std::runtime_error("KWin's screenshot failed: " + r.Errors);
  return Load(file);
}

// weston

std::string WestonDisplay::Missing() {
  for (const char* path : {"/usr/bin/weston", "/usr/libexec/xdg-desktop-portal"})
    if (!Exists(path))
      return std::string(path) + " is missing (packages weston xdg-desktop-portal)";
  return {};
}

// The socket alone counts as ready here, since no D-Bus service of weston is needed. Reference
// gives a null image for this class, which neither of ShowPicture's two tests accepts, so
// ShowPicture would end in its exception.
WestonDisplay::WestonDisplay() : DesktopSession("weston", "weston-test-0", false) {
  const std::string socket = dir_->File("runtime/weston-test-0");
  StartCompositor(
      {"weston", "--backend=headless-backend.so", "--socket=weston-test-0", "--width=1024",
       "--height=768", "--idle-time=0"},
      {}, [&] { return Exists(socket); }, "weston");
}

}  // namespace quorvane::test

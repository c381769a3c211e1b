#include "tests/support/PortalSession.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "tests/support/DesktopSession.h"

namespace quorvane::test {

namespace {

// A failed call also gives false, so this serves as a test that the bus answers at all.
// NameHasOwner does not start the service it asks about.
bool NameOnBus(const std::string& address, const std::string& name) {
  const CommandResult r =
      RunCommand({"env", "DBUS_SESSION_BUS_ADDRESS=" + address, "gdbus", "call", "--session", "-d",
                  "org.freedesktop.DBus", "-o", "/org/freedesktop/DBus", "-m",
                  "org.freedesktop.DBus.NameHasOwner", name});
  return r.Ok() && r.Output.find("true") != std::string::npos;
}

// xdg-desktop-portal-wlr writes every picture to /tmp/out.png, so its sessions are one at a time
// across the machine, not only within one test run: the lock is a file of a fixed name.
constexpr const char* kWlrLock = "/tmp/quorvane-portal-wlr.lock";

}  // namespace

// Its holder removes the file before letting go, so that no run leaves it behind. A waiter that
// then gets the lock holds it on a removed file: it opens the name again, until the file it
// locked is the one the name points at.
void PortalSession::WlrPortalLock::Acquire() {
  for (;;) {
    const int opened = open(kWlrLock, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (opened < 0) throw std::runtime_error(std::string("cannot open ") + kWlrLock);
    struct stat held {}, named {};
    if (flock(opened, LOCK_EX) != 0) {
      close(opened);
      throw std::runtime_error(std::string("cannot lock ") + kWlrLock);
    }
    if (fstat(opened, &held) == 0 && stat(kWlrLock, &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      fd = opened;
      return;
    }
    close(opened);
  }
}

PortalSession::WlrPortalLock::~WlrPortalLock() {
  if (fd < 0) return;
  unlink(kWlrLock);
  close(fd);
}

PortalSession::PortalSession(const SwayDisplay& sway, bool withPortal)
    : dir_(std::make_unique<TempDir>("quorvane-portal")) {
  const std::string socket = dir_->File("bus");
  // No service starts on it but those the fixture starts.
  std::ofstream(dir_->File("bus.conf")) << BusConfig("session", socket, "");
  address_ = "unix:path=" + socket;
  const std::vector<std::string> env = {
      "DBUS_SESSION_BUS_ADDRESS=" + address_, "XDG_RUNTIME_DIR=" + sway.RuntimeDir(),
      "WAYLAND_DISPLAY=" + sway.WaylandDisplay(), "XDG_CURRENT_DESKTOP=sway"};
  const auto start = [&](std::vector<std::string> argv, const std::string& log) {
    processes_.push_back(
        std::make_unique<ChildProcess>(argv, ChildProcess::Options{dir_->File(log), {}, env}));
  };
  start({"dbus-daemon", "--nofork", "--config-file=" + dir_->File("bus.conf")}, "dbus.log");
  if (!WaitFor([&] { return NameOnBus(address_, "org.freedesktop.DBus"); }))
    throw std::runtime_error("the session bus did not start: " +
                             ReadTextFile(dir_->File("dbus.log")));
  if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    hadPrevious_ = true;
    previous_ = old;
  }
  setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  if (!withPortal) return;
  // Another session's portal would write over this one's picture, and its grab remove it.
  lock_.Acquire();

  // PipeWire's socket in the session's runtime folder: the wlr backend connects at start.
  start({"pipewire"}, "pipewire.log");
  if (!WaitFor([&] { return RunCommand({"test", "-S", sway.RuntimeDir() + "/pipewire-0"}).Ok(); }))
    throw std::runtime_error("PipeWire did not start: " + ReadTextFile(dir_->File("pipewire.log")));
  start({"/usr/libexec/xdg-desktop-portal-wlr"}, "wlr.log");
  start({"/usr/libexec/xdg-desktop-portal-gtk"}, "gtk.log");
  for (const char* name :
       {"org.freedesktop.impl.portal.desktop.wlr", "org.freedesktop.impl.portal.desktop.gtk"})
    if (!WaitFor([&] { return NameOnBus(address_, name); }, std::chrono::seconds(20)))
      throw std::runtime_error(std::string("no ") + name + ": " +
                               ReadTextFile(dir_->File("wlr.log")) +
                               ReadTextFile(dir_->File("gtk.log")));
  start({"/usr/libexec/xdg-desktop-portal"}, "portal.log");
  // Offered once the frontend has found its backends and exported its interfaces.
  const bool offered = WaitFor(
      [&] {
        const CommandResult r =
            RunCommand({"gdbus", "introspect", "--session", "-d", "org.freedesktop.portal.Desktop",
                        "-o", "/org/freedesktop/portal/desktop"});
        return r.Ok() && r.Output.find("org.freedesktop.portal.Screenshot") != std::string::npos;
      },
      std::chrono::seconds(20));
  if (!offered)
    throw std::runtime_error("the portal offers no Screenshot: " +
                             ReadTextFile(dir_->File("portal.log")));
}

PortalSession::~PortalSession() {
  for (auto it = processes_.rbegin(); it != processes_.rend(); ++it) (*it)->Stop();
  if (hadPrevious_)
    setenv("DBUS_SESSION_BUS_ADDRESS", previous_.c_str(), 1);
  else
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace quorvane::test

#pragma once
// The desktop portal on a SwayDisplay, as a wlroots desktop runs it: a private session bus (no
// service activation, so that nothing starts that the fixture did not start), PipeWire (the wlr
// backend ends without it), xdg-desktop-portal-wlr (the screenshot), xdg-desktop-portal-gtk (the
// frontend offers Screenshot only beside a backend of the Access interface), and the frontend,
// xdg-desktop-portal. DBUS_SESSION_BUS_ADDRESS points at the bus while it lives. Every process
// is ended by its pid. xdg-desktop-portal-wlr 0.6 writes every picture to /tmp/out.png, so one
// portal session runs on the machine at a time (a lock file beside it).
//
//   SwayDisplay sway;
//   PortalSession portal(sway);            // returns once Screenshot is offered
//   PortalSession bare(sway, false);       // only the bus: no portal answers on it
#include <memory>
#include <string>
#include <vector>

#include "tests/support/Process.h"
#include "tests/support/SwayDisplay.h"

namespace quorvane::test {

class PortalSession {
 public:
  explicit PortalSession(const SwayDisplay& sway, bool withPortal = true);
  ~PortalSession();
  PortalSession(const PortalSession&) = delete;
  PortalSession& operator=(const PortalSession&) = delete;
  const std::string& BusAddress() const { return address_; }
  // A runtime folder of root's own (mode 0700) for a client run as root: Qt warns about the
  // session's, which belongs to nobody. Such a client names the compositor by its full path.
  const std::string& ClientRuntimeDir() const { return dir_->Path(); }

 private:
  std::unique_ptr<TempDir> dir_;
  std::string address_, previous_;
  bool hadPrevious_ = false;
  // Held while the wlr portal runs, and let go after its processes end, a failed start too.
  struct WlrPortalLock {
    int fd = -1;
    WlrPortalLock() = default;
    WlrPortalLock(const WlrPortalLock&) = delete;
    WlrPortalLock& operator=(const WlrPortalLock&) = delete;
    ~WlrPortalLock();
    void Acquire();
  } lock_;
  std::vector<std::unique_ptr<ChildProcess>> processes_;  // ended last to first
};

}  // namespace quorvane::test

#pragma once
// GNOME and KDE for tests, headless, each as its desktop runs it: the compositor (gnome-shell,
// KWin) in a session of its own — a runtime folder (0700), a HOME, a session bus that starts the
// desktop's services on demand (the portals, the permission store) and, for GNOME, a private
// system bus (gnome-shell ends at start without one where /run/systemd/seats exists).
//
//   GnomeDisplay gnome({.Width = 1920, .Height = 1080});   // returns once the portal answers
//   gnome.SetScale(2);                  // org.gnome.Mutter.DisplayConfig.ApplyMonitorsConfig
//   gnome.ShowPicture(1);               // the test picture full-screen (quorvane-test-desktop)
//   QImage reference = gnome.Reference();   // GNOME Shell's own picture of the screen
//   auto pointer = gnome.Pointer();      // pointer->Move(x, y) in device pixels, Click()
//   CommandResult r = gnome.Run(Command({"--full", file}));
//
//   KdeDisplay kde({.Scale = 2});       // kwin_wayland --virtual, xdg-desktop-portal-kde
//
// The program under test runs with the session's environment (Run, Environment), never the test
// process: its environment is left as it was. Ending: the compositor and its children by their
// pids, then every process the buses started for it (asked of the buses: the pid of each
// connection), then the buses; nothing is ended by name.
#include <QImage>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/Process.h"

namespace quorvane::test {

class VirtualPointer;

class DesktopSession {
 public:
  virtual ~DesktopSession();
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  // "NAME=value" entries of the session: runtime folder, HOME, buses, desktop, Wayland socket.
  const std::vector<std::string>& Environment() const { return environment_; }
  // Runs `argv` (e.g. Command({...})) in the session's environment.
  CommandResult Run(const std::vector<std::string>& argv,
                    std::chrono::milliseconds timeout = std::chrono::seconds(90)) const;
  // Starts `argv` beside the test in the session's environment, its output in the file `log`
  // of the session's folder.
  std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& argv,
                                      const std::string& log) const;
  // gdbus on the session bus: `gdbus call --session ARGS...`; throws when it fails.
  std::string Call(const std::vector<std::string>& args) const;
  // A file in the session's HOME.
  std::string Home(const std::string& name) const { return dir_->File("home/" + name); }
  std::string File(const std::string& name) const { return dir_->File(name); }
  // The test picture of `seed` full-screen on the primary monitor; returns once the compositor's
  // own picture of the screen shows it (exactly, where the scale lets a client draw device
  // pixels; else once two pictures in a row are alike).
  void ShowPicture(unsigned seed, bool exact = true);
  void HidePicture();
  // The compositor's own picture of the primary screen, without the pointer.
  virtual QImage Reference() const = 0;

 protected:
  // `busEnvironment`: more variables for the session bus and the services it starts.
  DesktopSession(const std::string& desktop, const std::string& socket, bool systemBus,
                 const std::vector<std::string>& busEnvironment = {});
  // Starts the compositor with the session's environment; `ready` tells when it is up.
  void StartCompositor(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       const std::function<bool()>& ready, const std::string& what);
  virtual void BeforePicture() {}
  std::unique_ptr<TempDir> dir_;
  std::vector<std::string> environment_;
  std::string sessionAddress_, systemAddress_;

 private:
  std::unique_ptr<ChildProcess> systemBus_, sessionBus_, compositor_, picture_;
};

struct GnomeOptions {
  int Width = 1920, Height = 1080;
  // More virtual monitors (Meta-1, ...), WxH each, beside the first.
  std::vector<std::string> MoreMonitors;
  // mutter's experimental scale-monitor-framebuffer: fractional scales, a logical layout.
  bool Fractional = false;
  // The screenshot permission stored beforehand (no dialog), or left unset.
  bool Permission = true;
};

class GnomeDisplay : public DesktopSession {
 public:
  explicit GnomeDisplay(const GnomeOptions& options = {});
  ~GnomeDisplay() override;
  // Why GNOME cannot run here (a package missing), or empty.
  static std::string Missing();
  void SetScale(double scale);
  // Monitor Meta-i at (x, y) at its scale; the one `primary` names gets the top bar.
  struct Place {
    int X = 0, Y = 0;
    double Scale = 1;
  };
  void SetLayout(const std::vector<Place>& places, int primary);
  // The permission store's screenshot entry: "yes", "no", or none.
  void StorePermission(const std::string& answer);
  QImage Reference() const override;
  // A pointer on the primary monitor (mutter's remote desktop, for which PipeWire is started):
  // positions are the monitor's device pixels at any scale and in either layout mode.
  std::unique_ptr<VirtualPointer> Pointer();

 protected:
  void BeforePicture() override;

 private:
  GnomeOptions options_;
  std::unique_ptr<ChildProcess> pipewire_;
};

struct KdeOptions {
  int Width = 1920, Height = 1080;
  double Scale = 1;  // --scale, fractional too
  int Outputs = 1;   // --output-count: Virtual-0, Virtual-1, ... side by side
  // KWIN_WAYLAND_NO_PERMISSION_CHECKS=1: KWin answers every program's ScreenShot2 calls.
  bool NoPermissionChecks = false;
  // A desktop file (in the session's XDG_DATA_HOME) that lets the window program at this path
  // use ScreenShot2, as an installed one does.
  std::string AllowedProgram;
  // A desktop file copied into that folder as it is (an installed one).
  std::string DesktopFile;
  bool PicturesFolder = true;  // ~/Pictures, where the KDE portal writes
};

class KdeDisplay : public DesktopSession {
 public:
  explicit KdeDisplay(const KdeOptions& options = {});
  ~KdeDisplay() override;
  static std::string Missing();
  // The built window program, which makes the D-Bus calls, by its real path: KWin knows a
  // program by it (KdeOptions::AllowedProgram).
  static std::string WindowProgram();
  QImage Reference() const override;
  // A pointer and keys on `output` (KWin's fake input, which the session's desktop file grants
  // the helper): positions are its device pixels at any scale.
  std::unique_ptr<VirtualPointer> Pointer(const std::string& output = "Virtual-0");

 private:
  KdeOptions options_;
  std::string kwinCopy_;
};

#define SKIP_WITHOUT_KDE() \
  if (const std::string missing = KdeDisplay::Missing(); !missing.empty()) GTEST_SKIP() << missing

// weston (headless backend): a compositor without screencopy whose portals have no screenshot
// backend that can read it.
class WestonDisplay : public DesktopSession {
 public:
  WestonDisplay();
  static std::string Missing();
  QImage Reference() const override { return {}; }
};

// The configuration of a bus of `type` ("session", "system") on the unix socket `socket` that
// anyone may use; `services`: elements such as <standard_session_servicedirs/>, or none.
std::string BusConfig(const std::string& type, const std::string& socket,
                      const std::string& services);

// How many pixels of `a` differ from `b` (RGB only); -1 when their sizes differ.
long DifferingPixels(const QImage& a, const QImage& b);

}  // namespace quorvane::test

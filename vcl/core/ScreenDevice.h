#pragma once
// The screen as the component layer sees it: the primary monitor, its pixel format and its pixels.
// Each window system implements it in its folder of vcl/platform/; which one is in use is the
// program's choice, installed at start-up (platform::Install) as the screen host below, so the core
// links no window system.
// Tests without a display install a memory screen.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vcl/core/Graphics.h"

namespace vcl {

// One output (monitor) of the desktop, as the window system describes it.
struct TOutputInfo {
  std::string Name;
  TRect Layout;                         // its place and size in the desktop's layout
  int PixelWidth = 0, PixelHeight = 0;  // its own device pixels
  double Scale = 1;
  int Transform = 0;  // wl_output's numbering: 0 normal, 1-3 turned by 90, 180, 270; 4-7 flipped
  bool Primary = false;
};
// The name of a transform as sway and wlr-randr write it: "normal", "90", "flipped-270".
std::string TransformName(int transform);

class ScreenDevice {
 public:
  virtual ~ScreenDevice() = default;
  // False when no screen can be had (no display); GetDC then fails.
  virtual bool Available() = 0;
  // The pixel format a bitmap made now takes.
  virtual PixelFormat Format() = 0;
  // The primary monitor's size in pixels. A grab asks Width and Height once each, in either
  // order, and both answers speak of one screen: a device that learns of a new size between them
  // keeps it for the next pair.
  virtual int Width() = 0;
  virtual int Height() = 0;
  // Reads `area` (primary-monitor coordinates, already clipped to it, not empty) at the screen's
  // own format. The buffer may be used in place by its receiver. When the screen changed under
  // the grab so that `area` is no longer on it, throws "The screen changed its size during the
  // grab".
  virtual std::shared_ptr<PixelBuffer> Read(const TRect& area) = 0;
  // Read for a caller that works on the rows while the rest are read: `started` is called on
  // this thread with the picture once it exists, and `rows` then says which of its rows are in
  // place (or that the read failed, before the exception leaves). A device that reads the area
  // in one piece calls `started` at the end, with every row there.
  using TReadStarted = std::function<void(const std::shared_ptr<PixelBuffer>&)>;
  virtual std::shared_ptr<PixelBuffer> ReadArriving(const TRect& area, TArrivingRows& rows,
                                                    const TReadStarted& started);
  // The name of the output whose picture the last Read gave ("DP-1", as the compositor's
  // wl_output names it), where the device learns it from the desktop rather than taking the
  // first announced output as the primary (GNOME's layout); empty otherwise.
  virtual std::string ReadOutput() { return {}; }

  // The desktop beyond the primary monitor. The defaults are those of a device that knows only
  // its primary monitor: one output, and the other calls refused with a message that says so.
  //
  // The outputs in the desktop's layout, the primary one marked.
  virtual std::vector<TOutputInfo> Outputs();
  // Reads `area` of the desktop (layout coordinates, not empty) as one picture at the device
  // pixels of the outputs it covers; what no output shows is black. With `pointer`, the mouse
  // pointer is drawn in where it is.
  virtual std::shared_ptr<PixelBuffer> ReadDesktop(const TRect& area, bool pointer);
  // The focused window as the user sees it (the frame the window manager draws included), in
  // layout coordinates; nullopt when no window has the focus.
  virtual std::optional<TRect> FocusedWindow();
  // The picture of the focused window as far as it is on the desktop, at the device pixels of
  // the outputs it covers. The default cuts FocusedWindow's place out of ReadDesktop; a desktop
  // that hands out a window's pixels but not its place (KWin) gives them here.
  virtual std::shared_ptr<PixelBuffer> ReadFocusedWindow(bool pointer);
};

// The box around every output of a layout (outputs without pixels left out).
TRect LayoutBounds(const std::vector<TOutputInfo>& outputs);

// What the core asks of the window system: the platform object (vcl/platform/Platform.h) is one.
// The process has one host, installed first thing in a program's main (platform::Install), and it
// is the layer's only process-wide object: the device in use is the host's, as the window system
// that made it is.
class TScreenHost {
 public:
  virtual ~TScreenHost() = default;
  // A device of the window system. `oneShot`: a process that grabs once, which keeps no buffers
  // for a next.
  virtual std::unique_ptr<ScreenDevice> MakeScreenDevice(bool oneShot) = 0;

 private:
  friend ScreenDevice& CurrentScreenDevice();
  friend std::unique_ptr<ScreenDevice> SetScreenDevice(std::unique_ptr<ScreenDevice> device);
  std::unique_ptr<ScreenDevice> current_;
};

// Makes `host` the process's, in place of the one before (which goes, with its device).
void InstallScreenHost(std::unique_ptr<TScreenHost> host);
// The process's host; before a program installs one, a host without a screen.
TScreenHost& ScreenHost();

// A device from the host.
std::unique_ptr<ScreenDevice> MakeScreenDevice(bool oneShot = false);
// A device that has no screen: never Available.
std::unique_ptr<ScreenDevice> MakeNoScreen();

// The device in use: the host's, made at the first call, unless one was installed.
ScreenDevice& CurrentScreenDevice();
// Installs a device (tests, or a command line that wants another reading strategy); returns the
// previous one. Null restores the default.
std::unique_ptr<ScreenDevice> SetScreenDevice(std::unique_ptr<ScreenDevice> device);

// Installs the device as a process that grabs once wants it: on X11 one XGetImage whose buffer is
// used where it lies, since setting up a shared-memory segment costs more than it saves and needs
// a second frame-sized buffer. Returns whether a screen can be had.
bool UseScreenForOneGrab();

// A screen held in memory: unit tests and benchmarks without a display.
class MemoryScreen : public ScreenDevice {
 public:
  explicit MemoryScreen(std::shared_ptr<PixelBuffer> pixels) : pixels_(std::move(pixels)) {}
  bool Available() override { return true; }
  PixelFormat Format() override { return pixels_->Format(); }
  int Width() override { return pixels_->Width(); }
  int Height() override { return pixels_->Height(); }
  std::shared_ptr<PixelBuffer> Read(const TRect& area) override;
  PixelBuffer& Pixels() { return *pixels_; }

 private:
  std::shared_ptr<PixelBuffer> pixels_;
};

}  // namespace vcl

#pragma once
// The screen as the component layer sees it: the primary monitor, its pixel format and its pixels.
// Each window system implements it in its folder of vcl/platform/; which one is in use is the
// program's choice, installed at start-up (platform::Install) as the screen host below, so the core
// links no window system.
// Tests without a display install a memory screen.
#include <memory>

#include "vcl/core/Graphics.h"

namespace vcl {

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
};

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

#pragma once
// The screen as the component layer sees it: the primary monitor, its pixel format and its pixels.
// Each window system implements it in its folder (x11/XScreen.cpp); tests without a display install
// a memory screen.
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
  // The primary monitor's size in pixels.
  virtual int Width() = 0;
  virtual int Height() = 0;
  // Reads `area` (primary-monitor coordinates, already clipped to it, not empty) at the screen's
  // own format. The buffer may be used in place by its receiver.
  virtual std::shared_ptr<PixelBuffer> Read(const TRect& area) = 0;
};

// The device in use: the chosen window system's (vcl/platform/Backend.h) unless one was installed.
ScreenDevice& CurrentScreenDevice();
// Installs a device (tests, or a command line that wants another reading strategy); returns the
// previous one. Null restores the default.
std::unique_ptr<ScreenDevice> SetScreenDevice(std::unique_ptr<ScreenDevice> device);

// Installs the platform's device as a process that grabs once wants it: on X11 one XGetImage whose
// buffer is used where it lies, since setting up a shared-memory segment costs more than it saves
// and needs a second frame-sized buffer. Returns whether a screen can be had.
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

#pragma once
// The window system as the rest of the program sees it. Each service the program needs of a
// window system is a function of one object, made once per process from the backend chosen
// once (Backend.h), in this folder and nowhere else: the core, the forms, the command line and the
// program name no backend and include none of a backend's headers. A further window system is a
// folder beside x11/ and wayland/ that implements this interface (and, for the windows, the one of
// Gui.h), and a line in Backend.cpp.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vcl/core/ClipboardData.h"
#include "vcl/core/ScreenDevice.h"

namespace vcl::platform {

class TPlatform {
 public:
  virtual ~TPlatform() = default;

  // Empty, or why this build cannot work on the chosen window system at all: one line, such as
  // "This quorvane was built without X11".
  virtual std::string Lacking() { return {}; }
  // The screen device, as the core's maker (SetScreenDeviceMaker) makes it.
  virtual std::unique_ptr<ScreenDevice> MakeScreenDevice(bool oneShot) = 0;
  // Why the window system cannot be reached, in the words of its own tools ("cannot open
  // display \":1\"").
  virtual std::string CannotConnectMessage() = 0;
  // Why the screen cannot be read, for a device that is not Available().
  virtual std::string ScreenProblem() { return CannotConnectMessage(); }
  // Before a grab that is meant for the clipboard: throws Exception when the clipboard cannot be
  // had, so that the user learns it before marking a region.
  virtual void CheckClipboard() {}
  // The clipboard served by a detached process of the command line's own (BackgroundServer.h):
  // returns once it owns the clipboard, with its process id; throws Exception otherwise.
  virtual int ServeClipboardInBackground(const std::vector<TClipboardFormat>& formats) = 0;
  // That server itself, in a process started afresh as the program's server mode: reports on
  // `ready`, serves `formats`, and returns when it ends.
  virtual void ServeClipboard(const std::vector<TClipboardFormat>& formats, int ready) = 0;
  // What the command line says of a window system that takes the connection and then answers
  // nothing, where the backend's waits have no bound of their own (Xlib's): the command line
  // gives up after a bound of its own then. Empty where the backend bounds its waits itself.
  virtual std::string DidNotAnswerMessage() { return {}; }
  // Whether a grab needs the window program (Qt D-Bus and Qt Gui: the desktop portal), which the
  // command line then becomes.
  virtual bool GrabNeedsWindowProgram() { return false; }
  // Whether the command line marks a region on an overlay of the backend's own (MarkRegion);
  // without one the window program's selection window marks it.
  virtual bool MarksRegionOnOverlay() { return false; }
  // The box the user marked on `frozen`, the primary output's grab, shown over that output one
  // picture pixel per device pixel; nullopt when the user cancelled. `shown` is called once the
  // picture is on the screen. Throws Exception when the overlay cannot be shown.
  virtual std::optional<TRect> MarkRegion(const PixelBuffer& /*frozen*/,
                                          const std::function<void()>& /*shown*/) {
    return std::nullopt;
  }
  // Qt's name of the platform the windows are drawn with.
  virtual const char* QtPlatformName() = 0;
};

// This process's window system. Made at the first call from the environment (Backend.h).
TPlatform& ThePlatform();

// Installs the platform's screen device as the core's: first thing in a program's main.
void Install();

// Before the QApplication is made: Qt draws on the chosen window system. A QT_QPA_PLATFORM the
// user set is left alone; it names one of Qt's platforms, which is more precise than ours.
void ChooseQtPlatform();

}  // namespace vcl::platform

#pragma once
// The window system as the rest of the program sees it. Each service the program needs of a
// window system is a function of one object, the platform object: made once per process in main
// (Install) from the backend chosen once (Backend.h), it is the core's screen host and owns the
// rest (the screen device, the windows' services of Gui.h). The core, the forms, the command
// line and the program name no backend and include none of a backend's headers. A further window
// system is a folder beside x11/ and wayland/ that implements this interface (and, for the
// windows, the one of Gui.h), and a row of the chooser (Chooser.cpp).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vcl/core/ClipboardData.h"
#include "vcl/core/RegionMarking.h"
#include "vcl/core/ScreenDevice.h"

namespace vcl::platform {

class TWindowServices;

// What makes a screen device that a backend does not make itself (the portal's, Qt D-Bus and Qt
// Gui: the window program hands it to the platform it installs).
using TDeviceMaker = std::unique_ptr<ScreenDevice> (*)();

class TPlatform : public TScreenHost {
 public:
  // Empty, or why this build cannot work on the chosen window system at all: one line, such as
  // "This quorvane was built without X11".
  virtual std::string Lacking() { return {}; }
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
  // Whether the command line marks a region on an overlay of the backend's own (MarkRegion),
  // over the grab of the device in use (the portal's too, in the program that has it); without
  // one the window program's selection window marks it.
  virtual bool MarksRegionOnOverlay() { return false; }
  // The box the user marked on `frozen`, shown one picture pixel per device pixel over the
  // outputs `screens` name, each its part of the picture; none: `frozen` is the primary output's
  // grab, shown over that output, which `grabbed` names where the screen device said which one
  // it read (ScreenDevice::ReadOutput). The box is in the picture's pixels; nullopt when the user
  // cancelled. `shown` is called once the picture is on the screen. Throws Exception when the
  // overlay cannot be shown.
  virtual std::optional<TRect> MarkRegion(const PixelBuffer& /*frozen*/,
                                          const std::vector<TOverlayScreen>& /*screens*/,
                                          const std::string& /*grabbed*/,
                                          const std::function<void()>& /*shown*/) {
    return std::nullopt;
  }

  // The windows' services for the Qt platform named `qt` (empty: no Qt yet), made by the
  // chooser at the first call for that platform and kept (Gui.h's Windows() asks it).
  TWindowServices& WindowServices(std::string_view qt);

 private:
  // Shared for its deleter, taken where the services are made: the command line's platform,
  // which makes none, needs no definition of them.
  std::shared_ptr<TWindowServices> windows_;
  std::string windowsFor_;
};

// This process's platform object: the one main installed, or (a program that asks before it
// installs one) one made now from the environment.
TPlatform& ThePlatform();

// Makes the platform object of the chosen backend and installs it as the core's screen host:
// first thing in a program's main. `portal`: the maker of the desktop portal's device, where the
// program has one.
void Install(TDeviceMaker portal = nullptr);

// Before the QApplication is made: Qt draws on the chosen window system. A QT_QPA_PLATFORM the
// user set is left alone; it names one of Qt's platforms, which is more precise than ours.
void ChooseQtPlatform();

}  // namespace vcl::platform

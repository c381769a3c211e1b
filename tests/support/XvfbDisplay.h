#pragma once
// A private X display for tests: its own Xvfb on a free display number, openbox as the window
// manager, DISPLAY pointing at it, and the test picture on the root window.
//
//   quorvane::test::XvfbDisplay display({.Width = 800, .Height = 600, .Depth = 16});
//   auto reference = display.Reference();          // what the server holds, via xwd -root
//   display.SetMonitor("side", 0, 0, 200, 600);    // xrandr --setmonitor
//   display.Resize(640, 480);                      // xrandr --fb
//
// It ends exactly the processes it started, by pid, on destruction, at exit, and on a fatal
// signal; should the test program be killed outright, they get SIGTERM from the kernel.
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/Process.h"
#include "tests/support/TestPicture.h"
#include "tests/support/Xwd.h"

typedef struct _XDisplay Display;

namespace quorvane::test {

struct XvfbOptions {
  int Width = 1024, Height = 768;
  int Depth = 24;  // Xvfb serves 8 (PseudoColor), 15, 16, 24 and 30
  // The default visual's class for -cc (0 StaticGray, 1 GrayScale, 2 StaticColor, 3 PseudoColor,
  // 4 TrueColor, 5 DirectColor); -1 leaves Xvfb's choice for the depth.
  int VisualClass = -1;
  bool WindowManager = true;  // openbox
  bool Picture = true;        // paint the test picture at start
  bool SharedMemory = true;   // false: the server without its MIT-SHM extension
  unsigned Seed = 1;          // of the picture's random blocks
  std::chrono::milliseconds StartTimeout = std::chrono::seconds(20);
};

class XvfbDisplay {
 public:
  explicit XvfbDisplay(const XvfbOptions& options = {});
  // Stops the window manager and the server, restores DISPLAY.
  ~XvfbDisplay();
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  const XvfbOptions& Options() const { return options_; }
  // The DISPLAY value. Appended, not `":" + std::to_string(...)`: GCC 12 at -O3 reports a false
  // -Wrestrict inside std::string's insert-at-front for that form.
  std::string Name() const { return std::string(1, ':').append(std::to_string(number_)); }
  int Number() const { return number_; }
  pid_t ServerPid() const;
  pid_t WindowManagerPid() const;  // -1 without one
  // The fixture's own connection, open for the display's lifetime (it holds the colour cells of
  // the picture at palette depths). Do not close it.
  Display* Connection() const { return display_; }
  // Where logs and references go; removed with the display.
  const TempDir& Dir() const { return *dir_; }

  // The root window's current size.
  int RootWidth() const;
  int RootHeight() const;

  // Paints the test picture over the whole root window as its background, so that it survives
  // exposures (it is repainted from the server's copy, not by a client).
  void PaintTestPicture(unsigned seed);
  // The pixel values painted, row-major over the root window as it was then.
  const std::vector<std::uint32_t>& Picture() const { return picture_; }
  // At palette visuals: the colour cells the picture allocated and the colour stored in each
  // (0x00RRGGBB); empty otherwise.
  const std::vector<std::uint32_t>& PicturePixels() const { return picturePixels_; }
  const std::vector<std::uint32_t>& PictureColors() const { return pictureColors_; }

  // The server's own copy of the screen: `xwd -root`, raw pixel values and the colour map.
  XwdImage Reference() const;

  // Runs a command with DISPLAY set to this display (it is set for the whole process anyway).
  CommandResult Run(const std::vector<std::string>& argv,
                    std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  // Starts a process that lives until the returned object goes (or the display is destroyed
  // first: it then ends them before stopping the server).
  std::shared_ptr<ChildProcess> Start(const std::vector<std::string>& argv,
                                      const std::string& logName = {});

  // `xrandr --setmonitor`: a monitor of w x h at (x, y); a primary one takes the primary mark
  // from any other. `output` "screen" (Xvfb's one output) replaces the monitor the server made
  // of it, which otherwise stays beside. Throws when xrandr fails.
  void SetMonitor(const std::string& name, int x, int y, int w, int h, bool primary = false,
                  const std::string& output = "none");
  void DeleteMonitor(const std::string& name);
  // `xrandr --fb`: changes the screen size; throws when the root window does not have it then.
  // Xvfb cannot grow a screen beyond the size it started with. Shrinking switches off Xvfb's
  // one output, and with it the automatic monitor that covered the screen.
  void Resize(int width, int height);

  // Keeps the display's number taken until the fixture is destroyed, also after its server has
  // been killed: no other server (another test's, under `ctest -j`) can start on it, and a client
  // that connects to it is refused. The server stops accepting new clients from now on; those
  // already connected stay. (Xvfb -displayfd takes the first number whose abstract socket it can
  // bind, and a killed server leaves no lock: its listening socket, held here, is what keeps it.)
  void HoldNumber();

 private:
  void StartServer();
  void Cleanup();
  void StartWindowManager();

  XvfbOptions options_;
  std::unique_ptr<TempDir> dir_;
  std::string previousDisplay_;
  bool hadDisplay_ = false;
  int number_ = -1;
  std::unique_ptr<ChildProcess> server_;
  std::unique_ptr<ChildProcess> windowManager_;
  std::vector<std::weak_ptr<ChildProcess>> started_;
  Display* display_ = nullptr;
  int heldSocket_ = -1;
  std::vector<std::uint32_t> picture_, picturePixels_, pictureColors_;
};

}  // namespace quorvane::test

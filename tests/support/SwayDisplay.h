#pragma once
// A private Wayland session for tests: headless sway (pixman renderer, no input devices) run as
// user nobody, since sway refuses root, in a runtime folder of its own (mode 0700, owned by
// nobody). XDG_RUNTIME_DIR, WAYLAND_DISPLAY and SWAYSOCK point at it while it lives; root's
// clients (the tests, grim, swaymsg, the program) may connect.
//
//   quorvane::test::SwayDisplay sway({.Width = 1920, .Height = 1080});
//   sway.Msg({"create_output"});              // swaymsg
//   Ppm reference = sway.Grim("HEADLESS-1");  // grim -t ppm -o HEADLESS-1
//
// Each output shows the test picture (seeded per output) as its background, drawn by swaybg,
// which sway starts; the constructor returns once grim sees it on the first output. The fixture
// ends exactly the process it started (sway, by its pid); sway's own children go with it.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/Process.h"
#include "tests/support/bmp_readers.h"

namespace quorvane::test {

// A binary PPM (P6, maxval 255): what grim writes with -t ppm.
struct Ppm {
  int Width = 0, Height = 0;
  std::vector<std::uint8_t> Rgb;            // 3 bytes a pixel, rows top-down
  std::uint32_t Pixel(int x, int y) const;  // 0x00RRGGBB
};
Ppm ReadPpm(const std::string& path);

// The current sway (1.12 on wlroots 0.20: image-copy-capture, the toplevel list, ext-data-control
// beside wlroots' own protocols), built from the compositor sources beside the checkout into a
// cache folder by scripts/build-compositor; empty, with `why` said, where it cannot be had.
std::string CurrentSway(std::string* why = nullptr);
// The sway the tests run by default: Debian's, or the current one with QUORVANE_TEST_SWAY=current
// (a test run registered twice); throws when that cannot be had.
std::string DefaultSway();

struct SwayOptions {
  int Width = 1920, Height = 1080;  // HEADLESS-1's mode
  double Scale = 1;       // 1.5: a fractional scale, which sway lays out and Qt draws at 2
  bool XWayland = false;  // `xwayland enable`: started lazily by the first X client
  std::string Sway = DefaultSway();  // the compositor's binary
  std::chrono::milliseconds StartTimeout = std::chrono::seconds(30);
};

class SwayDisplay {
 public:
  explicit SwayDisplay(const SwayOptions& options = {});
  ~SwayDisplay();
  SwayDisplay(const SwayDisplay&) = delete;
  SwayDisplay& operator=(const SwayDisplay&) = delete;

  const std::string& RuntimeDir() const { return runtimeDir_; }
  const std::string& WaylandDisplay() const { return waylandDisplay_; }
  // The X display sway's XWayland serves (":N"), when it was asked for.
  const std::string& XDisplay() const { return xDisplay_; }
  pid_t Pid() const;
  // A file name in the runtime folder (readable by sway and its clients).
  std::string File(const std::string& name) const { return runtimeDir_ + "/" + name; }

  // swaymsg with the session's socket; throws when it fails.
  std::string Msg(const std::vector<std::string>& arguments) const;
  // Adds an output (HEADLESS-2, ...) of w × h at (x, y) showing the test picture of `seed`;
  // returns its name once grim sees the picture on it.
  std::string AddOutput(int x, int y, int width, int height, unsigned seed);
  // `grim -t ppm` of one output (empty: the whole layout).
  Ppm Grim(const std::string& output = "HEADLESS-1") const;
  // The test picture shown on an output of w × h for `seed`, 0x00RRGGBB row-major.
  static std::vector<std::uint32_t> Picture(int width, int height, unsigned seed);
  // Shows the test picture of `seed` on `output` (w × h device pixels) and waits until grim
  // sees it.
  void ShowPicture(const std::string& output, int width, int height, unsigned seed);

 private:
  std::string WritePicture(int width, int height, unsigned seed) const;

  SwayOptions options_;
  std::string runtimeDir_, waylandDisplay_, xDisplay_, swaySock_;
  std::vector<std::pair<std::string, std::string>> previous_;  // environment to restore
  std::unique_ptr<ChildProcess> sway_;
  int outputs_ = 1;
};

// The tests' pointer (quorvane-test-pointer) on one output of the session: connected from
// construction to destruction, so that clients started meanwhile see a pointer from their start.
// Positions are device pixels of the output as it is seen (turned by its transform, as the
// output's transform was when the pointer was made); the pointer goes to the pixel's centre.
// Each call returns once the compositor has the event.
class VirtualPointer {
 public:
  explicit VirtualPointer(const std::string& output = "HEADLESS-1");
  // Another helper that takes the same commands: `helper` and its arguments, to which the two
  // descriptors' numbers are added, started with the extra environment `env`, its messages in
  // `log`.
  VirtualPointer(const std::vector<std::string>& helper, const std::vector<std::string>& env,
                 const std::string& log);
  ~VirtualPointer();
  VirtualPointer(const VirtualPointer&) = delete;
  VirtualPointer& operator=(const VirtualPointer&) = delete;
  void Move(int x, int y);
  // Left button down and up; each alone (a drag).
  void Click();
  void Press();
  void Release();
  // Shift down and up, on GNOME's helper only: mutter's remote desktop adds its keyboard to the
  // seat at its first key, and a headless mutter has no other.
  void Shift();
  // A key down and up (a code of linux/input-event-codes.h), on GNOME's and KWin's helpers.
  void Key(unsigned code);
  // The right button down and up, on KWin's helper only.
  void RightClick();

 private:
  void Send(const std::string& line);
  int commands_ = -1, acks_ = -1;
  std::unique_ptr<ChildProcess> helper_;
};

// Whether `ppm` shows the picture `expected` (0x00RRGGBB row-major, same size) exactly.
bool ShowsPicture(const Ppm& ppm, const std::vector<std::uint32_t>& expected);
bool ShowsPicture(const Ppm& ppm, const Ppm& expected);

// How many pixels of a decoded file differ from the block of `reference` at (left, top) of the
// file's size; -1 when the block does not fit.
int DifferingPixels(const RgbImage& image, const Ppm& reference, int left = 0, int top = 0);

}  // namespace quorvane::test

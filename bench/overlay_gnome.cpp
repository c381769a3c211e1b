// From `quorvane --select` starting to its frozen picture being on the screen, on a private
// headless GNOME Shell (its portal grabs), at 1920 x 1080 and 3840 x 2160: the overlay (a
// full-screen window of the command's own) against the selection window
// (QUORVANE_SELECT=window, the way --select went there before), medians of many runs and their
// ratio.
//
//   bench/overlay_gnome [RUNS]        (needs gnome-shell, xdg-desktop-portal-gnome, pipewire)
//
// Both are timed the same way, from libwayland's own stamps (WAYLAND_DEBUG=client, the
// microseconds of CLOCK_REALTIME): from the spawn to the first frame callback done on a surface
// that has a buffer of the picture's size attached, which is the compositor saying it has shown
// that picture. The overlay's own mark ("overlay", QUORVANE_PROFILE) is printed beside it: what
// the debug lines cost. An overlay's run ends with Esc, a window's with SIGTERM once seen.
#include <linux/input-event-codes.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/DesktopSession.h"
#include "tests/support/Process.h"
#include "tests/support/SwayDisplay.h"

using namespace quorvane::test;

namespace {

// CLOCK_REALTIME in microseconds, as libwayland keeps them for its stamps (32 bits).
std::uint32_t StampNow() {
  timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<std::uint32_t>(t.tv_sec * 1000000LL + t.tv_nsec / 1000);
}

std::uint32_t Id(const std::string& line, const std::string& after) {
  const std::size_t at = line.find(after);
  return at == std::string::npos ? 0 : static_cast<std::uint32_t>(std::stoul(line.substr(at + after.size())));
}

// Milliseconds from `start` to the first frame shown with a `width` x `height` buffer on its
// surface, from the debug lines in `log`; none before it.
std::optional<double> FirstFrame(const std::string& log, std::uint32_t start, int width,
                                 int height) {
  std::set<std::uint32_t> pictures;                 // wl_buffer ids of the picture's size
  std::set<std::uint32_t> showing;                  // surfaces that have one attached
  std::map<std::uint32_t, std::uint32_t> frameOf;  // wl_callback id -> its surface
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.size() < 3 || line[0] != '[') continue;
    if (line.find("create_buffer(new id wl_buffer@") != std::string::npos) {
      std::istringstream args(line.substr(line.find("wl_buffer@") + 10));
      std::uint32_t id = 0;
      long offset = 0, w = 0, h = 0;
      char comma;
      args >> id >> comma >> offset >> comma >> w >> comma >> h;
      if (w == width && h == height) pictures.insert(id); else pictures.erase(id);
    } else if (line.find(".attach(wl_buffer@") != std::string::npos) {
      const std::uint32_t surface = Id(line, "wl_surface@");
      if (pictures.count(Id(line, ".attach(wl_buffer@"))) showing.insert(surface);
    } else if (line.find(".frame(new id wl_callback@") != std::string::npos) {
      frameOf[Id(line, ".frame(new id wl_callback@")] = Id(line, "wl_surface@");
    } else if (line.find(".done(") != std::string::npos &&
               line.find("wl_callback@") != std::string::npos) {
      const auto frame = frameOf.find(Id(line, "wl_callback@"));
      if (frame == frameOf.end()) continue;
      if (showing.count(frame->second)) {
        const double ms = std::stod(line.substr(1));
        const auto stamp = static_cast<std::uint32_t>(ms * 1000 + 0.5);
        return static_cast<std::uint32_t>(stamp - start) / 1000.0;
      }
      frameOf.erase(frame);
    }
  }
  return std::nullopt;
}

// The overlay's own mark, the time from QUORVANE_PROFILE_T0 to its first frame.
std::optional<double> OverlayMark(const std::string& log) {
  double total = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("quorvane-profile ", 0) != 0) continue;
    std::istringstream words(line.substr(17));
    std::string phase;
    double ms = 0;
    words >> phase >> ms;
    total += ms;
    if (phase == "overlay") return total;
  }
  return std::nullopt;
}

std::int64_t MonotonicNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

struct Run {
  double Shown = 0;
  std::optional<double> Mark;
};

Run Once(GnomeDisplay& gnome, VirtualPointer& keys, bool overlay, int width, int height) {
  static int runs = 0;  // a log of its own each: the file is appended to
  const std::string log = "bench-" + std::to_string(++runs) + ".log";
  std::vector<std::string> argv = {"env", "WAYLAND_DEBUG=client", "QUORVANE_PROFILE=1",
                                   "QUORVANE_PROFILE_T0=" + std::to_string(MonotonicNs())};
  if (!overlay) argv.push_back("QUORVANE_SELECT=window");
  argv.insert(argv.end(), {QUORVANE_BINARY, "--select", gnome.File("region.bmp")});
  const std::uint32_t start = StampNow();
  auto program = gnome.Start(argv, log);
  std::optional<double> shown;
  WaitFor(
      [&] {
        shown = FirstFrame(ReadTextFile(gnome.File(log)), start, width, height);
        return shown || !program->Running();
      },
      std::chrono::seconds(60), std::chrono::milliseconds(10));
  if (!shown) throw std::runtime_error("no first frame: " + ReadTextFile(gnome.File(log)));
  if (overlay) {
    // Esc until it has ended: its keyboard focus comes as it maps.
    while (program->Running()) {
      keys.Key(KEY_ESC);
      program->Wait(std::chrono::milliseconds(50));
    }
  } else {
    program->Stop();
  }
  if (overlay && std::getenv("PHASES")) {
    std::istringstream lines(ReadTextFile(gnome.File(log)));
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("quorvane-profile", 0) == 0) std::fprintf(stderr, "%s\n", line.c_str());
  }
  return {*shown, overlay ? OverlayMark(ReadTextFile(gnome.File(log))) : std::nullopt};
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::stoi(argv[1]) : 15;
  if (const std::string missing = GnomeDisplay::Missing(); !missing.empty()) {
    std::fprintf(stderr, "overlay_gnome: %s\n", missing.c_str());
    return 1;
  }
  std::printf("| monitor | selection window (before) | overlay (after) | ratio | overlay's own mark |\n");
  std::printf("|---|---|---|---|---|\n");
  for (const auto& [width, height] : {std::pair{1920, 1080}, std::pair{3840, 2160}}) {
    GnomeDisplay gnome({.Width = width, .Height = height});
    gnome.ShowPicture(1);
    auto keys = gnome.Pointer();
    keys->Shift();  // a keyboard on the seat
    keys->Move(width / 2, height / 2);
    Once(gnome, *keys, true, width, height);  // warm: the binaries in the page cache
    Once(gnome, *keys, false, width, height);
    std::vector<double> before, after, marks;
    for (int i = 0; i < runs; ++i) {
      const Run o = Once(gnome, *keys, true, width, height);
      after.push_back(o.Shown);
      if (o.Mark) marks.push_back(*o.Mark);
      before.push_back(Once(gnome, *keys, false, width, height).Shown);
    }
    std::printf("| %d x %d | %.1f ms | %.1f ms | %.2f x | %.1f ms |\n", width, height,
                Median(before), Median(after), Median(before) / Median(after), Median(marks));
    std::fflush(stdout);
  }
  return 0;
}

// quorvane-test-kwin-input: a pointer and keys for tests on a headless KWin, whose seat has
// neither, through KWin's fake input. KWin offers that interface only to a client whose installed
// desktop file, found by its Exec path, lists it under X-KDE-Wayland-Interfaces (the tests' KDE
// session writes one for this program). It stays connected, so that clients see a pointer and a
// keyboard the whole time, and takes commands, one a line, from descriptor IN:
//
//   move X Y          into device pixel (X, Y) of the output (see below: not every one)
//   press             left button down
//   release           left button up
//   right             right button down and up
//   key-press CODE    the key of evdev code CODE down
//   key-release CODE  and up
//   shift-press       left Shift down
//   shift-release     left Shift up
//
// After each command has reached the compositor (a round trip) it writes the line back to
// descriptor OUT, so that a test knows when to look for its effect.
//
//   quorvane-test-kwin-input OUTPUT IN OUT
#include <linux/input-event-codes.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fake-input-client-protocol.h"
#include "helper.h"
#include "xdg-output-client-protocol.h"

namespace {

// An output: its mode (device pixels) from wl_output, its place and size in KWin's logical
// layout, where the fake pointer's absolute positions lie, from xdg-output.
struct OutputInfo {
  wl_output* proxy = nullptr;
  zxdg_output_v1* xdg = nullptr;
  std::string name;
  int width = 0, height = 0;
  int x = 0, y = 0, logicalWidth = 0, logicalHeight = 0;
};

struct State {
  wl_seat* seat = nullptr;
  org_kde_kwin_fake_input* input = nullptr;
  std::uint32_t inputVersion = 0;
  zxdg_output_manager_v1* xdgManager = nullptr;
  std::vector<OutputInfo*> outputs;
};

void OnGeometry(void*, wl_output*, int32_t, int32_t, int32_t, int32_t, int32_t, const char*,
                const char*, int32_t) {}
void OnMode(void* data, wl_output*, uint32_t flags, int32_t w, int32_t h, int32_t) {
  auto* info = static_cast<OutputInfo*>(data);
  if (flags & WL_OUTPUT_MODE_CURRENT) info->width = w, info->height = h;
}
void OnDone(void*, wl_output*) {}
void OnScale(void*, wl_output*, int32_t) {}
void OnName(void*, wl_output*, const char*) {}
void OnDescription(void*, wl_output*, const char*) {}
const wl_output_listener kOutputListener = {OnGeometry, OnMode, OnDone,
                                            OnScale,    OnName, OnDescription};

void OnPosition(void* data, zxdg_output_v1*, int32_t x, int32_t y) {
  static_cast<OutputInfo*>(data)->x = x;
  static_cast<OutputInfo*>(data)->y = y;
}
void OnLogicalSize(void* data, zxdg_output_v1*, int32_t w, int32_t h) {
  static_cast<OutputInfo*>(data)->logicalWidth = w;
  static_cast<OutputInfo*>(data)->logicalHeight = h;
}
void OnXdgDone(void*, zxdg_output_v1*) {}
void OnXdgName(void* data, zxdg_output_v1*, const char* name) {
  static_cast<OutputInfo*>(data)->name = name;
}
void OnXdgDescription(void*, zxdg_output_v1*, const char*) {}
const zxdg_output_v1_listener kXdgListener = {OnPosition, OnLogicalSize, OnXdgDone, OnXdgName,
                                              OnXdgDescription};

void OnGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface,
              uint32_t version) {
  auto* s = static_cast<State*>(data);
  const std::string_view which = interface;
  if (which == org_kde_kwin_fake_input_interface.name && !s->input) {
    s->inputVersion = version < 4 ? version : 4;
    s->input = static_cast<org_kde_kwin_fake_input*>(
        wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, s->inputVersion));
  } else if (which == zxdg_output_manager_v1_interface.name && !s->xdgManager) {
    s->xdgManager = static_cast<zxdg_output_manager_v1*>(
        wl_registry_bind(registry, name, &zxdg_output_manager_v1_interface, version < 2 ? 1 : 2));
  } else if (which == wl_output_interface.name) {
    auto* info = new OutputInfo;
    info->proxy =
        static_cast<wl_output*>(wl_registry_bind(registry, name, &wl_output_interface, 1));
    wl_output_add_listener(info->proxy, &kOutputListener, info);
    s->outputs.push_back(info);
  }
}
void OnGlobalRemove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistryListener = {OnGlobal, OnGlobalRemove};

}  // namespace

int main(int argc, char** argv) {
  State s;
  const THelperStart start = StartHelper(argc, argv, &kRegistryListener, &s);
  FILE* in = start.In;
  const int out = start.Out;
  wl_display* display = start.Display;
  if (!s.input || s.inputVersion < 4 || !s.xdgManager) {
    std::fprintf(stderr,
                 "KWin offers no fake input (version 4) or no xdg-output to this program: its "
                 "desktop file must list org_kde_kwin_fake_input\n");
    return 1;
  }
  for (OutputInfo* info : s.outputs) {
    info->xdg = zxdg_output_manager_v1_get_xdg_output(s.xdgManager, info->proxy);
    zxdg_output_v1_add_listener(info->xdg, &kXdgListener, info);
  }
  wl_display_roundtrip(display);
  const OutputInfo* output = nullptr;
  for (const OutputInfo* info : s.outputs)
    if (info->name == argv[1]) output = info;
  if (!output || output->width <= 0 || output->logicalWidth <= 0) {
    std::fprintf(stderr, "no output %s\n", argv[1]);
    return 1;
  }
  // KWin takes the events of an authenticated device only.
  org_kde_kwin_fake_input_authenticate(s.input, "quorvane tests", "input for the tests");
  wl_display_roundtrip(display);

  char line[256];
  while (std::fgets(line, sizeof line, in)) {
    const std::string_view command(line, std::strcspn(line, "\n"));
    int x = 0, y = 0;
    unsigned code = 0;
    if (std::sscanf(line, "move %d %d", &x, &y) == 2) {
      // KWin 5.27 tells clients the pointer's position in whole logical pixels (rounded), so
      // that a device pixel is reached where a logical pixel starts in it: its top-left corner
      // at scale 1, every second one at 2. Any other is refused, so that a test never believes
      // it pointed at a pixel that no pointer on KWin can reach.
      const long long nx = static_cast<long long>(x) * output->logicalWidth;
      const long long ny = static_cast<long long>(y) * output->logicalHeight;
      const long long lx = (nx + output->width - 1) / output->width;
      const long long ly = (ny + output->height - 1) / output->height;
      if (lx * output->width >= (x + 1LL) * output->logicalWidth ||
          ly * output->height >= (y + 1LL) * output->logicalHeight) {
        std::fprintf(stderr, "device pixel %d,%d starts no logical pixel\n", x, y);
        return 2;
      }
      org_kde_kwin_fake_input_pointer_motion_absolute(
          s.input, wl_fixed_from_int(static_cast<int>(output->x + lx)),
          wl_fixed_from_int(static_cast<int>(output->y + ly)));
    } else if (command == "press" || command == "release") {
      org_kde_kwin_fake_input_button(
          s.input, BTN_LEFT,
          command == "press" ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
    } else if (command == "right") {
      org_kde_kwin_fake_input_button(s.input, BTN_RIGHT, WL_POINTER_BUTTON_STATE_PRESSED);
      org_kde_kwin_fake_input_button(s.input, BTN_RIGHT, WL_POINTER_BUTTON_STATE_RELEASED);
    } else if (std::sscanf(line, "key-press %u", &code) == 1) {
      org_kde_kwin_fake_input_keyboard_key(s.input, code, WL_KEYBOARD_KEY_STATE_PRESSED);
    } else if (std::sscanf(line, "key-release %u", &code) == 1) {
      org_kde_kwin_fake_input_keyboard_key(s.input, code, WL_KEYBOARD_KEY_STATE_RELEASED);
    } else if (command == "shift-press" || command == "shift-release") {
      org_kde_kwin_fake_input_keyboard_key(s.input, KEY_LEFTSHIFT,
                                           command == "shift-press"
                                               ? WL_KEYBOARD_KEY_STATE_PRESSED
                                               : WL_KEYBOARD_KEY_STATE_RELEASED);
    } else {
      std::fprintf(stderr, "unknown command: %s", line);
      return 2;
    }
    if (wl_display_roundtrip(display) < 0) return 1;
    if (write(out, line, std::strlen(line)) < 0) return 1;
  }
  wl_display_disconnect(display);
  return 0;
}

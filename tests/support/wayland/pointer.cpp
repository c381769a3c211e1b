// quorvane-test-pointer: a pointer for tests on a headless compositor, whose seat has none. It
// makes a virtual pointer on one output and stays connected, so that clients see a pointer the
// whole time, and takes commands, one a line, from descriptor IN:
//
//   move X Y      to device pixel (X, Y) of the output as it is seen (turned, mirrored)
//   press         left button down
//   release       left button up
//
// After each command has reached the compositor (a round trip) it writes the line back to
// descriptor OUT, so that a test knows when to look for its effect.
//
//   quorvane-test-pointer OUTPUT IN OUT
#include <linux/input-event-codes.h>
#include <time.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "helper.h"
#include "virtual-pointer-client-protocol.h"

namespace {

struct State {
  wl_seat* seat = nullptr;
  zwlr_virtual_pointer_manager_v1* manager = nullptr;
  std::uint32_t managerVersion = 0;
  wl_output* output = nullptr;  // the one named on the command line
  std::string wanted;
  int width = 0, height = 0;  // its mode, device pixels
  int32_t transform = 0;      // wl_output.transform
};

struct OutputInfo {
  State* state;
  wl_output* proxy;
  int width = 0, height = 0;
  int32_t transform = 0;
};

void OnGeometry(void* data, wl_output*, int32_t, int32_t, int32_t, int32_t, int32_t, const char*,
                const char*, int32_t transform) {
  static_cast<OutputInfo*>(data)->transform = transform;
}
void OnMode(void* data, wl_output*, uint32_t flags, int32_t w, int32_t h, int32_t) {
  auto* info = static_cast<OutputInfo*>(data);
  if (flags & WL_OUTPUT_MODE_CURRENT) info->width = w, info->height = h;
}
void OnDone(void*, wl_output*) {}
void OnScale(void*, wl_output*, int32_t) {}
void OnName(void* data, wl_output*, const char* name) {
  auto* info = static_cast<OutputInfo*>(data);
  if (info->state->wanted == name) info->state->output = info->proxy;
}
void OnDescription(void*, wl_output*, const char*) {}
const wl_output_listener kOutputListener = {OnGeometry, OnMode, OnDone,
                                            OnScale,    OnName, OnDescription};

OutputInfo gOutputs[16];
int gOutputCount = 0;

void OnGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface,
              uint32_t version) {
  auto* s = static_cast<State*>(data);
  const std::string_view which = interface;
  if (which == wl_seat_interface.name && !s->seat) {
    s->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  } else if (which == zwlr_virtual_pointer_manager_v1_interface.name) {
    s->managerVersion = version < 2 ? version : 2;
    s->manager = static_cast<zwlr_virtual_pointer_manager_v1*>(wl_registry_bind(
        registry, name, &zwlr_virtual_pointer_manager_v1_interface, s->managerVersion));
  } else if (which == wl_output_interface.name && version >= 4 && gOutputCount < 16) {
    OutputInfo& info = gOutputs[gOutputCount++];
    info.state = s;
    info.proxy = static_cast<wl_output*>(wl_registry_bind(registry, name, &wl_output_interface, 4));
    wl_output_add_listener(info.proxy, &kOutputListener, &info);
  }
}
void OnGlobalRemove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistryListener = {OnGlobal, OnGlobalRemove};

// Where point (x, y) of the output as the user sees it lies on the output's own panel, to which
// the compositor maps an absolute pointer as it maps a touch screen glued to it (turned with it):
// the same point in the output's buffer (see wl_output.transform), on a panel of w × h.
void OnPanel(const State& s, int w, int h, int& x, int& y) {
  const int sx = x, sy = y;
  switch (s.transform) {
    case WL_OUTPUT_TRANSFORM_90:
      x = sy, y = h - sx;
      break;
    case WL_OUTPUT_TRANSFORM_180:
      x = w - sx, y = h - sy;
      break;
    case WL_OUTPUT_TRANSFORM_270:
      x = w - sy, y = sx;
      break;
    case WL_OUTPUT_TRANSFORM_FLIPPED:
      x = w - sx;
      break;
    case WL_OUTPUT_TRANSFORM_FLIPPED_90:
      x = sy, y = sx;
      break;
    case WL_OUTPUT_TRANSFORM_FLIPPED_180:
      y = h - sy;
      break;
    case WL_OUTPUT_TRANSFORM_FLIPPED_270:
      x = w - sy, y = h - sx;
      break;
    default:
      break;
  }
}

std::uint32_t Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::uint32_t>(t.tv_sec * 1000 + t.tv_nsec / 1000000);
}

}  // namespace

int main(int argc, char** argv) {
  State s;
  s.wanted = argc > 1 ? argv[1] : "";
  const THelperStart start = StartHelper(argc, argv, &kRegistryListener, &s);
  FILE* in = start.In;
  const int out = start.Out;
  wl_display* display = start.Display;
  wl_display_roundtrip(display);
  for (int i = 0; i < gOutputCount; ++i)
    if (gOutputs[i].proxy == s.output) {
      s.width = gOutputs[i].width, s.height = gOutputs[i].height;
      s.transform = gOutputs[i].transform;
    }
  if (!s.manager || s.managerVersion < 2 || !s.output || s.width <= 0) {
    std::fprintf(stderr, "no virtual pointer (version 2) or no output %s\n", argv[1]);
    return 1;
  }
  zwlr_virtual_pointer_v1* pointer =
      zwlr_virtual_pointer_manager_v1_create_virtual_pointer_with_output(s.manager, s.seat,
                                                                         s.output);
  wl_display_roundtrip(display);

  char line[256];
  while (std::fgets(line, sizeof line, in)) {
    int x = 0, y = 0;
    if (std::sscanf(line, "move %d %d", &x, &y) == 2) {
      // Absolute positions are fractions of the output's box, here in half device pixels: the
      // pointer goes to the centre of the pixel, where the fraction of a logical pixel that a
      // device pixel is at any scale (half of one at 2, two thirds at 1.5) and the rounding of
      // the position to 1/256 of a logical pixel on its way to the client still land in it.
      x = 2 * x + 1, y = 2 * y + 1;
      const int w = 2 * s.width, h = 2 * s.height;
      OnPanel(s, w, h, x, y);
      zwlr_virtual_pointer_v1_motion_absolute(pointer, Now(), static_cast<uint32_t>(x),
                                              static_cast<uint32_t>(y), static_cast<uint32_t>(w),
                                              static_cast<uint32_t>(h));
    } else if (std::strncmp(line, "press", 5) == 0 || std::strncmp(line, "release", 7) == 0) {
      zwlr_virtual_pointer_v1_button(
          pointer, Now(), BTN_LEFT,
          line[0] == 'p' ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
    } else {
      std::fprintf(stderr, "unknown command: %s", line);
      return 2;
    }
    zwlr_virtual_pointer_v1_frame(pointer);
    if (wl_display_roundtrip(display) < 0) return 1;
    if (write(out, line, std::strlen(line)) < 0) return 1;
  }
  zwlr_virtual_pointer_v1_destroy(pointer);
  wl_display_roundtrip(display);
  wl_display_disconnect(display);
  return 0;
}

// quorvane-test-kwin-pointer: a pointer on KWin, whose headless seat has none, through KWin's
// fake input (offered to clients that KWin allows it, or to all with its permission checks off).
// Takes the commands of quorvane-test-pointer from descriptor IN, one a line, and writes each
// back to descriptor OUT once KWin has taken it (a round trip):
//
//   move X Y      to (X, Y) of the desktop's layout
//
//   quorvane-test-kwin-pointer IN OUT
#include <unistd.h>
#include <wayland-client.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "fake-input-client-protocol.h"

namespace {

void OnGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface,
              uint32_t version) {
  if (std::string_view(interface) != org_kde_kwin_fake_input_interface.name || version < 3) return;
  *static_cast<org_kde_kwin_fake_input**>(data) = static_cast<org_kde_kwin_fake_input*>(
      wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, 3));
}
void OnGlobalRemove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistryListener = {OnGlobal, OnGlobalRemove};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s IN OUT\n", argv[0]);
    return 2;
  }
  FILE* in = fdopen(std::atoi(argv[1]), "r");
  const int out = std::atoi(argv[2]);
  wl_display* display = wl_display_connect(nullptr);
  if (!display || !in) {
    std::fprintf(stderr, "no compositor, or no command descriptor\n");
    return 1;
  }
  org_kde_kwin_fake_input* input = nullptr;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistryListener, &input);
  wl_display_roundtrip(display);
  if (!input) {
    std::fprintf(stderr, "KWin offers no fake input (version 3) to this client\n");
    return 1;
  }
  org_kde_kwin_fake_input_authenticate(input, "quorvane-test", "a pointer for tests");
  wl_display_roundtrip(display);
  char line[256];
  while (std::fgets(line, sizeof line, in)) {
    int x = 0, y = 0;
    if (std::sscanf(line, "move %d %d", &x, &y) != 2) {
      std::fprintf(stderr, "unknown command: %s", line);
      return 2;
    }
    org_kde_kwin_fake_input_pointer_motion_absolute(input, wl_fixed_from_int(x),
                                                    wl_fixed_from_int(y));
    if (wl_display_roundtrip(display) < 0) return 1;
    if (write(out, line, std::strlen(line)) < 0) return 1;
  }
  wl_display_disconnect(display);
  return 0;
}

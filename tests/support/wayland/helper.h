#pragma once
// What the tests' input helpers share: their command line (OUTPUT IN OUT), the commands'
// descriptor, the connection, and the registry read once.
#include <wayland-client.h>

#include <cstdio>
#include <cstdlib>

struct THelperStart {
  FILE* In = nullptr;  // the commands, a line each
  int Out = -1;        // each command's line back, once the compositor has it
  wl_display* Display = nullptr;
};

// Connected, with `listener` told of the globals (one round trip); exits with status 2 (usage)
// or 1 (no compositor) on failure.
inline THelperStart StartHelper(int argc, char** argv, const wl_registry_listener* listener,
                                void* data) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s OUTPUT IN OUT\n", argv[0]);
    std::exit(2);
  }
  THelperStart h{fdopen(std::atoi(argv[2]), "r"), std::atoi(argv[3]), wl_display_connect(nullptr)};
  if (!h.Display || !h.In) {
    std::fprintf(stderr, "no compositor, or no command descriptor\n");
    std::exit(1);
  }
  wl_registry_add_listener(wl_display_get_registry(h.Display), listener, data);
  wl_display_roundtrip(h.Display);
  return h;
}

// quorvane-test-ext-paste: pastes the selection through the standard data-control protocol
// (ext_data_control_manager_v1), as Debian's wl-paste does through wlroots' own, so that a test
// reads the clipboard on each protocol. Writes the selection's data of TYPE to standard output;
// with --list-types, the types it offers, one a line. Status 1 when there is no selection or no
// such type, 2 when the compositor lacks the protocol.
//
//   quorvane-test-ext-paste TYPE | --list-types
#include <fcntl.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ext-data-control-client-protocol.h"

namespace {

struct State {
  wl_seat* seat = nullptr;
  ext_data_control_manager_v1* manager = nullptr;
  // The offer being described, and the one that is the selection, with its types.
  ext_data_control_offer_v1* pending = nullptr;
  std::vector<std::string> pendingTypes;
  ext_data_control_offer_v1* selection = nullptr;
  std::vector<std::string> types;
  bool told = false;  // the device has said what the selection is
};

void OnGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
  auto* s = static_cast<State*>(data);
  if (!s->seat && std::strcmp(interface, wl_seat_interface.name) == 0)
    s->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  else if (!s->manager && std::strcmp(interface, ext_data_control_manager_v1_interface.name) == 0)
    s->manager = static_cast<ext_data_control_manager_v1*>(
        wl_registry_bind(registry, name, &ext_data_control_manager_v1_interface, 1));
}
void OnGlobalRemove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistry = {OnGlobal, OnGlobalRemove};

void OnOffer(void* data, ext_data_control_offer_v1*, const char* type) {
  static_cast<State*>(data)->pendingTypes.push_back(type);
}
const ext_data_control_offer_v1_listener kOffer = {OnOffer};

void OnDataOffer(void* data, ext_data_control_device_v1*, ext_data_control_offer_v1* offer) {
  auto* s = static_cast<State*>(data);
  s->pending = offer;
  s->pendingTypes.clear();
  ext_data_control_offer_v1_add_listener(offer, &kOffer, s);
}
void OnSelection(void* data, ext_data_control_device_v1*, ext_data_control_offer_v1* offer) {
  auto* s = static_cast<State*>(data);
  s->told = true;
  s->selection = offer;
  if (offer && offer == s->pending) s->types = s->pendingTypes;
}
void OnFinished(void*, ext_data_control_device_v1*) {}
void OnPrimary(void*, ext_data_control_device_v1*, ext_data_control_offer_v1*) {}
const ext_data_control_device_v1_listener kDevice = {OnDataOffer, OnSelection, OnFinished,
                                                     OnPrimary};

}  // namespace

// Everything this client made, given back before it ends (leak checkers run it too).
struct Connection {
  wl_display* display = wl_display_connect(nullptr);
  wl_registry* registry = nullptr;
  ext_data_control_device_v1* device = nullptr;
  State s;
  ~Connection() {
    if (!display) return;
    if (s.selection && s.selection != s.pending) ext_data_control_offer_v1_destroy(s.selection);
    if (s.pending) ext_data_control_offer_v1_destroy(s.pending);
    if (device) ext_data_control_device_v1_destroy(device);
    if (s.manager) ext_data_control_manager_v1_destroy(s.manager);
    if (s.seat) wl_seat_destroy(s.seat);
    if (registry) wl_registry_destroy(registry);
    wl_display_disconnect(display);
  }
};

int Paste(Connection& c, const std::string& wanted) {
  State& s = c.s;
  c.registry = wl_display_get_registry(c.display);
  wl_registry_add_listener(c.registry, &kRegistry, &s);
  wl_display_roundtrip(c.display);
  if (!s.manager || !s.seat) {
    std::fprintf(stderr, "quorvane-test-ext-paste: the compositor has no ext-data-control\n");
    return 2;
  }
  c.device = ext_data_control_manager_v1_get_data_device(s.manager, s.seat);
  ext_data_control_device_v1_add_listener(c.device, &kDevice, &s);
  while (!s.told)
    if (wl_display_roundtrip(c.display) < 0) return 2;
  if (!s.selection) return 1;
  if (wanted == "--list-types") {
    for (const std::string& type : s.types) std::printf("%s\n", type.c_str());
    return 0;
  }
  bool offered = false;
  for (const std::string& type : s.types) offered |= type == wanted;
  if (!offered) return 1;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return 2;
  ext_data_control_offer_v1_receive(s.selection, wanted.c_str(), fds[1]);
  wl_display_flush(c.display);
  close(fds[1]);
  char buffer[65536];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0) return close(fds[0]), 2;
    if (fwrite(buffer, 1, static_cast<size_t>(n), stdout) != static_cast<size_t>(n))
      return close(fds[0]), 2;
  }
  close(fds[0]);
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: quorvane-test-ext-paste TYPE | --list-types\n");
    return 2;
  }
  int status = 2;
  {
    Connection c;
    if (!c.display) {
      std::fprintf(stderr, "quorvane-test-ext-paste: no compositor\n");
      return 2;
    }
    status = Paste(c, argv[1]);
  }
  return std::fflush(stdout) == 0 ? status : 2;
}

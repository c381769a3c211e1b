#include "vcl/platform/wayland/WaylandClipboardServer.h"

#include <fcntl.h>
#include <unistd.h>
#include <wayland-client.h>

#include <csignal>
#include <cstdarg>
#include <cstring>
#include <string>

#include "data-control-client-protocol.h"
#include "vcl/core/BackgroundServer.h"
#include "vcl/core/SysUtils.h"
#include "vcl/platform/wayland/Connect.h"

namespace vcl {
namespace {

// The globals this needs, bound once the registry has listed them.
struct TGlobals {
  wl_seat* seat = nullptr;
  zwlr_data_control_manager_v1* manager = nullptr;
};

void Global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
            std::uint32_t) {
  auto* globals = static_cast<TGlobals*>(data);
  if (!globals->seat && std::strcmp(interface, wl_seat_interface.name) == 0)
    globals->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  else if (!globals->manager &&
           std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0)
    globals->manager = static_cast<zwlr_data_control_manager_v1*>(
        wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, 1));
}
void GlobalRemove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kRegistry{Global, GlobalRemove};

// A connection with its globals.
class TConnection {
 public:
  TConnection() {
    display_ = wayland::ConnectQuietly();
    if (!display_) return;
    registry_ = wl_display_get_registry(display_);
    wl_registry_add_listener(registry_, &kRegistry, &globals_);
    wl_display_roundtrip(display_);
  }
  ~TConnection() {
    if (!display_) return;
    if (globals_.manager) zwlr_data_control_manager_v1_destroy(globals_.manager);
    if (globals_.seat) wl_seat_destroy(globals_.seat);
    wl_registry_destroy(registry_);
    wl_display_disconnect(display_);
  }
  TConnection(const TConnection&) = delete;
  TConnection& operator=(const TConnection&) = delete;
  wl_display* Display() const { return display_; }
  const TGlobals& Globals() const { return globals_; }
  // Why the clipboard cannot be served here; empty when it can.
  std::string Lack() const {
    const char* name = std::getenv("WAYLAND_DISPLAY");
    const std::string compositor =
        std::string("the Wayland compositor (") + (name ? name : "") + ")";
    if (!display_) return "Cannot connect to " + compositor;
    if (!globals_.manager)
      return compositor + " offers no clipboard to programs without a window (wlr data-control)";
    if (!globals_.seat) return compositor + " has no seat";
    return {};
  }

 private:
  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  TGlobals globals_;
};

struct TServing {
  const std::vector<TClipboardFormat>* formats;
  bool cancelled = false;
};

// A reader asked for one type: all its bytes, then end of file. A reader that goes away early
// gets no more (no SIGPIPE here).
void Send(void* data, zwlr_data_control_source_v1*, const char* mimeType, std::int32_t fd) {
  const auto* serving = static_cast<TServing*>(data);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  for (const TClipboardFormat& format : *serving->formats) {
    if (format.MimeType != mimeType) continue;
    const std::uint8_t* at = format.Bytes.Data();
    std::size_t left = format.Bytes.Size();
    while (left > 0) {
      const ssize_t n = ::write(fd, at, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      at += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
}
void Cancelled(void* data, zwlr_data_control_source_v1*) {
  static_cast<TServing*>(data)->cancelled = true;
}
const zwlr_data_control_source_v1_listener kSource{Send, Cancelled};

// The device tells of every selection, ours too; the offers are not read here.
void DataOffer(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1*) {}
void Selection(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
  if (offer) zwlr_data_control_offer_v1_destroy(offer);
}
void Finished(void* data, zwlr_data_control_device_v1*) {
  static_cast<TServing*>(data)->cancelled = true;  // the seat went: nobody can paste any more
}
void PrimarySelection(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
  if (offer) zwlr_data_control_offer_v1_destroy(offer);
}
const zwlr_data_control_device_v1_listener kDevice{DataOffer, Selection, Finished,
                                                   PrimarySelection};

void Serve(const std::vector<TClipboardFormat>& formats, int ready) {
  std::signal(SIGPIPE, SIG_IGN);
  TConnection connection;
  if (!connection.Lack().empty()) return;
  const TGlobals& g = connection.Globals();
  TServing serving{&formats};
  zwlr_data_control_source_v1* source = zwlr_data_control_manager_v1_create_data_source(g.manager);
  zwlr_data_control_source_v1_add_listener(source, &kSource, &serving);
  for (const TClipboardFormat& format : formats)
    zwlr_data_control_source_v1_offer(source, format.MimeType.c_str());
  zwlr_data_control_device_v1* device =
      zwlr_data_control_manager_v1_get_data_device(g.manager, g.seat);
  zwlr_data_control_device_v1_add_listener(device, &kDevice, &serving);
  zwlr_data_control_device_v1_set_selection(device, source);
  // Once the compositor has answered, the selection is ours: a paste from now on reaches us.
  if (wl_display_roundtrip(connection.Display()) < 0 || serving.cancelled) return;
  ReportServing(ready);
  while (!serving.cancelled && wl_display_dispatch(connection.Display()) >= 0) {
  }
}

}  // namespace

void CheckWaylandClipboard() {
  const TConnection connection;
  if (const std::string lack = connection.Lack(); !lack.empty()) throw Exception(lack);
}

int ServeWaylandClipboardInBackground(const std::vector<TClipboardFormat>& formats) {
  return RunInBackground([&](int ready) { Serve(formats, ready); },
                         "Cannot set the Wayland clipboard");
}

}  // namespace vcl

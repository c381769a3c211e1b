#include "vcl/platform/wayland/WaylandClipboardServer.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

// libwayland-client, before the protocols that call it.
#include "vcl/platform/wayland/WaylandLib.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <string>

#include "data-control-client-protocol.h"
#include "ext-data-control-client-protocol.h"
#include "vcl/core/SysUtils.h"
#include "vcl/platform/support/BackgroundServer.h"
#include "vcl/platform/wayland/Connect.h"
#include "vcl/platform/wayland/WaylandScreen.h"

namespace vcl::platform::wayland {
namespace {

using wayland::Clock;

// Once another client has the selection, a paste whose reader takes nothing for this long is
// given up: the reader stalled, and the server must not outlive its selection for it. A reader
// that reads takes a pipe's worth in milliseconds.
constexpr std::chrono::seconds kStalled{4};

// The two generations of data-control have the same messages under their own names: each is a
// set of the same calls, so that the server is written once.
#define QUORVANE_DATA_CONTROL(Name, prefix)                                                       \
  struct Name {                                                                                   \
    using Manager = prefix##_manager_v1;                                                          \
    using Source = prefix##_source_v1;                                                            \
    using Device = prefix##_device_v1;                                                            \
    using Offer = prefix##_offer_v1;                                                              \
    using SourceListener = prefix##_source_v1_listener;                                           \
    using DeviceListener = prefix##_device_v1_listener;                                           \
    static Source* CreateSource(Manager* m) { return prefix##_manager_v1_create_data_source(m); } \
    static Device* GetDevice(Manager* m, wl_seat* seat) {                                         \
      return prefix##_manager_v1_get_data_device(m, seat);                                        \
    }                                                                                             \
    static void Destroy(Manager* m) { prefix##_manager_v1_destroy(m); }                           \
    static void Listen(Source* s, const SourceListener* l, void* data) {                          \
      prefix##_source_v1_add_listener(s, l, data);                                                \
    }                                                                                             \
    static void OfferType(Source* s, const char* type) { prefix##_source_v1_offer(s, type); }     \
    static void Destroy(Source* s) { prefix##_source_v1_destroy(s); }                             \
    static void Listen(Device* d, const DeviceListener* l, void* data) {                          \
      prefix##_device_v1_add_listener(d, l, data);                                                \
    }                                                                                             \
    static void SetSelection(Device* d, Source* s) { prefix##_device_v1_set_selection(d, s); }    \
    static void Destroy(Device* d) { prefix##_device_v1_destroy(d); }                             \
    static void Destroy(Offer* o) { prefix##_offer_v1_destroy(o); }                               \
  }
QUORVANE_DATA_CONTROL(TWlrDataControl, zwlr_data_control);
QUORVANE_DATA_CONTROL(TExtDataControl, ext_data_control);
#undef QUORVANE_DATA_CONTROL

// The globals this needs, bound once the registry has listed them.
struct TGlobals {
  wl_seat* seat = nullptr;
  zwlr_data_control_manager_v1* wlr = nullptr;
  ext_data_control_manager_v1* ext = nullptr;
  // The standard protocol where it is offered, unless the older one is asked for and offered.
  bool UsesExt() const { return ext && !(wlr && wayland::OlderProtocolsWanted()); }
  bool Any() const { return ext || wlr; }
};

void Global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
            std::uint32_t) {
  auto* globals = static_cast<TGlobals*>(data);
  if (!globals->seat && std::strcmp(interface, wl_seat_interface.name) == 0)
    globals->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  else if (!globals->wlr &&
           std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0)
    globals->wlr = static_cast<zwlr_data_control_manager_v1*>(
        wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, 1));
  else if (!globals->ext && std::strcmp(interface, ext_data_control_manager_v1_interface.name) == 0)
    globals->ext = static_cast<ext_data_control_manager_v1*>(
        wl_registry_bind(registry, name, &ext_data_control_manager_v1_interface, 1));
}
void GlobalRemove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kRegistry{Global, GlobalRemove};

// A connection with its globals, or why there is none by `deadline`.
class TConnection {
 public:
  explicit TConnection(Clock::time_point deadline) {
    display_ = wayland::ConnectQuietly();
    if (!display_) return;
    registry_ = wl_display_get_registry(display_);
    wl_registry_add_listener(registry_, &kRegistry, &globals_);
    answer_ = wayland::Roundtrip(display_, deadline);
  }
  ~TConnection() {
    if (!display_) return;
    if (globals_.wlr) zwlr_data_control_manager_v1_destroy(globals_.wlr);
    if (globals_.ext) ext_data_control_manager_v1_destroy(globals_.ext);
    if (globals_.seat) wl_seat_destroy(globals_.seat);
    wl_registry_destroy(registry_);
    wayland::WaylandLib().wl_display_disconnect(display_);
  }
  TConnection(const TConnection&) = delete;
  TConnection& operator=(const TConnection&) = delete;
  wl_display* Display() const { return display_; }
  const TGlobals& Globals() const { return globals_; }
  // Why the clipboard cannot be served here; empty when it can.
  std::string Lack() const {
    if (wayland::DidNotAnswer()) return wayland::DidNotAnswerMessage();
    const char* name = std::getenv("WAYLAND_DISPLAY");
    const std::string compositor =
        std::string("the Wayland compositor (") + (name ? name : "") + ")";
    if (!display_ || answer_ == wayland::TAnswer::Lost) return "Cannot connect to " + compositor;
    if (!globals_.Any())
      return compositor + " offers no clipboard to programs without a window (data-control)";
    if (!globals_.seat) return compositor + " has no seat";
    return {};
  }

 private:
  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  TGlobals globals_;
  wayland::TAnswer answer_ = wayland::TAnswer::Lost;
};

// The selection and the pastes under way: each paste is a pipe of its own reader, written as it
// takes the bytes, in the same poll as the compositor's connection, so that a reader that stalls
// holds up no other paste, nor the news that the selection or the compositor went.
template <typename P>
class TServer {
 public:
  TServer(const TConnection& connection, typename P::Manager* manager,
          const std::vector<TClipboardFormat>& formats)
      : display_(connection.Display()), formats_(formats) {
    source_ = P::CreateSource(manager);
    P::Listen(source_, &kSource, this);
    for (const TClipboardFormat& format : formats_) P::OfferType(source_, format.MimeType.c_str());
    device_ = P::GetDevice(manager, connection.Globals().seat);
    P::Listen(device_, &kDevice, this);
    P::SetSelection(device_, source_);
  }
  ~TServer() {
    for (const TPaste& paste : pastes_) ::close(paste.fd);
    if (source_) P::Destroy(source_);
    P::Destroy(device_);
  }
  TServer(const TServer&) = delete;
  TServer& operator=(const TServer&) = delete;

  // Once the compositor has answered, the selection is ours: a paste from now on reaches us.
  std::string Start(Clock::time_point deadline) {
    switch (wayland::Roundtrip(display_, deadline)) {
      case wayland::TAnswer::Done:
        return lost_ ? "Cannot set the Wayland clipboard" : "";
      case wayland::TAnswer::Lost:
        return "The connection to the Wayland compositor " + wayland::DisplayName() + " was lost";
      case wayland::TAnswer::NoAnswer:
        break;
    }
    return wayland::DidNotAnswerMessage();
  }

  // Until the selection is lost and the pastes under way are done or have stalled, or the
  // compositor goes.
  void Run() {
    const int connection = wayland::WaylandLib().wl_display_get_fd(display_);
    std::vector<pollfd> polled;
    while (!lost_ || !pastes_.empty()) {
      if (wayland::WaylandLib().wl_display_dispatch_pending(display_) < 0) return;
      if (lost_ && pastes_.empty()) return;
      if (wayland::WaylandLib().wl_display_prepare_read(display_) != 0) continue;
      const bool blocked = wayland::WaylandLib().wl_display_flush(display_) < 0;
      if (blocked && errno != EAGAIN) {
        wayland::WaylandLib().wl_display_cancel_read(display_);
        return;
      }
      polled.assign(1, {connection, static_cast<short>(POLLIN | (blocked ? POLLOUT : 0)), 0});
      for (const TPaste& paste : pastes_) polled.push_back({paste.fd, POLLOUT, 0});
      const int ready = ::poll(polled.data(), polled.size(), Timeout());
      if (ready < 0 && errno != EINTR) {
        wayland::WaylandLib().wl_display_cancel_read(display_);
        return;
      }
      if (ready > 0 && (polled[0].revents & ~POLLOUT)) {
        if (wayland::WaylandLib().wl_display_read_events(display_) < 0)
          return;  // the compositor went
      } else {
        wayland::WaylandLib().wl_display_cancel_read(display_);
      }
      // The pastes polled are those still listed: only dispatching adds to them.
      for (std::size_t i = 0; i < pastes_.size(); ++i)
        if (polled[i + 1].revents) Write(pastes_[i]);
      const Clock::time_point now = Clock::now();
      std::erase_if(pastes_, [&](const TPaste& paste) {
        const bool over = paste.fd < 0 || (lost_ && now - paste.moved >= kStalled);
        if (over && paste.fd >= 0) ::close(paste.fd);
        return over;
      });
    }
  }

 private:
  struct TPaste {
    int fd;
    const TSharedBytes* bytes;
    std::size_t sent = 0;
    Clock::time_point moved = Clock::now();
  };

  // How long the poll may wait: for ever while the selection is ours, else until the first
  // paste would stall.
  int Timeout() const {
    if (!lost_ || pastes_.empty()) return -1;
    const auto first =
        std::min_element(pastes_.begin(), pastes_.end(),
                         [](const TPaste& a, const TPaste& b) { return a.moved < b.moved; });
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        first->moved + kStalled - Clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)) + 1;
  }

  // As much as the reader's pipe takes now; its end closes the pipe (fd -1), which is the
  // reader's end of file. A reader that went early gets no more (no SIGPIPE here).
  static void Write(TPaste& paste) {
    const std::size_t size = paste.bytes->Size();
    const auto [data, available] = paste.sent < size
                                       ? paste.bytes->PieceAt(paste.sent)
                                       : std::pair<const std::uint8_t*, std::size_t>{nullptr, 0};
    const ssize_t n = ::write(paste.fd, data, available);
    if (n > 0) {
      paste.sent += static_cast<std::size_t>(n);
      paste.moved = Clock::now();
    }
    if (paste.sent == size || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      ::close(paste.fd);
      paste.fd = -1;
    }
  }

  // The selection is another's: what was asked before is still written, with a deadline
  // counted from now.
  void Lose() {
    lost_ = true;
    for (TPaste& paste : pastes_) paste.moved = Clock::now();
  }

  // A reader asked for one type.
  static void Send(void* data, typename P::Source*, const char* mimeType, std::int32_t fd) {
    auto* self = static_cast<TServer*>(data);
    const auto format =
        std::find_if(self->formats_.begin(), self->formats_.end(),
                     [&](const TClipboardFormat& f) { return f.MimeType == mimeType; });
    if (format == self->formats_.end() || format->Bytes.Empty() ||
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
      ::close(fd);
      return;
    }
    self->pastes_.push_back({fd, &format->Bytes});
  }
  static void Cancelled(void* data, typename P::Source* source) {
    auto* self = static_cast<TServer*>(data);
    P::Destroy(source);
    self->source_ = nullptr;
    self->Lose();
  }
  static constexpr typename P::SourceListener kSource{Send, Cancelled};

  // The device tells of every selection, ours too; the offers are not read here.
  static void DataOffer(void*, typename P::Device*, typename P::Offer*) {}
  static void Selection(void*, typename P::Device*, typename P::Offer* offer) {
    if (offer) P::Destroy(offer);
  }
  static void Finished(void* data, typename P::Device*) {
    static_cast<TServer*>(data)->Lose();  // the seat went: nobody can paste any more
  }
  static constexpr typename P::DeviceListener kDevice{DataOffer, Selection, Finished, Selection};

  wl_display* display_;
  const std::vector<TClipboardFormat>& formats_;
  typename P::Source* source_ = nullptr;
  typename P::Device* device_ = nullptr;
  bool lost_ = false;
  std::vector<TPaste> pastes_;
};

template <typename P>
void Serve(TServer<P>&& server, Clock::time_point deadline, int ready) {
  if (std::string failure = server.Start(deadline); !failure.empty())
    return support::ReportFailure(ready, failure);
  support::ReportServing(ready);
  server.Run();
}

}  // namespace

void CheckWaylandClipboard() {
  const TConnection connection(Clock::now() + support::WaitBound(wayland::kAnswerTimeout));
  if (const std::string lack = connection.Lack(); !lack.empty()) throw Exception(lack);
}

int ServeWaylandClipboardInBackground(const std::vector<TClipboardFormat>& formats) {
  return support::StartClipboardServer(ServeWaylandClipboard, formats,
                                       "Cannot set the Wayland clipboard");
}

void ServeWaylandClipboard(const std::vector<TClipboardFormat>& formats, int ready) {
  std::signal(SIGPIPE, SIG_IGN);
  // One deadline for all that comes before serving.
  const Clock::time_point deadline = Clock::now() + support::WaitBound(support::kServerAnswerTime);
  const TConnection connection(deadline);
  if (std::string lack = connection.Lack(); !lack.empty())
    return support::ReportFailure(ready, lack);
  const TGlobals& g = connection.Globals();
  if (g.UsesExt())
    Serve(TServer<TExtDataControl>(connection, g.ext, formats), deadline, ready);
  else
    Serve(TServer<TWlrDataControl>(connection, g.wlr, formats), deadline, ready);
}

}  // namespace vcl::platform::wayland

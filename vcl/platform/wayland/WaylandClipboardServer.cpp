#include "vcl/platform/wayland/WaylandClipboardServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

// libwayland-client, before the protocols that call it.
#include "vcl/platform/wayland/WaylandLib.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "data-control-client-protocol.h"
#include "ext-data-control-client-protocol.h"
#include "vcl/core/SysUtils.h"
#include "vcl/platform/support/BackgroundServer.h"
#include "vcl/platform/wayland/Connect.h"
#include "vcl/platform/wayland/WaylandScreen.h"
#include "xdg-shell-client-protocol.h"

namespace vcl::platform::wayland {
namespace {

using wayland::Clock;

// Once another client has the selection, a paste whose reader takes nothing for this long is
// given up: the reader stalled, and the server must not outlive its selection for it. A reader
// that reads takes a pipe's worth in milliseconds.
constexpr std::chrono::seconds kStalled{4};

// The two generations of data-control have the same messages under their own names: each is a
// set of the same calls, so that the server is written once. The core protocol's data device is
// a third set: its selection needs the serial of the keyboard focus, which data-control ignores.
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
    static void Listen(Source* s, const SourceListener* l, void* data) {                          \
      prefix##_source_v1_add_listener(s, l, data);                                                \
    }                                                                                             \
    static void OfferType(Source* s, const char* type) { prefix##_source_v1_offer(s, type); }     \
    static void Destroy(Source* s) { prefix##_source_v1_destroy(s); }                             \
    static void Listen(Device* d, const DeviceListener* l, void* data) {                          \
      prefix##_device_v1_add_listener(d, l, data);                                                \
    }                                                                                             \
    static void SetSelection(Device* d, Source* s, std::uint32_t) {                               \
      prefix##_device_v1_set_selection(d, s);                                                     \
    }                                                                                             \
    static void Destroy(Device* d) { prefix##_device_v1_destroy(d); }                             \
    static void Destroy(Offer* o) { prefix##_offer_v1_destroy(o); }                               \
    static constexpr SourceListener SourceEvents(TSend<Source> send,                              \
                                                 TCancelled<Source> cancelled) {                  \
      return {send, cancelled};                                                                   \
    }                                                                                             \
    static constexpr DeviceListener DeviceEvents(TOffered<Device, Offer> offered,                 \
                                                 TOffered<Device, Offer> selection,               \
                                                 TFinished<Device> finished) {                    \
      return {offered, selection, finished, selection};                                           \
    }                                                                                             \
  }

template <typename Source>
using TSend = void (*)(void*, Source*, const char*, std::int32_t);
template <typename Source>
using TCancelled = void (*)(void*, Source*);
template <typename Device, typename Offer>
using TOffered = void (*)(void*, Device*, Offer*);
template <typename Device>
using TFinished = void (*)(void*, Device*);

QUORVANE_DATA_CONTROL(TWlrDataControl, zwlr_data_control);
QUORVANE_DATA_CONTROL(TExtDataControl, ext_data_control);
#undef QUORVANE_DATA_CONTROL

// Events the clipboard has no use for: drag and drop, the pointer over the surface.
template <typename... Args>
void Ignore(void*, Args...) {}

struct TCoreDataDevice {
  using Manager = wl_data_device_manager;
  using Source = wl_data_source;
  using Device = wl_data_device;
  using Offer = wl_data_offer;
  using SourceListener = wl_data_source_listener;
  using DeviceListener = wl_data_device_listener;
  static Source* CreateSource(Manager* m) { return wl_data_device_manager_create_data_source(m); }
  static Device* GetDevice(Manager* m, wl_seat* seat) {
    return wl_data_device_manager_get_data_device(m, seat);
  }
  static void Listen(Source* s, const SourceListener* l, void* data) {
    wl_data_source_add_listener(s, l, data);
  }
  static void OfferType(Source* s, const char* type) { wl_data_source_offer(s, type); }
  static void Destroy(Source* s) { wl_data_source_destroy(s); }
  static void Listen(Device* d, const DeviceListener* l, void* data) {
    wl_data_device_add_listener(d, l, data);
  }
  static void SetSelection(Device* d, Source* s, std::uint32_t serial) {
    wl_data_device_set_selection(d, s, serial);
  }
  static void Destroy(Device* d) { wl_data_device_destroy(d); }
  static void Destroy(Offer* o) { wl_data_offer_destroy(o); }
  static constexpr SourceListener SourceEvents(TSend<Source> send, TCancelled<Source> cancelled) {
    return {Ignore<Source*, const char*>,  send, cancelled, Ignore<Source*>, Ignore<Source*>,
            Ignore<Source*, std::uint32_t>};
  }
  // A seat that goes takes its data device with it, untold: no event of its own here.
  static constexpr DeviceListener DeviceEvents(TOffered<Device, Offer> offered,
                                               TOffered<Device, Offer> selection,
                                               TFinished<Device>) {
    return {offered,
            Ignore<Device*, std::uint32_t, wl_surface*, wl_fixed_t, wl_fixed_t, Offer*>,
            Ignore<Device*>,
            Ignore<Device*, std::uint32_t, wl_fixed_t, wl_fixed_t>,
            Ignore<Device*>,
            selection};
  }
};

// The globals this needs, bound once the registry has listed them.
struct TGlobals {
  wl_seat* seat = nullptr;
  zwlr_data_control_manager_v1* wlr = nullptr;
  ext_data_control_manager_v1* ext = nullptr;
  // Without data-control (GNOME, weston), a client sets the selection while its own surface has
  // the keyboard focus, as any window does.
  wl_data_device_manager* dataDevice = nullptr;
  wl_compositor* compositor = nullptr;
  wl_shm* shm = nullptr;
  xdg_wm_base* shell = nullptr;
  // The seat's, once it has told them: without a keyboard there is no keyboard focus (and
  // mutter 43 crashes on a keyboard asked of a seat without one).
  std::optional<std::uint32_t> capabilities;
  bool Keyboard() const { return capabilities && (*capabilities & WL_SEAT_CAPABILITY_KEYBOARD); }
  // The standard protocol where it is offered, unless the older one is asked for and offered.
  bool UsesExt() const { return ext && !(wlr && wayland::OlderProtocolsWanted()); }
  bool DataControl() const { return ext || wlr; }
  bool Window() const { return dataDevice && compositor && shm && shell; }
};

template <typename T>
void Bind(wl_registry* registry, std::uint32_t name, const char* interface, T*& proxy,
          const wl_interface& wanted) {
  if (!proxy && std::strcmp(interface, wanted.name) == 0)
    proxy = static_cast<T*>(wl_registry_bind(registry, name, &wanted, 1));
}

void Capabilities(void* data, wl_seat*, std::uint32_t capabilities) {
  static_cast<TGlobals*>(data)->capabilities = capabilities;
}
const wl_seat_listener kSeat{Capabilities, Ignore<wl_seat*, const char*>};

void Global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
            std::uint32_t) {
  auto* g = static_cast<TGlobals*>(data);
  const bool seat = g->seat;
  Bind(registry, name, interface, g->seat, wl_seat_interface);
  if (!seat && g->seat) wl_seat_add_listener(g->seat, &kSeat, g);
  Bind(registry, name, interface, g->wlr, zwlr_data_control_manager_v1_interface);
  Bind(registry, name, interface, g->ext, ext_data_control_manager_v1_interface);
  Bind(registry, name, interface, g->dataDevice, wl_data_device_manager_interface);
  Bind(registry, name, interface, g->compositor, wl_compositor_interface);
  Bind(registry, name, interface, g->shm, wl_shm_interface);
  Bind(registry, name, interface, g->shell, xdg_wm_base_interface);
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
    // The seat tells its capabilities once bound, which the first answer may come before.
    if (answer_ == wayland::TAnswer::Done && globals_.seat && !globals_.DataControl())
      answer_ = wayland::Roundtrip(display_, deadline);
  }
  ~TConnection() {
    if (!display_) return;
    if (globals_.wlr) zwlr_data_control_manager_v1_destroy(globals_.wlr);
    if (globals_.ext) ext_data_control_manager_v1_destroy(globals_.ext);
    if (globals_.dataDevice) wl_data_device_manager_destroy(globals_.dataDevice);
    if (globals_.compositor) wl_compositor_destroy(globals_.compositor);
    if (globals_.shm) wl_shm_destroy(globals_.shm);
    if (globals_.shell) xdg_wm_base_destroy(globals_.shell);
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
    if (!display_ || answer_ == wayland::TAnswer::Lost) return "Cannot connect to " + Compositor();
    if (!globals_.DataControl() && !(globals_.Window() && globals_.Keyboard()))
      return NoClipboard();
    if (!globals_.seat) return Compositor() + " has no seat";
    return {};
  }
  static std::string Compositor() {
    const char* name = std::getenv("WAYLAND_DISPLAY");
    return std::string("the Wayland compositor (") + (name ? name : "") + ")";
  }
  static std::string NoClipboard() {
    return Compositor() + " offers no clipboard to programs without a window (data-control)";
  }

 private:
  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  TGlobals globals_;
  wayland::TAnswer answer_ = wayland::TAnswer::Lost;
};

// How long a desktop may take to give the server's own window the keyboard focus: a desktop
// that gives it does so as the window maps, in milliseconds; one that keeps it (GNOME while its
// overview is open) must not keep the command waiting.
constexpr std::chrono::milliseconds kFocusWait{2000};

// A window of one transparent pixel, mapped only to be given the keyboard focus: the serial of
// that focus is what lets a client without data-control set the selection. It is gone again
// once the selection is set; a paste needs no window of the source's.
class TFocusWindow {
 public:
  explicit TFocusWindow(const TConnection& connection) : display_(connection.Display()) {
    const TGlobals& g = connection.Globals();
    xdg_wm_base_add_listener(g.shell, &kShell, nullptr);
    keyboard_ = wl_seat_get_keyboard(g.seat);  // Lack() saw the seat's keyboard
    wl_keyboard_add_listener(keyboard_, &kKeyboard, this);
    // One ARGB pixel of 0: transparent.
    const int fd = ::memfd_create("quorvane-clipboard-pixel", MFD_CLOEXEC);
    if (fd >= 0 && ::ftruncate(fd, 4) == 0) {
      pool_ = wl_shm_create_pool(g.shm, fd, 4);
      buffer_ = wl_shm_pool_create_buffer(pool_, 0, 1, 1, 4, WL_SHM_FORMAT_ARGB8888);
    }
    if (fd >= 0) ::close(fd);
    surface_ = wl_compositor_create_surface(g.compositor);
    xdgSurface_ = xdg_wm_base_get_xdg_surface(g.shell, surface_);
    xdg_surface_add_listener(xdgSurface_, &kXdgSurface, this);
    toplevel_ = xdg_surface_get_toplevel(xdgSurface_);
    xdg_toplevel_add_listener(toplevel_, &kToplevel, nullptr);
    xdg_toplevel_set_app_id(toplevel_, QUORVANE_APP_ID);
    xdg_toplevel_set_title(toplevel_, "Quorvane clipboard");
    // The first commit, with no buffer, asks for the configure that mapping waits for.
    wl_surface_commit(surface_);
  }
  ~TFocusWindow() {
    if (keyboard_) wl_keyboard_destroy(keyboard_);
    if (toplevel_) xdg_toplevel_destroy(toplevel_);
    if (xdgSurface_) xdg_surface_destroy(xdgSurface_);
    if (surface_) wl_surface_destroy(surface_);
    if (buffer_) wl_buffer_destroy(buffer_);
    if (pool_) wl_shm_pool_destroy(pool_);
    wayland::WaylandLib().wl_display_flush(display_);
  }
  TFocusWindow(const TFocusWindow&) = delete;
  TFocusWindow& operator=(const TFocusWindow&) = delete;

  // The serial of the focus, once the desktop gives it by `deadline`; else why not.
  std::optional<std::uint32_t> AwaitFocus(Clock::time_point deadline, std::string& failure) {
    if (!buffer_) {
      failure = "Cannot set the Wayland clipboard: no memory for its window";
      return std::nullopt;
    }
    const Clock::time_point focusBy =
        std::min(deadline, Clock::now() + support::WaitBound(kFocusWait));
    wayland::TAnswer answer = wayland::Await(display_, focusBy, [&] { return focus_.has_value(); });
    if (answer == wayland::TAnswer::Done) return focus_;
    if (answer == wayland::TAnswer::NoAnswer) {
      // A desktop that answers but keeps the focus from the window is not one that hung.
      wayland::Unanswered() = {};
      answer = wayland::Roundtrip(display_, deadline);
    }
    switch (answer) {
      case wayland::TAnswer::Done:
        failure = TConnection::NoClipboard();
        break;
      case wayland::TAnswer::Lost:
        failure =
            "The connection to the Wayland compositor " + wayland::DisplayName() + " was lost";
        break;
      case wayland::TAnswer::NoAnswer:
        failure = wayland::DidNotAnswerMessage();
        break;
    }
    return std::nullopt;
  }

 private:
  static void Configure(void* data, xdg_surface* surface, std::uint32_t serial) {
    auto* self = static_cast<TFocusWindow*>(data);
    xdg_surface_ack_configure(surface, serial);
    if (self->attached_) return wl_surface_commit(self->surface_);
    self->attached_ = true;
    wl_surface_attach(self->surface_, self->buffer_, 0, 0);
    wl_surface_damage(self->surface_, 0, 0, 1, 1);
    wl_surface_commit(self->surface_);
  }
  static constexpr xdg_surface_listener kXdgSurface{Configure};
  static constexpr xdg_toplevel_listener kToplevel{
      Ignore<xdg_toplevel*, std::int32_t, std::int32_t, wl_array*>, Ignore<xdg_toplevel*>,
      Ignore<xdg_toplevel*, std::int32_t, std::int32_t>, Ignore<xdg_toplevel*, wl_array*>};
  static constexpr xdg_wm_base_listener kShell{
      [](void*, xdg_wm_base* shell, std::uint32_t serial) { xdg_wm_base_pong(shell, serial); }};

  static void Enter(void* data, wl_keyboard*, std::uint32_t serial, wl_surface* surface,
                    wl_array*) {
    auto* self = static_cast<TFocusWindow*>(data);
    if (surface == self->surface_) self->focus_ = serial;
  }
  static void Keymap(void*, wl_keyboard*, std::uint32_t, std::int32_t fd, std::uint32_t) {
    ::close(fd);
  }
  static constexpr wl_keyboard_listener kKeyboard{
      Keymap,
      Enter,
      Ignore<wl_keyboard*, std::uint32_t, wl_surface*>,
      Ignore<wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>,
      Ignore<wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
             std::uint32_t>,
      Ignore<wl_keyboard*, std::int32_t, std::int32_t>};

  wl_display* display_;
  wl_keyboard* keyboard_ = nullptr;
  wl_shm_pool* pool_ = nullptr;
  wl_buffer* buffer_ = nullptr;
  wl_surface* surface_ = nullptr;
  xdg_surface* xdgSurface_ = nullptr;
  xdg_toplevel* toplevel_ = nullptr;
  bool attached_ = false;
  std::optional<std::uint32_t> focus_;
};

// The selection and the pastes under way: each paste is a pipe of its own reader, written as it
// takes the bytes, in the same poll as the compositor's connection, so that a reader that stalls
// holds up no other paste, nor the news that the selection or the compositor went.
template <typename P>
class TServer {
 public:
  // `focus`: the serial of the keyboard focus, for the core protocol's selection.
  TServer(const TConnection& connection, typename P::Manager* manager,
          const std::vector<TClipboardFormat>& formats, std::uint32_t focus = 0)
      : display_(connection.Display()), formats_(formats) {
    source_ = P::CreateSource(manager);
    P::Listen(source_, &kSource, this);
    for (const TClipboardFormat& format : formats_) P::OfferType(source_, format.MimeType.c_str());
    device_ = P::GetDevice(manager, connection.Globals().seat);
    P::Listen(device_, &kDevice, this);
    P::SetSelection(device_, source_, focus);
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
  static constexpr typename P::SourceListener kSource = P::SourceEvents(Send, Cancelled);

  // The device tells of every selection, ours too; the offers are not read here.
  static void DataOffer(void*, typename P::Device*, typename P::Offer*) {}
  static void Selection(void*, typename P::Device*, typename P::Offer* offer) {
    if (offer) P::Destroy(offer);
  }
  static void Finished(void* data, typename P::Device*) {
    static_cast<TServer*>(data)->Lose();  // the seat went: nobody can paste any more
  }
  static constexpr typename P::DeviceListener kDevice =
      P::DeviceEvents(DataOffer, Selection, Finished);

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
    return Serve(TServer<TExtDataControl>(connection, g.ext, formats), deadline, ready);
  if (g.wlr) return Serve(TServer<TWlrDataControl>(connection, g.wlr, formats), deadline, ready);
  // The window only until the compositor has the selection: a paste later needs none.
  auto window = std::make_unique<TFocusWindow>(connection);
  std::string failure;
  const std::optional<std::uint32_t> focus = window->AwaitFocus(deadline, failure);
  if (!focus) return support::ReportFailure(ready, failure);
  TServer<TCoreDataDevice> server(connection, g.dataDevice, formats, *focus);
  window.reset();
  Serve(std::move(server), deadline, ready);
}

}  // namespace vcl::platform::wayland

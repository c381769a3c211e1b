/*
 * Binds a second set of Wayland globals on the connection Qt already holds, and uses them for
 * output scales and window activation. Get builds the set once: a registry on a private queue
 * reports the globals, OnGlobal binds the wanted ones, and listeners fill one OutputInfo per
 * output. ScaleOf, ActivationToken and Activate then work from that stored state. Events reach the
 * listeners only while this queue is dispatched, by Roundtrip or DispatchPending. A post routine
 * takes everything down while Qt's connection is still open.
 */
#include "vcl/platform/wayland/QtWayland.h"

#include <qpa/qplatformnativeinterface.h>

// libwayland-client, before the protocols that call it.
#include "vcl/platform/wayland/WaylandLib.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QWindow>
#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "vcl/platform/wayland/WaylandOutputs.h"
#include "viewporter-client-protocol.h"
#include "xdg-activation-v1-client-protocol.h"
#include "xdg-output-client-protocol.h"

namespace vcl::platform::wayland {

namespace {

// Null until Qt has loaded its platform plugin, which is why Get and SurfaceOf test it.
QPlatformNativeInterface* Native() {
  return QGuiApplication::platformNativeInterface();
}

// One wl_output as seen on this queue: its name, mode and logical size.
struct OutputInfo {
  wl_output* Proxy = nullptr;
  zxdg_output_v1* Xdg = nullptr;
  std::string Name;
  // LogicalWidth stays 0 where the compositor offers no xdg-output manager; ScaleOf hands it on to
  // SurfaceScale as it is.
  int ModeWidth = 0, LogicalWidth = 0, Scale = 1;
  std::int32_t Transform = 0;
};

}  // namespace

struct QtConnection::State {
  wl_registry* Registry = nullptr;
  xdg_activation_v1* Activation = nullptr;
  zxdg_output_manager_v1* XdgOutputs = nullptr;
  // Held by pointer because the listeners keep each OutputInfo's address, which must survive the
  // vector's growth.
  std::vector<std::unique_ptr<OutputInfo>> Outputs;
};

namespace {

void Listen(OutputInfo& o);

// Called both when an output is bound and when the manager is, since the registry may announce
// them in either order. Whichever comes second makes the object; the test on Xdg keeps it to one
// per output.
void AddXdgOutput(QtConnection::State& s, OutputInfo& o) {
  if (!s.XdgOutputs || o.Xdg) return;
  o.Xdg = zxdg_output_manager_v1_get_xdg_output(s.XdgOutputs, o.Proxy);
  static constexpr zxdg_output_v1_listener kListener = {
      [](void*, zxdg_output_v1*, std::int32_t, std::int32_t) {},
      [](void* data, zxdg_output_v1*, std::int32_t width, std::int32_t) {
        static_cast<OutputInfo*>(data)->LogicalWidth = width;
      },
      [](void*, zxdg_output_v1*) {},
      [](void* data, zxdg_output_v1*, const char* name) {
        static_cast<OutputInfo*>(data)->Name = name;
      },
      [](void*, zxdg_output_v1*, const char*) {}};
  zxdg_output_v1_add_listener(o.Xdg, &kListener, &o);
}

void Listen(OutputInfo& o) {
  static constexpr wl_output_listener kListener = {
      [](void* data, wl_output*, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
         std::int32_t, const char*, const char*,
         std::int32_t transform) { static_cast<OutputInfo*>(data)->Transform = transform; },
      [](void* data, wl_output*, std::uint32_t flags, std::int32_t width, std::int32_t height,
         std::int32_t) {
        // An output may list other modes too; only the one in use counts for the scale.
        if (!(flags & WL_OUTPUT_MODE_CURRENT)) return;
        // Relies on the geometry event having stored Transform already. Odd values are the quarter
        // turns, flipped or not: a 2560x1440 mode gives 1440 with transform 1, but 2560 with
        // transform 2 (a half turn).
        auto* o = static_cast<OutputInfo*>(data);
        // The logical size is of the output as seen: a quarter turn lays the mode on its side.
        o->ModeWidth = (o->Transform & 1) ? height : width;
      },
      [](void*, wl_output*) {},
      [](void* data, wl_output*, std::int32_t scale) {
        static_cast<OutputInfo*>(data)->Scale = scale;
      },
      [](void* data, wl_output*, const char* name) { static_cast<OutputInfo*>(data)->Name = name; },
      [](void*, wl_output*, const char*) {}};
  wl_output_add_listener(o.Proxy, &kListener, &o);
}

// Where OnGlobal puts what it binds. Get passes the addresses of QtConnection's private fields,
// which a free function could not reach by itself.
struct Binder {
  QtConnection* connection;
  QtConnection::State* state;
  wl_compositor** compositor;
  wl_subcompositor** subcompositor;
  wl_shm** shm;
  wp_viewporter** viewporter;
};

void OnGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
              std::uint32_t version) {
  auto* b = static_cast<Binder*>(data);
  const std::string_view which = interface;
  // Binding above the offered version is a protocol error, and going above `upTo` could bring
  // events the listeners have no entry for. With `upTo` 4, an offer of 6 binds 4 and an offer of 3
  // binds 3; wl_output has no name event then, and the name comes from xdg-output.
  const auto bind = [&](const wl_interface* i, std::uint32_t upTo) {
    return wl_registry_bind(registry, name, i, std::min(version, upTo));
  };
  if (which == wl_compositor_interface.name && !*b->compositor) {
    *b->compositor = static_cast<wl_compositor*>(bind(&wl_compositor_interface, 4));
  } else if (which == wl_subcompositor_interface.name && !*b->subcompositor) {
    *b->subcompositor = static_cast<wl_subcompositor*>(bind(&wl_subcompositor_interface, 1));
  } else if (which == wl_shm_interface.name && !*b->shm) {
    *b->shm = static_cast<wl_shm*>(bind(&wl_shm_interface, 1));
  } else if (which == wp_viewporter_interface.name && !*b->viewporter) {
    *b->viewporter = static_cast<wp_viewporter*>(bind(&wp_viewporter_interface, 1));
  } else if (which == xdg_activation_v1_interface.name && !b->state->Activation) {
    b->state->Activation = static_cast<xdg_activation_v1*>(bind(&xdg_activation_v1_interface, 1));
  } else if (which == zxdg_output_manager_v1_interface.name && !b->state->XdgOutputs) {
    b->state->XdgOutputs =
        static_cast<zxdg_output_manager_v1*>(bind(&zxdg_output_manager_v1_interface, 3));
    // Outputs announced before the manager were bound without an xdg-output, so they get it here.
    for (auto& o : b->state->Outputs) AddXdgOutput(*b->state, *o);
  } else if (which == wl_output_interface.name) {
    // No test for an earlier one, unlike the globals above: there is one wl_output global per
    // output.
    auto o = std::make_unique<OutputInfo>();
    o->Proxy = static_cast<wl_output*>(bind(&wl_output_interface, 4));
    Listen(*o);
    AddXdgOutput(*b->state, *o);
    b->state->Outputs.push_back(std::move(o));
  }
}

// Does nothing, but must exist: libwayland aborts on an event whose listener entry is null.
void OnGlobalRemove(void*, wl_registry*, std::uint32_t) {}

constexpr wl_registry_listener kRegistryListener = {OnGlobal, OnGlobalRemove};

}  // namespace

QtConnection* QtConnection::Get() {
  static QtConnection* connection = nullptr;
  static bool tried = false;
  // Before Qt's native interface exists the answer is null but not final, so a later call tries
  // again. Once `tried` is set the outcome stands, a missing display included.
  if (tried || !Native()) return connection;
  tried = true;
  auto* display = static_cast<wl_display*>(
      Native()->nativeResourceForIntegration(QByteArrayLiteral("display")));
  if (!display) return nullptr;
  auto* c = new QtConnection;
  c->display_ = display;
  c->queue_ = wayland::WaylandLib().wl_display_create_queue(display);
  c->state_ = new State;
  // The registry on a wrapper of the display that sends its events to this queue; what is
  // bound through it, and made from that, follows.
  auto* wrapper = static_cast<wl_display*>(wayland::WaylandLib().wl_proxy_create_wrapper(display));
  // Set before the registry is requested, because a new proxy takes the queue of the one it is
  // made from. Setting it on Qt's display itself would redirect what Qt makes from that.
  wayland::WaylandLib().wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper), c->queue_);
  c->state_->Registry = wl_display_get_registry(wrapper);
  wayland::WaylandLib().wl_proxy_wrapper_destroy(wrapper);
  Binder binder{c, c->state_, &c->compositor_, &c->subcompositor_, &c->shm_, &c->viewporter_};
  wl_registry_add_listener(c->state_->Registry, &kRegistryListener, &binder);
  // OnGlobal runs inside the first call and queues the bind requests there, so the outputs'
  // answers are only sure to be in after the second.
  c->Roundtrip();  // the globals
  c->Roundtrip();  // what the outputs say of themselves
  // Later globals (a new output) are not followed: the binder lives on this stack only.
  wl_registry_destroy(c->state_->Registry);
  c->state_->Registry = nullptr;
  connection = c;
  // Gone before Qt closes its connection, whose proxies these are.
  qAddPostRoutine([] {
    QtConnection* c = connection;
    // Cleared before the teardown; as `tried` stays set, Get returns null from here on and builds
    // nothing new.
    connection = nullptr;
    if (!c) return;
    for (auto& o : c->state_->Outputs) {
      if (o->Xdg) zxdg_output_v1_destroy(o->Xdg);
      wl_output_destroy(o->Proxy);
    }
    if (c->state_->XdgOutputs) zxdg_output_manager_v1_destroy(c->state_->XdgOutputs);
    if (c->state_->Activation) xdg_activation_v1_destroy(c->state_->Activation);
    if (c->viewporter_) wp_viewporter_destroy(c->viewporter_);
    if (c->shm_) wl_shm_destroy(c->shm_);
    if (c->subcompositor_) wl_subcompositor_destroy(c->subcompositor_);
    if (c->compositor_) wl_compositor_destroy(c->compositor_);
    // After the proxies above, which are attached to this queue. The display is left alone, being
    // Qt's to close.
    wayland::WaylandLib().wl_event_queue_destroy(c->queue_);
    delete c->state_;
    delete c;
  });
  return connection;
}

bool QtConnection::Roundtrip() {
  // The call returns the number of events handled, so 0 is a success and only -1 means failure.
  return wayland::WaylandLib().wl_display_roundtrip_queue(display_, queue_) >= 0;
}

void QtConnection::DispatchPending() {
  // Reads nothing from the socket: it handles events that an earlier read, Qt's own included, has
  // already sorted into this queue.
  wayland::WaylandLib().wl_display_dispatch_queue_pending(display_, queue_);
}

double QtConnection::ScaleOf(const std::string& output) {
  // The logical size follows a change of scale; what arrived meanwhile is read first.
  DispatchPending();
  // Knows the outputs that Get found; a name not among them ends in the 0 below.
  for (const auto& o : state_->Outputs)
    if (o->Name == output) return SurfaceScale(o->ModeWidth, o->LogicalWidth, o->Scale);
  return 0;
}

wl_surface* SurfaceOf(QWindow* window) {
  // handle() is null until Qt has made the platform window, and there is no surface to ask for
  // before that.
  if (!window || !window->handle() || !Native()) return nullptr;
  return static_cast<wl_surface*>(
      Native()->nativeResourceForWindow(QByteArrayLiteral("surface"), window));
}

std::string QtConnection::ActivationToken(QWindow* window) {
  wl_surface* surface = SurfaceOf(window);
  // The empty string is also what Activate takes as nothing to do, so callers can pass the result
  // on unchecked.
  if (!state_->Activation || !surface) return {};
  // The request inherits this queue from Activation, which is why Roundtrip below can deliver its
  // answer.
  xdg_activation_token_v1* request = xdg_activation_v1_get_activation_token(state_->Activation);
  // The input that made the window go (the click on its button) vouches for the request.
  auto* seat =
      static_cast<wl_seat*>(Native()->nativeResourceForIntegration(QByteArrayLiteral("wl_seat")));
  // Qt returns the serial as a pointer's value, not as an address to read, so it is cast back to a
  // number.
  const auto serial = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(
      Native()->nativeResourceForIntegration(QByteArrayLiteral("serial"))));
  if (seat && serial) xdg_activation_token_v1_set_serial(request, serial, seat);
  xdg_activation_token_v1_set_surface(request, surface);
  std::string token;
  bool done = false;
  // Points at locals of this call. The request is destroyed before the return, so no late answer
  // can write through these pointers.
  struct Answer {
    std::string* token;
    bool* done;
  } answer{&token, &done};
  static constexpr xdg_activation_token_v1_listener kListener = {
      [](void* data, xdg_activation_token_v1*, const char* value) {
        auto* a = static_cast<Answer*>(data);
        *a->token = value;
        *a->done = true;
      }};
  xdg_activation_token_v1_add_listener(request, &kListener, &answer);
  // The serial and surface have to be set before this, as commit is what submits the request.
  xdg_activation_token_v1_commit(request);
  // The token comes right after the request; one round trip (twice, for a compositor that
  // answers in its next turn) is the most this waits.
  for (int i = 0; i < 2 && !done; ++i)
    if (!Roundtrip()) break;
  xdg_activation_token_v1_destroy(request);
  return token;
}

void QtConnection::Activate(QWindow* window, const std::string& token) {
  wl_surface* surface = SurfaceOf(window);
  if (!state_->Activation || !surface || token.empty()) return;
  xdg_activation_v1_activate(state_->Activation, token.c_str(), surface);
  // No round trip follows, so without the flush the request could sit in the client's buffer until
  // something else sends it.
  wayland::WaylandLib().wl_display_flush(display_);
}

}  // namespace vcl::platform::wayland

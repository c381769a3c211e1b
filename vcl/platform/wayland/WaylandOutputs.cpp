// The output layout over libwayland-client: wl_output (mode, scale, transform, name),
// zxdg_output_manager_v1 (logical position and size) and kde_output_order_v1 (the primary), on
// the project's own protocol descriptions.
#include "vcl/platform/wayland/WaylandOutputs.h"

#include "vcl/platform/wayland/WaylandLib.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>

#include "kde-output-order-client-protocol.h"
#include "vcl/platform/wayland/Connect.h"
#include "xdg-output-client-protocol.h"

namespace vcl::platform::wayland {
namespace {

// What the events tell of one output, gathered piece by piece. The listeners hold its address as
// their user data, so it must not move while its proxies live.
struct OutputInfo {
  wl_output* Proxy = nullptr;
  zxdg_output_v1* Xdg = nullptr;
  std::string Name;
  // The mode is stored as the event gives it, not yet turned by Transform. Scale keeps 1 for an
  // output that sends no scale event.
  int X = 0, Y = 0, ModeWidth = 0, ModeHeight = 0, Scale = 1, Transform = 0;
  int LogicalX = 0, LogicalY = 0, LogicalWidth = 0, LogicalHeight = 0;
  bool HaveLogical = false;
};

// One query's connection and all that is bound on it. Every return from QueryOutputLayout runs the
// destructor, so the early failures need no cleanup of their own.
struct State {
  wl_display* Display = nullptr;
  wl_registry* Registry = nullptr;
  zxdg_output_manager_v1* XdgManager = nullptr;
  kde_output_order_v1* Order = nullptr;
  // PendingOrder collects names until the order's closing event; only then do they become
  // OrderNames, so a half-sent list is never used.
  std::vector<std::string> OrderNames, PendingOrder;
  // Held by pointer so that growth of the vector leaves the addresses given to the listeners
  // valid.
  std::vector<std::unique_ptr<OutputInfo>> Outputs;
  ~State() {
    for (auto& o : Outputs) {
      if (o->Xdg) zxdg_output_v1_destroy(o->Xdg);
      if (o->Proxy) wl_output_destroy(o->Proxy);
    }
    if (Order) kde_output_order_v1_destroy(Order);
    if (XdgManager) zxdg_output_manager_v1_destroy(XdgManager);
    if (Registry) wl_registry_destroy(Registry);
    // Last, since the proxies destroyed above belong to this connection.
    if (Display) wayland::WaylandLib().wl_display_disconnect(Display);
  }
};

OutputInfo& Of(void* data) {
  return *static_cast<OutputInfo*>(data);
}

// The handlers stand in the protocol's event order: geometry, mode, done, scale, name,
// description.
constexpr wl_output_listener kOutput = {
    [](void* d, wl_output*, std::int32_t x, std::int32_t y, std::int32_t, std::int32_t,
       std::int32_t, const char*, const char*, std::int32_t transform) {
      Of(d).X = x;
      Of(d).Y = y;
      Of(d).Transform = transform;
    },
    [](void* d, wl_output*, std::uint32_t flags, std::int32_t w, std::int32_t h, std::int32_t) {
      // An output may announce modes that it is not using; only the current one gives its size.
      if (!(flags & WL_OUTPUT_MODE_CURRENT)) return;
      Of(d).ModeWidth = w;
      Of(d).ModeHeight = h;
    },
    [](void*, wl_output*) {},
    [](void* d, wl_output*, std::int32_t scale) { Of(d).Scale = scale > 0 ? scale : 1; },
    [](void* d, wl_output*, const char* name) { Of(d).Name = name; },
    [](void*, wl_output*, const char*) {}};

constexpr zxdg_output_v1_listener kXdgOutput = {
    [](void* d, zxdg_output_v1*, std::int32_t x, std::int32_t y) {
      Of(d).LogicalX = x;
      Of(d).LogicalY = y;
      Of(d).HaveLogical = true;
    },
    [](void* d, zxdg_output_v1*, std::int32_t w, std::int32_t h) {
      Of(d).LogicalWidth = w;
      Of(d).LogicalHeight = h;
    },
    [](void*, zxdg_output_v1*) {},
    [](void* d, zxdg_output_v1*, const char* name) {
      // A name from wl_output wins; this one serves outputs bound below version 4, which send
      // none.
      if (Of(d).Name.empty()) Of(d).Name = name;
    },
    [](void*, zxdg_output_v1*, const char*) {}};

constexpr kde_output_order_v1_listener kOrder = {
    [](void* d, kde_output_order_v1*, const char* name) {
      static_cast<State*>(d)->PendingOrder.push_back(name);
    },
    [](void* d, kde_output_order_v1*) {
      auto* s = static_cast<State*>(d);
      // The new list replaces the old one whole. A moved-from vector's content is unspecified,
      // hence the clear that follows.
      s->OrderNames = std::move(s->PendingOrder);
      s->PendingOrder.clear();
    }};

// Binds each global as it is announced: every output, but only the first of each manager. The
// version is capped at the highest whose events the listeners here handle.
void OnGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
              std::uint32_t version) {
  auto* s = static_cast<State*>(data);
  const std::string_view which = interface;
  if (which == wl_output_interface.name) {
    auto o = std::make_unique<OutputInfo>();
    o->Proxy = static_cast<wl_output*>(wl_registry_bind(registry, name, &wl_output_interface,
                                                        std::min<std::uint32_t>(version, 4)));
    // Moving the unique_ptr into the list below does not move the object, so this address stays
    // good.
    wl_output_add_listener(o->Proxy, &kOutput, o.get());
    s->Outputs.push_back(std::move(o));
  } else if (which == zxdg_output_manager_v1_interface.name && !s->XdgManager) {
    s->XdgManager = static_cast<zxdg_output_manager_v1*>(wl_registry_bind(
        registry, name, &zxdg_output_manager_v1_interface, std::min<std::uint32_t>(version, 3)));
  } else if (which == kde_output_order_v1_interface.name && !s->Order) {
    s->Order = static_cast<kde_output_order_v1*>(
        wl_registry_bind(registry, name, &kde_output_order_v1_interface, 1));
    kde_output_order_v1_add_listener(s->Order, &kOrder, s);
  }
}
constexpr wl_registry_listener kRegistry = {OnGlobal, [](void*, wl_registry*, std::uint32_t) {}};

// One round trip, at most a few seconds: a compositor that does not answer is not waited for.
bool Roundtrip(wl_display* display) {
  return wayland::Roundtrip(display, Clock::now() + support::WaitBound(kAnswerTimeout)) ==
         TAnswer::Done;
}

}  // namespace

// For example, a mode 2880 wide over a logical 1920 gives 1.5. With 3840 for both and an output
// scale of 2 the quotient would be 1, so the output scale is returned instead.
double SurfaceScale(int modeWidth, int logicalWidth, int outputScale) {
  if (modeWidth <= 0 || logicalWidth <= 0) return 0;
  if (modeWidth == logicalWidth && outputScale > 1) return outputScale;
  return static_cast<double>(modeWidth) / logicalWidth;
}

std::vector<TLayoutOutput> QueryOutputLayout(std::string& error) {
  State s;
  s.Display = ConnectQuietly();
  if (!s.Display) {
    error = "cannot connect to the Wayland compositor";
    return {};
  }
  s.Registry = wl_display_get_registry(s.Display);
  wl_registry_add_listener(s.Registry, &kRegistry, &s);
  // After this trip the globals have been announced and bound.
  if (!Roundtrip(s.Display)) {
    error = "the Wayland compositor did not answer";
    return {};
  }
  // Asked only now, because the manager may be announced after some of the outputs. Without a
  // manager the layout falls back on wl_output's own figures.
  if (s.XdgManager)
    for (auto& o : s.Outputs) {
      o->Xdg = zxdg_output_manager_v1_get_xdg_output(s.XdgManager, o->Proxy);
      zxdg_output_v1_add_listener(o->Xdg, &kXdgOutput, o.get());
    }
  // The binds were sent while the first trip's events were being handled, so the answers to them,
  // and to the xdg-output requests just made, need a further trip.
  if (!Roundtrip(s.Display) || !Roundtrip(s.Display)) {
    error = "the Wayland compositor did not answer";
    return {};
  }
  std::vector<TLayoutOutput> layout;
  for (const auto& o : s.Outputs) {
    // Without a current mode there is no device size to report, so the output is left out.
    if (o->ModeWidth <= 0 || o->ModeHeight <= 0) continue;
    // Transforms 1, 3, 5 and 7 turn the output by 90 or 270 degrees.
    const bool turned = (o->Transform & 1) != 0;
    TLayoutOutput out;
    out.Name = o->Name;
    out.Transform = o->Transform;
    // A 1920 by 1080 mode with transform 1 becomes 1080 by 1920 here.
    out.DeviceWidth = turned ? o->ModeHeight : o->ModeWidth;
    out.DeviceHeight = turned ? o->ModeWidth : o->ModeHeight;
    // Without a logical position the rectangle is worked out from the turned size: 3840 by 2160 at
    // scale 2 covers 1920 by 1080 from (X, Y). Scale is at least 1, so the division holds.
    out.Logical = o->HaveLogical ? Rect(o->LogicalX, o->LogicalY, o->LogicalX + o->LogicalWidth,
                                        o->LogicalY + o->LogicalHeight)
                                 : Rect(o->X, o->Y, o->X + out.DeviceWidth / o->Scale,
                                        o->Y + out.DeviceHeight / o->Scale);
    layout.push_back(out);
  }
  if (layout.empty()) {
    error = "the Wayland compositor reports no output";
    return {};
  }
  // The list is not empty here, so there is always a first output to fall back on.
  auto primary = layout.begin();
  // The first name in the order that matches a listed output wins; names of outputs left out above
  // are passed over. With no order offered the loop does nothing.
  for (const std::string& name : s.OrderNames) {
    auto named = std::find_if(layout.begin(), layout.end(),
                              [&](const TLayoutOutput& o) { return o.Name == name; });
    if (named != layout.end()) {
      primary = named;
      break;
    }
  }
  primary->Primary = true;
  return layout;
}

// DeviceWidth is already turned, so both widths are measured along the same side: 2560 device
// pixels over 2048 logical ones give 1.25.
std::vector<TOutputInfo> OutputInfos(const std::vector<TLayoutOutput>& layout) {
  std::vector<TOutputInfo> outputs;
  for (const TLayoutOutput& o : layout) {
    // An empty logical rectangle gives 1 rather than a division by zero.
    const double scale =
        o.Logical.Width() > 0 ? static_cast<double>(o.DeviceWidth) / o.Logical.Width() : 1;
    outputs.push_back(
        {o.Name, o.Logical, o.DeviceWidth, o.DeviceHeight, scale, o.Transform, o.Primary});
  }
  return outputs;
}

}  // namespace vcl::platform::wayland

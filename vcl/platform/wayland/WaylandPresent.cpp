#include "vcl/platform/wayland/WaylandPresent.h"

#include <sys/mman.h>
#include <unistd.h>

// libwayland-client, before the protocols that call it.
#include "vcl/platform/wayland/WaylandLib.h"

#include <QScreen>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "vcl/core/SysUtils.h"
#include "vcl/platform/wayland/QtWayland.h"
#include "viewporter-client-protocol.h"

namespace vcl::platform::wayland {

// One wl_shm buffer of the picture's size in XRGB8888, and the rectangles in which it is behind
// the picture (changed while the compositor read it, or not yet filled).
struct WaylandPresenter::Buffer {
  // Takes a change of the picture: a rectangle inverted once more is inverted back, and no
  // longer behind (inversions commute, and whatever else changed there is copied anyway).
  void Add(const Change& change) {
    if (!Stale.empty() && !Stale.front().Inverts && Stale.front().Area == All) return;
    if (change.Inverts) {
      auto same = std::find_if(Stale.begin(), Stale.end(),
                               [&](const Change& c) { return c.Inverts && c.Area == change.Area; });
      if (same != Stale.end()) {
        Stale.erase(same);
        return;
      }
    }
    Stale.push_back(change);
  }

  wl_buffer* Proxy = nullptr;
  std::uint8_t* Data = nullptr;
  std::size_t Size = 0;
  int Stride = 0;
  TRect All;          // the whole buffer
  bool Busy = false;  // attached and not yet released by the compositor
  std::vector<Change> Stale;

  ~Buffer() {
    if (Proxy) wl_buffer_destroy(Proxy);
    if (Data) munmap(Data, Size);
  }
};

namespace {

using wayland::QtConnection;

std::unique_ptr<WaylandPresenter::Buffer> MakeBuffer(wl_shm* shm, int width, int height) {
  auto b = std::make_unique<WaylandPresenter::Buffer>();
  b->Stride = width * 4;
  b->All = Rect(0, 0, width, height);
  b->Size = static_cast<std::size_t>(b->Stride) * static_cast<std::size_t>(height);
  const int fd = memfd_create("quorvane-picture", MFD_CLOEXEC);
  if (fd < 0) throw EOutOfResources(SOutOfResources);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (ftruncate(fd, static_cast<off_t>(b->Size)) != 0) throw EOutOfResources(SOutOfResources);
  void* address = mmap(nullptr, b->Size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (address == MAP_FAILED) throw EOutOfResources(SOutOfResources);
  b->Data = static_cast<std::uint8_t*>(address);
  wl_shm_pool* pool = wl_shm_create_pool(shm, fd, static_cast<std::int32_t>(b->Size));
  b->Proxy = wl_shm_pool_create_buffer(pool, 0, width, height, b->Stride, WL_SHM_FORMAT_XRGB8888);
  wl_shm_pool_destroy(pool);
  static constexpr wl_buffer_listener kReleased = {
      [](void* data, wl_buffer*) { static_cast<WaylandPresenter::Buffer*>(data)->Busy = false; }};
  wl_buffer_add_listener(b->Proxy, &kReleased, b.get());
  return b;
}

// The first whole logical position from `logical` on that lies on a device pixel at `scale` (at
// 1.5 every second one, at 1.25 every fourth), counted from the window's surface, whose corner
// the compositor puts on a device pixel; `logical` itself when none is near.
int OnDevicePixel(int logical, double scale) {
  for (int p = logical; p < logical + 8; ++p)
    if (std::abs(p * scale - std::round(p * scale)) < 1e-6) return p;
  return logical;
}

bool IsXrgb8888(const PixelFormat& f) {
  return f == PixelFormat::Masked(32, 24, 0xFF0000, 0x00FF00, 0x0000FF);
}

}  // namespace

bool WaylandPresenter::Available() {
  QtConnection* c = QtConnection::Get();
  return c && c->Compositor() && c->Subcompositor() && c->Viewporter() && c->Shm();
}

std::unique_ptr<WaylandPresenter> WaylandPresenter::ForWindow(QWidget& widget) {
  if (!Available()) return nullptr;
  QWindow* window = widget.windowHandle();
  wl_surface* parent = wayland::SurfaceOf(window);
  if (!parent) return nullptr;
  QtConnection* c = QtConnection::Get();
  std::unique_ptr<WaylandPresenter> p(new WaylandPresenter);
  p->window_ = window;
  p->parent_ = parent;
  auto* surface = wl_compositor_create_surface(c->Compositor());
  p->surface_ = surface;
  auto* subsurface = wl_subcompositor_get_subsurface(c->Subcompositor(), surface, parent);
  p->subsurface_ = subsurface;
  // Its own commits show at once, without waiting for Qt to commit the window.
  wl_subsurface_set_desync(subsurface);
  p->viewport_ = wp_viewporter_get_viewport(c->Viewporter(), surface);
  // Clicks go to the window beneath, whose widget maps them to pixels.
  wl_region* none = wl_compositor_create_region(c->Compositor());
  wl_surface_set_input_region(surface, none);
  wl_region_destroy(none);
  const double scale = window->screen() ? c->ScaleOf(window->screen()->name().toStdString()) : 0;
  p->scale_ = scale > 0 ? scale : window->devicePixelRatio();
  // The narrowest band of whole device pixels that is whole logical pixels too: 1 at a scale of
  // 1, 2 at 2, 3 (two logical) at 1.5. A column is shown on the overlay in its band.
  for (int logical = 1; logical <= 4 && !p->bandDevice_; ++logical) {
    const double device = p->scale_ * logical;
    if (std::abs(device - std::round(device)) < 1e-6 && std::round(device) <= 8) {
      p->bandDevice_ = static_cast<int>(std::round(device));
      p->bandLogical_ = logical;
    }
  }
  if (p->bandDevice_) {
    auto* overlay = wl_compositor_create_surface(c->Compositor());
    p->overlay_ = overlay;
    // Synchronized: what it shows changes with the picture beneath, in the same frame.
    p->overlaySubsurface_ = wl_subcompositor_get_subsurface(c->Subcompositor(), overlay, surface);
    p->overlayViewport_ = wp_viewporter_get_viewport(c->Viewporter(), overlay);
    wl_region* nothing = wl_compositor_create_region(c->Compositor());
    wl_surface_set_input_region(overlay, nothing);
    wl_region_destroy(nothing);
  }
  return p;
}

WaylandPresenter::~WaylandPresenter() {
  if (frame_) wl_callback_destroy(static_cast<wl_callback*>(frame_));
  frame_ = nullptr;
  damage_.clear();
  Recount();
  overlayBuffers_.clear();
  if (overlayViewport_) wp_viewport_destroy(static_cast<wp_viewport*>(overlayViewport_));
  if (overlaySubsurface_) wl_subsurface_destroy(static_cast<wl_subsurface*>(overlaySubsurface_));
  if (overlay_) wl_surface_destroy(static_cast<wl_surface*>(overlay_));
  if (viewport_) wp_viewport_destroy(static_cast<wp_viewport*>(viewport_));
  if (subsurface_) wl_subsurface_destroy(static_cast<wl_subsurface*>(subsurface_));
  if (surface_) wl_surface_destroy(static_cast<wl_surface*>(surface_));
  buffers_.clear();
  if (QtConnection* c = QtConnection::Get()) wayland::WaylandLib().wl_display_flush(c->Display());
}

bool WaylandPresenter::Serves(const QWidget& window) const {
  return window.windowHandle() == window_ && wayland::SurfaceOf(window_) == parent_;
}

void WaylandPresenter::Show(const PixelBuffer& pixels, int x, int y, int width, int height) {
  QtConnection* c = QtConnection::Get();
  if (pixels.Width() != width_ || pixels.Height() != height_) {
    buffers_.clear();
    overlayBuffers_.clear();
    width_ = pixels.Width();
    height_ = pixels.Height();
    // Two: one the compositor reads while the other is drawn.
    for (int i = 0; i < 2; ++i) buffers_.push_back(MakeBuffer(c->Shm(), width_, height_));
    if (overlay_)
      for (int i = 0; i < 2; ++i)
        overlayBuffers_.push_back(MakeBuffer(c->Shm(), bandDevice_, height_));
  }
  overlayHeight_ = std::max(1, static_cast<int>(std::lround(height_ / scale_)));
  const TRect all = Rect(0, 0, width_, height_);
  for (auto& b : buffers_) b->Stale = {{all, false}};
  // The window's surface starts at the outer corner of the decorations Qt draws itself (on GNOME,
  // which leaves them to the program); (x, y) is in the client area within them. Decorations the
  // compositor draws lie outside the surface and give no margins.
  // At a fractional scale the client area's corner may lie between device pixels (3 logical
  // pixels of border are 4.5 at 1.5): the picture then starts at the next one that does not, so
  // that it is never resampled.
  const QMargins decorations = window_->frameMargins();
  const int left = decorations.left() + x, top = decorations.top() + y;
  const int atLeft = OnDevicePixel(left, scale_), atTop = OnDevicePixel(top, scale_);
  shift_ = TPoint{atLeft - left, atTop - top};
  width -= shift_.X;
  height -= shift_.Y;
  wl_subsurface_set_position(static_cast<wl_subsurface*>(subsurface_), atLeft, atTop);
  // The logical box that the buffer's device pixels cover at the output's scale, cut to the
  // box it is shown in (a window not yet at its final size), since a subsurface may reach out of
  // its window.
  auto* viewport = static_cast<wp_viewport*>(viewport_);
  const int wholeWidth = std::max(1, static_cast<int>(std::lround(width_ / scale_)));
  const int wholeHeight = std::max(1, static_cast<int>(std::lround(height_ / scale_)));
  const int shownWidth = std::clamp(width, 1, wholeWidth);
  const int shownHeight = std::clamp(height, 1, wholeHeight);
  if (shownWidth == wholeWidth && shownHeight == wholeHeight) {
    const wl_fixed_t unset = wl_fixed_from_int(-1);
    wp_viewport_set_source(viewport, unset, unset, unset, unset);
  } else {
    wp_viewport_set_source(
        viewport, 0, 0,
        std::min(wl_fixed_from_int(width_), wl_fixed_from_double(shownWidth * scale_)),
        std::min(wl_fixed_from_int(height_), wl_fixed_from_double(shownHeight * scale_)));
  }
  wp_viewport_set_destination(viewport, shownWidth, shownHeight);
  Update(pixels, {{all, false}});
}

namespace {
// Presenters whose last commit the compositor has not shown yet, or with changes waiting.
int unsettled = 0;
}  // namespace

bool WaylandPresenter::Settled() {
  if (QtConnection* c = QtConnection::Get()) c->DispatchPending();
  return unsettled == 0;
}

void WaylandPresenter::Update(const PixelBuffer& pixels, const std::vector<Change>& changed) {
  if (buffers_.empty()) return;
  QtConnection::Get()->DispatchPending();
  for (const Change& c : changed) {
    for (auto& b : buffers_) b->Add(c);
    damage_.push_back(c.Area);
  }
  // A client that commits faster than the compositor shows fills its connection (4 KB on
  // libwayland 1.21), which then fails for Qt too: one commit a frame. A compositor that has not
  // shown the surface yet (before Qt commits the window it hangs from) sends no frame's
  // callback: after a while the next picture goes anyway.
  if (frame_ && std::chrono::steady_clock::now() - frameSince_ > std::chrono::milliseconds(50)) {
    wl_callback_destroy(static_cast<wl_callback*>(frame_));
    frame_ = nullptr;
  }
  if (!frame_ && !damage_.empty()) {
    // Else the compositor holds both buffers: the next update brings these changes along.
    if (Buffer* b = FreeBuffer(buffers_)) {
      // A column (the crosshair's) costs a page of the buffer for each of its pixels: the last
      // one inverted stays out of the buffer, behind, and the overlay shows its band instead,
      // taken from the picture. When it is inverted back the buffer is right there again.
      auto column = b->Stale.end();
      if (overlay_ && !overlayBuffers_.empty())
        for (auto c = b->Stale.begin(); c != b->Stale.end(); ++c)
          if (c->Inverts && c->Area.Width() == 1 &&
              (c->Area.Left / bandDevice_ + 1) * bandDevice_ <= width_)
            column = c;
      Buffer* band = column != b->Stale.end() ? FreeBuffer(overlayBuffers_) : nullptr;
      if (!band) column = b->Stale.end();
      // The buffer holds the picture's own bytes (XRGB8888): an inverted rectangle is inverted
      // there in place, which reads none of the picture. Inversions commute; a copy takes the
      // picture as it is now, whatever was inverted there before: copies last.
      const bool same = IsXrgb8888(pixels.Format());
      for (auto c = b->Stale.begin(); c != b->Stale.end(); ++c)
        if (same && c->Inverts && c != column) Invert(*b, c->Area);
      for (auto c = b->Stale.begin(); c != b->Stale.end(); ++c)
        if ((!same || !c->Inverts) && c != column) CopyInto(*b, pixels, c->Area);
      std::vector<Change> behind;
      if (column != b->Stale.end()) behind.push_back(*column);
      b->Stale.swap(behind);
      ShowBand(band, pixels, b->Stale.empty() ? nullptr : &b->Stale.front().Area);
      Commit(*b);
    }
  }
  Recount();
}

void WaylandPresenter::Recount() {
  const bool unsettledNow = frame_ || !damage_.empty();
  if (unsettledNow != counted_) unsettled += unsettledNow ? 1 : -1;
  counted_ = unsettledNow;
}

WaylandPresenter::Buffer* WaylandPresenter::FreeBuffer(
    std::vector<std::unique_ptr<Buffer>>& buffers) {
  QtConnection* c = QtConnection::Get();
  const auto free = [&]() -> Buffer* {
    for (auto& b : buffers)
      if (!b->Busy) return b.get();
    return nullptr;
  };
  c->DispatchPending();
  // The compositor lets go of the previous buffer when it has taken the next one, which it does
  // as it handles the commit: a round trip is the longest wait.
  for (int i = 0; i < 2 && !free(); ++i)
    if (!c->Roundtrip()) break;
  return free();
}

void WaylandPresenter::ShowBand(Buffer* band, const PixelBuffer& pixels, const TRect* column) {
  auto* overlay = static_cast<wl_surface*>(overlay_);
  if (!overlay) return;
  if (!band || !column) {
    if (!bandShown_) return;
    wl_surface_attach(overlay, nullptr, 0, 0);
    wl_surface_commit(overlay);
    bandShown_ = false;
    return;
  }
  const int group = column->Left / bandDevice_, left = group * bandDevice_;
  const PixelFormat& f = pixels.Format();
  const int rows = std::min(height_, pixels.Height());
  for (int y = 0; y < rows; ++y) {
    auto* to = reinterpret_cast<std::uint32_t*>(band->Data +
                                                static_cast<std::ptrdiff_t>(y) * band->Stride);
    if (IsXrgb8888(f)) {
      std::memcpy(to, pixels.Row(y) + static_cast<std::ptrdiff_t>(left) * 4,
                  static_cast<std::size_t>(bandDevice_) * 4);
      continue;
    }
    for (int x = 0; x < bandDevice_; ++x) to[x] = f.RgbFromPixel(pixels.Pixel(left + x, y));
  }
  wl_subsurface_set_position(static_cast<wl_subsurface*>(overlaySubsurface_), group * bandLogical_,
                             0);
  wp_viewport_set_destination(static_cast<wp_viewport*>(overlayViewport_), bandLogical_,
                              overlayHeight_);
  wl_surface_attach(overlay, band->Proxy, 0, 0);
  wl_surface_damage_buffer(overlay, 0, 0, bandDevice_, height_);
  // Held until the picture beneath is committed (a synchronized subsurface).
  wl_surface_commit(overlay);
  band->Busy = true;
  bandShown_ = true;
}

void WaylandPresenter::Invert(Buffer& buffer, const TRect& area) const {
  const TRect r = Intersect(area, Rect(0, 0, width_, height_));
  if (r.IsEmpty()) return;
  std::uint8_t* row = buffer.Data + static_cast<std::ptrdiff_t>(r.Top) * buffer.Stride +
                      static_cast<std::ptrdiff_t>(r.Left) * 4;
  // A column touches a page a row: the rows a few ahead are fetched meanwhile.
  constexpr int kAhead = 8;
  for (int y = r.Top; y < r.Bottom; ++y, row += buffer.Stride) {
    if (y + kAhead < r.Bottom) __builtin_prefetch(row + kAhead * buffer.Stride, 1);
    auto* p = reinterpret_cast<std::uint32_t*>(row);
    for (int x = 0; x < r.Width(); ++x) p[x] = ~p[x];
  }
}

void WaylandPresenter::CopyInto(Buffer& buffer, const PixelBuffer& pixels,
                                const TRect& area) const {
  const TRect r = Intersect(
      area, Rect(0, 0, std::min(width_, pixels.Width()), std::min(height_, pixels.Height())));
  if (r.IsEmpty()) return;
  const PixelFormat& f = pixels.Format();
  for (int y = r.Top; y < r.Bottom; ++y) {
    auto* to = reinterpret_cast<std::uint32_t*>(buffer.Data +
                                                static_cast<std::ptrdiff_t>(y) * buffer.Stride) +
               r.Left;
    if (IsXrgb8888(f)) {
      const std::uint8_t* from = pixels.Row(y) + static_cast<std::ptrdiff_t>(r.Left) * 4;
      if (r.Width() == 1)  // a column of a crosshair: one pixel a row
        std::memcpy(to, from, 4);
      else
        std::memcpy(to, from, static_cast<std::size_t>(r.Width()) * 4);
      continue;
    }
    for (int x = r.Left; x < r.Right; ++x) *to++ = f.RgbFromPixel(pixels.Pixel(x, y));
  }
}

void WaylandPresenter::Commit(Buffer& buffer) {
  QtConnection* c = QtConnection::Get();
  auto* surface = static_cast<wl_surface*>(surface_);
  wl_surface_attach(surface, buffer.Proxy, 0, 0);
  // Damage in buffer pixels needs version 4; before it, in the surface's logical pixels.
  const bool inBuffer = wl_proxy_get_version(reinterpret_cast<wl_proxy*>(surface)) >=
                        WL_SURFACE_DAMAGE_BUFFER_SINCE_VERSION;
  for (const TRect& r : damage_) {
    const TRect d = Intersect(r, Rect(0, 0, width_, height_));
    if (d.IsEmpty()) continue;
    if (inBuffer) {
      wl_surface_damage_buffer(surface, d.Left, d.Top, d.Width(), d.Height());
    } else {
      const int left = static_cast<int>(std::floor(d.Left / scale_)),
                top = static_cast<int>(std::floor(d.Top / scale_));
      wl_surface_damage(surface, left, top, static_cast<int>(std::ceil(d.Right / scale_)) - left,
                        static_cast<int>(std::ceil(d.Bottom / scale_)) - top);
    }
  }
  damage_.clear();
  auto* frame = wl_surface_frame(surface);
  static constexpr wl_callback_listener kShown = {
      [](void* data, wl_callback* callback, std::uint32_t) {
        auto* self = static_cast<WaylandPresenter*>(data);
        wl_callback_destroy(callback);
        self->frame_ = nullptr;
        self->Recount();
      }};
  wl_callback_add_listener(frame, &kShown, this);
  frame_ = frame;
  frameSince_ = std::chrono::steady_clock::now();
  wl_surface_commit(surface);
  buffer.Busy = true;
  wayland::WaylandLib().wl_display_flush(c->Display());
}

}  // namespace vcl::platform::wayland

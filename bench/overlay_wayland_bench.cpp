// What a crosshair move with the loupe costs on the command line's Wayland overlay at 3840 x 2160
// (a private headless sway, pixman renderer): the move's frame brought up to date in a free
// buffer where it differs from what that buffer showed (the marking's UpdatePart, which the
// overlay draws with), its changed rectangles damaged, committed, and a round trip, after which
// the compositor has it; next to the round trip alone (the compositor's floor) and to putting the
// whole picture again. overlay_bench measures the same move on X11: compare the two runs'
// BM_*MoveWithLoupe as a ratio.
//
// Each move starts as the overlay's do: with the last frame shown (its callback come) and a
// buffer free, which the compositor's own rendering of the frame (tens of milliseconds at 4K with
// pixman) decides and which is left out of the time.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "layer-shell-client-protocol.h"
#include "tests/support/SwayDisplay.h"
#include "bench/OverlayScene.h"
#include "vcl/core/RegionMarking.h"

using namespace vcl;
using quorvane::bench::kHeight;
using quorvane::bench::kWidth;
using quorvane::bench::Picture;
using quorvane::bench::Walk;

namespace {

// A layer surface over the whole output with two buffers of the picture's size, as the overlay
// makes it.
class OverlaySurface {
 public:
  explicit OverlaySurface(const PixelBuffer& frozen) : frozen_(frozen) {
    display_ = wl_display_connect(nullptr);
    if (!display_) throw std::runtime_error("no compositor");
    registry_ = wl_display_get_registry(display_);
    wl_registry_add_listener(registry_, &kRegistry, this);
    wl_display_roundtrip(display_);
    if (!compositor_ || !shm_ || !shell_ || !output_)
      throw std::runtime_error("the compositor lacks the layer shell");
    surface_ = wl_compositor_create_surface(compositor_);
    layer_ = zwlr_layer_shell_v1_get_layer_surface(shell_, surface_, output_,
                                                   ZWLR_LAYER_SHELL_V1_LAYER_OVERLAY, "bench");
    zwlr_layer_surface_v1_add_listener(layer_, &kLayer, this);
    zwlr_layer_surface_v1_set_anchor(layer_, 15);
    zwlr_layer_surface_v1_set_exclusive_zone(layer_, -1);
    wl_surface_commit(surface_);
    while (!configured_ && wl_display_dispatch(display_) >= 0) {
    }
    MakeBuffers();
  }
  ~OverlaySurface() { wl_display_disconnect(display_); }
  OverlaySurface(const OverlaySurface&) = delete;
  OverlaySurface& operator=(const OverlaySurface&) = delete;

  // The scene into a free buffer, committed, and the compositor's answer.
  void Show(const TMarkScene& scene) {
    Buffer& b = buffers_[next_];
    PixelBuffer pixels(kWidth, kHeight, kWidth * 4, frozen_.Format(), b.Data,
                       [](std::uint8_t*) {});
    UpdatePart(frozen_, b.Showing, scene, Rect(0, 0, kWidth, kHeight), pixels);
    b.Showing = scene;
    Commit(b, committed_ ? ChangedRects(*committed_, scene, kWidth, kHeight)
                         : std::vector<TRect>{Rect(0, 0, kWidth, kHeight)});
    committed_ = scene;
  }
  // The whole picture again, as a redraw of everything would put it.
  void ShowWhole() {
    Buffer& b = buffers_[next_];
    std::memcpy(b.Data, frozen_.Data(), static_cast<std::size_t>(kWidth) * kHeight * 4);
    b.Showing.reset();
    committed_.reset();
    Commit(b, {Rect(0, 0, kWidth, kHeight)});
  }
  // Until the frame is shown and the other buffer is free again.
  void Settle() {
    while ((framePending_ || buffers_[next_].Busy) && wl_display_dispatch(display_) >= 0) {
    }
  }
  void Roundtrip() { wl_display_roundtrip(display_); }

 private:
  struct Buffer {
    std::uint8_t* Data = nullptr;
    wl_buffer* Proxy = nullptr;
    bool Busy = false;
    std::optional<TMarkScene> Showing;
  };

  void Commit(Buffer& b, const std::vector<TRect>& damage) {
    wl_surface_attach(surface_, b.Proxy, 0, 0);
    for (const TRect& r : damage)
      wl_surface_damage_buffer(surface_, r.Left, r.Top, r.Width(), r.Height());
    wl_callback_add_listener(wl_surface_frame(surface_), &kFrame, this);
    framePending_ = true;
    b.Busy = true;
    wl_surface_commit(surface_);
    wl_display_roundtrip(display_);
    next_ = 1 - next_;
  }

  void MakeBuffers() {
    const std::size_t size = static_cast<std::size_t>(kWidth) * kHeight * 4;  // whole pages
    const int fd = memfd_create("bench-overlay", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(2 * size)) != 0)
      throw std::runtime_error("no memory for the buffers");
    wl_shm_pool* pool = wl_shm_create_pool(shm_, fd, static_cast<std::int32_t>(2 * size));
    for (int i = 0; i < 2; ++i) {
      void* at = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                      static_cast<off_t>(i * size));
      if (at == MAP_FAILED) throw std::runtime_error("cannot map the buffers");
      buffers_[i].Data = static_cast<std::uint8_t*>(at);
      buffers_[i].Proxy = wl_shm_pool_create_buffer(pool, static_cast<std::int32_t>(i * size),
                                                    kWidth, kHeight, kWidth * 4,
                                                    WL_SHM_FORMAT_XRGB8888);
      wl_buffer_add_listener(buffers_[i].Proxy, &kRelease, &buffers_[i]);
    }
    wl_shm_pool_destroy(pool);
    ::close(fd);
  }

  static OverlaySurface& Self(void* data) { return *static_cast<OverlaySurface*>(data); }
  static void OnGlobal(void* data, wl_registry* r, std::uint32_t name, const char* interface,
                       std::uint32_t) {
    const std::string_view which = interface;
    OverlaySurface& self = Self(data);
    if (which == wl_compositor_interface.name)
      self.compositor_ = static_cast<wl_compositor*>(wl_registry_bind(r, name, &wl_compositor_interface, 4));
    else if (which == wl_shm_interface.name)
      self.shm_ = static_cast<wl_shm*>(wl_registry_bind(r, name, &wl_shm_interface, 1));
    else if (which == zwlr_layer_shell_v1_interface.name)
      self.shell_ = static_cast<zwlr_layer_shell_v1*>(
          wl_registry_bind(r, name, &zwlr_layer_shell_v1_interface, 1));
    else if (which == wl_output_interface.name && !self.output_)
      self.output_ = static_cast<wl_output*>(wl_registry_bind(r, name, &wl_output_interface, 1));
  }
  static void OnGlobalRemove(void*, wl_registry*, std::uint32_t) {}
  static constexpr wl_registry_listener kRegistry = {OnGlobal, OnGlobalRemove};
  static void OnConfigure(void* data, zwlr_layer_surface_v1* layer, std::uint32_t serial,
                          std::uint32_t, std::uint32_t) {
    zwlr_layer_surface_v1_ack_configure(layer, serial);
    Self(data).configured_ = true;
  }
  static void OnClosed(void*, zwlr_layer_surface_v1*) {}
  static constexpr zwlr_layer_surface_v1_listener kLayer = {OnConfigure, OnClosed};
  static void OnFrame(void* data, wl_callback* callback, std::uint32_t) {
    wl_callback_destroy(callback);
    Self(data).framePending_ = false;
  }
  static constexpr wl_callback_listener kFrame = {OnFrame};
  static void OnRelease(void* data, wl_buffer*) { static_cast<Buffer*>(data)->Busy = false; }
  static constexpr wl_buffer_listener kRelease = {OnRelease};

  const PixelBuffer& frozen_;
  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_compositor* compositor_ = nullptr;
  wl_shm* shm_ = nullptr;
  zwlr_layer_shell_v1* shell_ = nullptr;
  wl_output* output_ = nullptr;
  wl_surface* surface_ = nullptr;
  zwlr_layer_surface_v1* layer_ = nullptr;
  bool configured_ = false, framePending_ = false;
  Buffer buffers_[2];
  int next_ = 0;
  std::optional<TMarkScene> committed_;
};

std::shared_ptr<PixelBuffer> gFrozen;

void BM_WaylandRoundtrip(benchmark::State& state) {
  OverlaySurface surface(*gFrozen);
  for (auto _ : state) surface.Roundtrip();
}
BENCHMARK(BM_WaylandRoundtrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_WaylandOverlayMoveWithLoupe(benchmark::State& state) {
  OverlaySurface surface(*gFrozen);
  Walk walk;
  surface.Show(walk.Next());
  surface.Settle();
  surface.Show(walk.Next());
  surface.Settle();
  for (auto _ : state) {
    surface.Show(walk.Next());
    state.PauseTiming();
    surface.Settle();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_WaylandOverlayMoveWithLoupe)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_WaylandWholePicturePut(benchmark::State& state) {
  OverlaySurface surface(*gFrozen);
  for (auto _ : state) {
    surface.ShowWhole();
    state.PauseTiming();
    surface.Settle();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_WaylandWholePicturePut)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  quorvane::test::SwayDisplay sway({.Width = kWidth, .Height = kHeight});
  gFrozen = Picture();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  gFrozen.reset();
  return 0;
}

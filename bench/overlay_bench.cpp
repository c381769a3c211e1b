// What a crosshair move with the loupe costs on the command line's overlay at 3840 x 2160 x 32 (a
// private Xvfb): the marks composed for the rectangles that changed and put into the window until
// the X server has done it, next to the composition alone (the floor, no X) and to putting the
// whole picture again (what a redraw of everything would cost).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "tests/support/XvfbDisplay.h"
#include "bench/OverlayScene.h"
#include "vcl/core/RegionMarking.h"

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace vcl;
using quorvane::bench::kHeight;
using quorvane::bench::kWidth;
using quorvane::bench::Picture;
using quorvane::bench::Walk;

namespace {

XImage ImageOver(const PixelBuffer& pixels) {
  XImage image{};
  image.width = pixels.Width();
  image.height = pixels.Height();
  image.format = ZPixmap;
  image.data = reinterpret_cast<char*>(const_cast<std::uint8_t*>(pixels.Data()));
  image.byte_order = LSBFirst;
  image.bitmap_unit = 32;
  image.bitmap_bit_order = MSBFirst;
  image.bitmap_pad = 32;
  image.depth = 24;
  image.bytes_per_line = pixels.Stride();
  image.bits_per_pixel = 32;
  image.red_mask = 0xFF0000;
  image.green_mask = 0xFF00;
  image.blue_mask = 0xFF;
  XInitImage(&image);
  return image;
}

// Each changed rectangle composed into `scratch`; `put` gets it.
template <typename Put>
void Move(const PixelBuffer& frozen, TMarkScene& shown, const TMarkScene& next,
          std::vector<std::uint8_t>& scratch, const Put& put) {
  for (const TRect& r : ChangedRects(shown, next, kWidth, kHeight)) {
    const int stride = static_cast<int>(frozen.Format().StrideFor(r.Width()));
    scratch.resize(std::max(scratch.size(), static_cast<std::size_t>(stride) * r.Height()));
    PixelBuffer part(r.Width(), r.Height(), stride, frozen.Format(), scratch.data(),
                     [](std::uint8_t*) {});
    ComposeScene(frozen, next, r, part);
    put(r, part);
  }
  shown = next;
}

void BM_ComposeOnly(benchmark::State& state) {
  const auto frozen = Picture();
  Walk walk;
  TMarkScene shown;
  std::vector<std::uint8_t> scratch;
  for (auto _ : state) {
    Move(*frozen, shown, walk.Next(), scratch,
         [](const TRect&, PixelBuffer& part) { benchmark::DoNotOptimize(part.Data()); });
  }
}
BENCHMARK(BM_ComposeOnly)->Unit(benchmark::kMicrosecond);

struct Screen {
  quorvane::test::XvfbDisplay display{
      {.Width = kWidth, .Height = kHeight, .WindowManager = false, .Picture = false}};
  Display* x = XOpenDisplay(display.Name().c_str());
  Window window = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, kWidth, kHeight, 0, 0, 0);
  GC gc = XCreateGC(x, window, 0, nullptr);
  Screen() {
    XMapWindow(x, window);
    XSync(x, False);
  }
  ~Screen() { XCloseDisplay(x); }
};

void BM_OverlayMoveWithLoupe(benchmark::State& state) {
  Screen screen;
  const auto frozen = Picture();
  Walk walk;
  TMarkScene shown;
  std::vector<std::uint8_t> scratch;
  for (auto _ : state) {
    Move(*frozen, shown, walk.Next(), scratch, [&](const TRect& r, PixelBuffer& part) {
      XImage image = ImageOver(part);
      XPutImage(screen.x, screen.window, screen.gc, &image, 0, 0, r.Left, r.Top,
                static_cast<unsigned>(r.Width()), static_cast<unsigned>(r.Height()));
    });
    XSync(screen.x, False);
  }
}
BENCHMARK(BM_OverlayMoveWithLoupe)->Unit(benchmark::kMicrosecond);

void BM_WholePicturePut(benchmark::State& state) {
  Screen screen;
  const auto frozen = Picture();
  XImage image = ImageOver(*frozen);
  for (auto _ : state) {
    XPutImage(screen.x, screen.window, screen.gc, &image, 0, 0, 0, 0, kWidth, kHeight);
    XSync(screen.x, False);
  }
}
BENCHMARK(BM_WholePicturePut)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

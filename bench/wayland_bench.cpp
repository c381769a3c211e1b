// What reading the screen and the selection window cost on Wayland, on a private headless sway
// at 1920 x 1080 (pixman renderer): the screencopy grab in process next to copies of the same
// bytes; the tick of the selection timer to the selection window painted; one crosshair move
// next to a repaint of the whole picture, each through Qt's backing store and on the picture's
// own surface.
//
// The compositor does its half in another process: times are wall-clock. Paints are timed until
// they are committed to their surface, not until the compositor has shown them.
#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <QApplication>
#include <QEvent>
#include <QPaintEvent>
#include <QWidget>
#include <cstring>
#include <memory>

#include "bench/Selection.h"
#include "src/Unit1.h"
#include "src/Unit2.h"
#include "tests/support/PaintCounter.h"
#include "tests/support/Process.h"
#include "tests/support/SwayDisplay.h"
#include "vcl/platform/Gui.h"
#include "vcl/platform/wayland/WaylandScreen.h"

using namespace vcl;

namespace {

constexpr int kWidth = 1920, kHeight = 1080;
constexpr std::size_t kBytes = std::size_t{kWidth} * kHeight * 4;

quorvane::test::PaintCounter* counter = nullptr;
void RepaintNow() {
  quorvane::test::RepaintNow(*counter);
}

// One frame of the primary output into a fresh memfd, used in place: what a grab costs.
void BM_ScreencopyGrab(benchmark::State& state) {
  auto device = platform::wayland::MakeWaylandScreenDevice();
  const TRect all = Rect(0, 0, device->Width(), device->Height());
  benchmark::DoNotOptimize(device->Read(all));  // warm: connection and format known
  for (auto _ : state) {
    auto pixels = device->Read(all);
    benchmark::DoNotOptimize(pixels->Data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

// The same bytes copied into memory that is already there, and into fresh pages.
void BM_MemcpyWarm(benchmark::State& state) {
  std::vector<std::uint8_t> from(kBytes, 1), to(kBytes, 2);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), kBytes);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

void BM_MemcpyFresh(benchmark::State& state) {
  std::vector<std::uint8_t> from(kBytes, 1);
  for (auto _ : state) {
    void* to = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    std::memcpy(to, from.data(), kBytes);
    benchmark::DoNotOptimize(to);
    benchmark::ClobberMemory();
    munmap(to, kBytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

bool SelectionPainted() {
  QWidget* w = Form2->Image1->Widget();
  // Sway gives the maximized window the whole output, possibly after a first frame of the
  // stored size: painted means all of the final size.
  return Form2->Visible() && w->isVisible() && w->width() * w->devicePixelRatioF() >= kWidth &&
         counter->covered.contains(w->rect());
}

void OpenSelection() {
  quorvane::bench::OpenSelection(SelectionPainted);
}
using quorvane::bench::CloseSelection;

void BM_TickToSelectionPainted(benchmark::State& state) {
  for (auto _ : state) {
    counter->Reset();
    OpenSelection();
    state.PauseTiming();
    const bool painted = SelectionPainted();
    CloseSelection();
    state.ResumeTiming();
    if (!painted) {
      state.SkipWithError("the selection window was not painted");
      break;
    }
  }
}

// The surface takes one picture a frame of the compositor's: the next change starts once it has
// shown the last one, so that each is put at once, as when the pointer moves slower than the
// frames come.
void WaitUntilShown() {
  quorvane::test::WaitFor([] {
    QApplication::processEvents(QEventLoop::AllEvents);
    return platform::Windows().SurfacePresentersSettled();
  });
}

// How the selection window presents its picture: arg 0 through Qt's backing store, 1 on a
// surface of its own (the default where the compositor offers subsurfaces and wp_viewporter).
void Present(const benchmark::State& state) {
  Form2->Image1->SetDirectDisplay(state.range(0) == 1);
}

// One crosshair move: two lines inverted back, two inverted anew; through Qt, the four strips
// repainted; on the surface, the four strips put into the buffer the compositor does not read
// and committed, which happens once the handler is over.
void BM_MouseMoveCrosshair(benchmark::State& state) {
  Present(state);
  OpenSelection();
  int i = 0;
  for (auto _ : state) {
    const int x = 100 + (i * 37) % 1700, y = 100 + (i * 23) % 900;
    ++i;
    Form2->Image1MouseMove(Form2->Image1, 0, x, y);
    if (state.range(0) == 0) {
      RepaintNow();
      continue;
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
    state.PauseTiming();
    WaitUntilShown();
    state.ResumeTiming();
  }
  CloseSelection();
}

// The whole picture repainted, as a paint handler that ignores the changed rectangles would (on
// the surface: the whole picture copied into a buffer and committed).
void BM_FullRepaint(benchmark::State& state) {
  Present(state);
  OpenSelection();
  for (auto _ : state) {
    if (state.range(0) == 1) {
      state.PauseTiming();
      WaitUntilShown();
      state.ResumeTiming();
    }
    Form2->Image1->Widget()->update();
    RepaintNow();
  }
  CloseSelection();
}

}  // namespace

BENCHMARK(BM_ScreencopyGrab)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_MemcpyWarm)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_MemcpyFresh)->Repetitions(5)->ReportAggregatesOnly(true);
// A fixed count: on the surface each move waits, untimed, for a frame of the compositor's.
BENCHMARK(BM_MouseMoveCrosshair)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(300)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_FullRepaint)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(100)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_TickToSelectionPainted)
    ->UseRealTime()
    ->Iterations(10)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

int main(int argc, char** argv) {
  vcl::platform::InstallWindowServices();
  benchmark::Initialize(&argc, argv);
  quorvane::test::SwayDisplay sway({.Width = kWidth, .Height = kHeight});
  Application->Initialize();
  Application->CreateForm(Form1);
  Application->CreateForm(Form2);
  if (!Form2) return 1;
  quorvane::test::PaintCounter paints;
  counter = &paints;
  Form2->Image1->Widget()->installEventFilter(&paints);
  // The main window stays hidden, as during a region grab: sway would tile the two side by side.
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

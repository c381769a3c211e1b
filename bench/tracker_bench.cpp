// What the region tracker costs on a 3840 x 2160 x 32 screen (a private Xvfb with openbox): one
// mouse move (the drawing into the frozen picture and putting what changed into the window, until
// the X server has done it), next to the floor (inverting one row and one column of the same
// picture in memory), to the same move painted through Qt's backing store, and to repainting the
// whole picture; and the time from the selection timer's tick to the selection window painted.
#include <benchmark/benchmark.h>

#include <QtGui/qguiapplication_platform.h>
#include <QApplication>
#include <QEvent>
#include <QPaintEvent>
#include <QRegion>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "bench/Selection.h"
#include "src/Unit1.h"
#include "src/Unit2.h"
#include "tests/support/PaintCounter.h"
#include "tests/support/Process.h"
#include "tests/support/XvfbDisplay.h"
#include "vcl/platform/Gui.h"

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>

using namespace vcl;

namespace {

constexpr int kWidth = 3840, kHeight = 2160;

quorvane::test::PaintCounter* counter = nullptr;
void RepaintNow() {
  quorvane::test::RepaintNow(*counter);
}

// Until the X server has carried out everything sent so far on Qt's connection.
void ServerDone() {
  XSync(qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->display(), False);
}

bool SelectionPainted() {
  QWidget* w = Form2->Image1->Widget();
  const int fullWidth = static_cast<int>(w->width() * w->devicePixelRatioF());
  return Form2->Visible() && w->isVisible() && counter->paints > 0 &&
         !w->visibleRegion().isEmpty() && (w->visibleRegion() - counter->covered).isEmpty() &&
         fullWidth > kWidth / 2;
}

void OpenSelection() {
  quorvane::bench::OpenSelection(SelectionPainted);
}
using quorvane::bench::CloseSelection;

// From the tick of the selection timer (the grab, maximize, show, beep, arm) to the whole frozen
// picture painted and drawn by the server.
void BM_TickToSelectionPainted(benchmark::State& state) {
  for (auto _ : state) {
    counter->Reset();
    OpenSelection();
    // What the paint events asked for is put once they have all come.
    QApplication::processEvents(QEventLoop::AllEvents);
    ServerDone();
    state.PauseTiming();
    const bool painted = SelectionPainted();
    CloseSelection();
    // A skipped run ends here: the timer may not be resumed after it.
    if (!painted) {
      state.SkipWithError("the selection window was not painted");
      break;
    }
    state.ResumeTiming();
  }
}

// The same, with the picture painted through Qt's backing store.
void BM_TickToSelectionPaintedQtPainted(benchmark::State& state) {
  Form2->Image1->SetDirectDisplay(false);
  BM_TickToSelectionPainted(state);
  Form2->Image1->SetDirectDisplay(true);
}

// One move of the crosshair: the old lines inverted back, the new ones inverted, the four strips
// put into the window, until the server has drawn them.
void BM_MouseMoveCrosshair(benchmark::State& state) {
  OpenSelection();
  int i = 0;
  double handler = 0, server = 0;
  for (auto _ : state) {
    const int x = 100 + (i * 37) % 3600, y = 100 + (i * 23) % 1900;
    ++i;
    const auto start = std::chrono::steady_clock::now();
    Form2->Image1MouseMove(Form2->Image1, 0, x, y);
    const auto drawn = std::chrono::steady_clock::now();
    ServerDone();
    const auto done = std::chrono::steady_clock::now();
    handler += std::chrono::duration<double, std::micro>(drawn - start).count();
    server += std::chrono::duration<double, std::micro>(done - drawn).count();
  }
  // Microseconds a move: in the handler (drawing, and the strips handed to Xlib), and waiting
  // for the server to take and draw them.
  state.counters["handler_us"] = handler / std::max(i, 1);
  state.counters["server_us"] = server / std::max(i, 1);
  CloseSelection();
}

// The same move with the picture painted the usual way: the four strips repainted through Qt's
// backing store and flushed.
void BM_MouseMoveCrosshairQtPainted(benchmark::State& state) {
  Form2->Image1->SetDirectDisplay(false);
  OpenSelection();
  int i = 0;
  for (auto _ : state) {
    const int x = 100 + (i * 37) % 3600, y = 100 + (i * 23) % 1900;
    ++i;
    Form2->Image1MouseMove(Form2->Image1, 0, x, y);
    RepaintNow();
    ServerDone();
  }
  CloseSelection();
  Form2->Image1->SetDirectDisplay(true);
}

// One move of the rubber band over a large region.
void BM_MouseMoveBand(benchmark::State& state) {
  OpenSelection();
  Form2->Image1MouseDown(Form2->Image1, TMouseButton::mbLeft, 0, 200, 150);
  int i = 0;
  for (auto _ : state) {
    const int x = 2000 + (i * 37) % 1500, y = 1000 + (i * 23) % 900;
    ++i;
    Form2->Image1MouseMove(Form2->Image1, 0, x, y);
    ServerDone();
  }
  CloseSelection();
}

// The drawing alone: the window is hidden, so nothing is queued for repainting.
void BM_MouseMoveDrawingOnly(benchmark::State& state) {
  OpenSelection();
  Form2->Hide();
  int i = 0;
  for (auto _ : state) {
    const int x = 100 + (i * 37) % 3600, y = 100 + (i * 23) % 1900;
    ++i;
    Form2->Image1MouseMove(Form2->Image1, 0, x, y);
  }
  CloseSelection();
}

// The whole picture repainted, as a paint handler that ignores the changed rectangles would.
void BM_FullRepaint(benchmark::State& state) {
  OpenSelection();
  for (auto _ : state) {
    Form2->Image1->Widget()->update();
    RepaintNow();
    ServerDone();
  }
  CloseSelection();
}

// The floor: one row and one column of the same frozen picture inverted in memory, 32 bits at a
// time, nothing repainted.
void BM_InvertRowAndColumnInMemory(benchmark::State& state) {
  OpenSelection();
  PixelBuffer* picture = Form2->Image1->Picture()->Bitmap()->BeginDraw();
  if (picture->Format().BitsPerPixel != 32) state.SkipWithError("not 32 bits per pixel");
  int i = 0;
  for (auto _ : state) {
    const int x = 100 + (i * 37) % 3600, y = 100 + (i * 23) % 1900;
    ++i;
    auto* row = reinterpret_cast<std::uint32_t*>(picture->Row(y));
    for (int c = 0; c < picture->Width(); ++c) row[c] = ~row[c];
    for (int r = 0; r < picture->Height(); ++r)
      reinterpret_cast<std::uint32_t*>(picture->Row(r))[x] ^= 0xFFFFFFFFu;
    benchmark::DoNotOptimize(picture->Data());
    benchmark::ClobberMemory();
  }
  CloseSelection();
}

}  // namespace

BENCHMARK(BM_InvertRowAndColumnInMemory)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_MouseMoveDrawingOnly)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_MouseMoveCrosshair)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_MouseMoveCrosshairQtPainted)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_MouseMoveBand)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_FullRepaint)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_TickToSelectionPainted)
    ->UseRealTime()
    ->Iterations(10)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_TickToSelectionPaintedQtPainted)
    ->UseRealTime()
    ->Iterations(10)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

int main(int argc, char** argv) {
  vcl::platform::InstallWindowServices();
  benchmark::Initialize(&argc, argv);
  quorvane::test::XvfbDisplay display({.Width = kWidth, .Height = kHeight, .Depth = 24});
  Application->Initialize();
  Application->CreateForm(Form1);
  Application->CreateForm(Form2);
  if (!Form2) return 1;
  quorvane::test::PaintCounter paints;
  counter = &paints;
  Form2->Image1->Widget()->installEventFilter(&paints);
  Form1->Show();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

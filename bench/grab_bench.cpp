// What reading the screen costs in one process, on a private Xvfb at 24 bits: the X device's two
// ways (MIT-SHM into a kept segment, then a copy into fresh pixels; XGetImage used in place),
// warm and cold (a new connection for each read, as a one-shot process has it), next to plain
// copies of the same number of bytes into warm and into fresh memory.
//
// The server does its half of the work in another process: times are wall-clock.
#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "tests/support/XvfbDisplay.h"
#include "vcl/platform/Gui.h"
#include "vcl/platform/x11/XScreen.h"

namespace {

using quorvane::test::XvfbDisplay;

// One display at a time, made for the size a benchmark asks for and kept for the next one.
XvfbDisplay& DisplayOf(int width, int height) {
  static std::unique_ptr<XvfbDisplay> display;
  if (!display || display->Options().Width != width || display->Options().Height != height) {
    display.reset();
    display = std::make_unique<XvfbDisplay>(
        quorvane::test::XvfbOptions{.Width = width, .Height = height, .Depth = 24});
  }
  return *display;
}

std::size_t FrameBytes(int width, int height) {
  return static_cast<std::size_t>(width) * height * 4;
}

void Read(benchmark::State& state, bool shm) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  DisplayOf(w, h);
  auto device = vcl::platform::x11::MakeXScreenDevice({.UseShm = shm});
  const vcl::TRect all = vcl::Rect(0, 0, device->Width(), device->Height());
  benchmark::DoNotOptimize(device->Read(all));  // warm: connection and segment exist
  for (auto _ : state) {
    auto pixels = device->Read(all);
    benchmark::DoNotOptimize(pixels->Data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FrameBytes(w, h)));
}

// As the window program grabs: the last grab is still shown while the next one is read.
void BM_ReadShmWhileShown(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  DisplayOf(w, h);
  auto device = vcl::platform::x11::MakeXScreenDevice({.UseShm = true});
  const vcl::TRect all = vcl::Rect(0, 0, device->Width(), device->Height());
  std::shared_ptr<vcl::PixelBuffer> shown = device->Read(all);
  shown = device->Read(all);  // warm: whatever a grab and the next need exists
  for (auto _ : state) {
    auto next = device->Read(all);
    benchmark::DoNotOptimize(next->Data());
    shown = std::move(next);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FrameBytes(w, h)));
}

void ReadCold(benchmark::State& state, bool shm) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  DisplayOf(w, h);
  for (auto _ : state) {
    auto device = vcl::platform::x11::MakeXScreenDevice({.UseShm = shm});
    auto pixels = device->Read(vcl::Rect(0, 0, device->Width(), device->Height()));
    benchmark::DoNotOptimize(pixels->Data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FrameBytes(w, h)));
}

void BM_ReadShm(benchmark::State& state) {
  Read(state, true);
}
void BM_ReadXGetImage(benchmark::State& state) {
  Read(state, false);
}
void BM_ReadShmCold(benchmark::State& state) {
  ReadCold(state, true);
}
void BM_ReadXGetImageCold(benchmark::State& state) {
  ReadCold(state, false);
}

void BM_Memcpy(benchmark::State& state) {
  const std::size_t bytes =
      FrameBytes(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  std::vector<std::uint8_t> from(bytes, 0x5A), to(bytes, 0);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// A copy into pages the process has never touched, as a frame-sized buffer gets them (malloc
// would hand back the same heap pages each time once it has raised its mmap threshold).
void BM_MemcpyFresh(benchmark::State& state) {
  const std::size_t bytes =
      FrameBytes(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  std::vector<std::uint8_t> from(bytes, 0x5A);
  for (auto _ : state) {
    void* to = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (to == MAP_FAILED) {
      state.SkipWithError("mmap failed");
      break;
    }
    std::memcpy(to, from.data(), bytes);
    benchmark::DoNotOptimize(to);
    munmap(to, bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

}  // namespace

int main(int argc, char** argv) {
  vcl::platform::InstallWindowServices();
  benchmark::Initialize(&argc, argv);
  const struct {
    const char* Name;
    void (*Run)(benchmark::State&);
  } benchmarks[] = {
      {"Memcpy", BM_Memcpy},
      {"MemcpyFresh", BM_MemcpyFresh},
      {"ReadShm", BM_ReadShm},
      {"ReadShmWhileShown", BM_ReadShmWhileShown},
      {"ReadXGetImage", BM_ReadXGetImage},
      {"ReadShmCold", BM_ReadShmCold},
      {"ReadXGetImageCold", BM_ReadXGetImageCold},
  };
  // Size by size, so that each display is started once.
  for (const auto& [w, h] : {std::pair{1920, 1080}, std::pair{3840, 2160}})
    for (const auto& b : benchmarks)
      benchmark::RegisterBenchmark(b.Name, b.Run)
          ->Args({w, h})
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->Repetitions(7)
          ->ReportAggregatesOnly(true);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}

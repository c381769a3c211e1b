// What saving a full-HD grab costs, each figure next to the floor it is measured against:
//   MakeDib (x8r8g8b8 -> BMP rows)   vs  memcpy of the same 8,294,400 bytes into warm pages (as
//                                        a repeated conversion's output is: the allocator hands
//                                        back the block just freed) and into new mmap'ed pages
//                                        (what output the process never touched before costs)
//   SaveBmpFile                      vs  open + one write() + fsync of 8,294,454 bytes, same folder
//   the second save of one grab      (its DIB is kept) vs the first (conversion + save)
// Files go to a fresh folder under $QUORVANE_BENCH_DIR, else $TMPDIR, else /tmp; the folder used
// is printed, since the disk decides the figures.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "tests/support/bmp_fixtures.h"
#include "vcl/core/Bmp.h"
#include "vcl/core/ScreenDevice.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080;

std::shared_ptr<vcl::PixelBuffer> Frame(const vcl::PixelFormat& format) {
  return quorvane::test::MakePixels(
      format, kWidth, kHeight,
      [](int x, int y) { return std::uint32_t(x * 131 + y * 7919) & 0xFFFFFF; }, 0);
}

const vcl::PixelFormat& Rgb32() {
  return quorvane::test::SourceFormatNamed("x8r8g8b8").Format;
}

std::size_t FrameBytes() {
  return std::size_t(kWidth) * kHeight * 4;
}

class BenchDir {
 public:
  BenchDir() {
    std::string base;
    if (const char* env = std::getenv("QUORVANE_BENCH_DIR"))
      base = env;
    else if (const char* tmp = std::getenv("TMPDIR"))
      base = tmp;
    else
      base = "/tmp";
    std::filesystem::create_directories(base);
    std::string pattern = base + "/bmp-bench-XXXXXX";
    if (!mkdtemp(pattern.data())) std::abort();
    path_ = pattern;
    std::fprintf(stderr, "bmp_bench: files in %s\n", path_.c_str());
  }
  ~BenchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const char* name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

BenchDir& Dir() {
  static BenchDir dir;
  return dir;
}

void BM_MakeDib(benchmark::State& state, const char* format) {
  const auto frame = Frame(quorvane::test::SourceFormatNamed(format).Format);
  for (auto _ : state) {
    auto dib = vcl::MakeDib(*frame);
    benchmark::DoNotOptimize(dib->Bits->Data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * frame->Stride() * kHeight);
}
BENCHMARK_CAPTURE(BM_MakeDib, x8r8g8b8, "x8r8g8b8")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MakeDib, x2r10g10b10, "x2r10g10b10")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MakeDib, r5g6b5, "r5g6b5")->Unit(benchmark::kMillisecond);

// Pages the process has never touched, each iteration: malloc would hand back the block just freed,
// already faulted in, and measure warm pages under this name. The unmapping is timed, as freeing
// the output is in BM_MakeDib.
void BM_MemcpyFreshPages(benchmark::State& state) {
  const auto frame = Frame(Rgb32());
  for (auto _ : state) {
    void* out =
        mmap(nullptr, FrameBytes(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (out == MAP_FAILED) {
      state.SkipWithError("mmap failed");
      break;
    }
    std::memcpy(out, frame->Data(), FrameBytes());
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
    munmap(out, FrameBytes());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * FrameBytes());
}
BENCHMARK(BM_MemcpyFreshPages)->Unit(benchmark::kMillisecond);

void BM_MemcpyWarmPages(benchmark::State& state) {
  const auto frame = Frame(Rgb32());
  std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[FrameBytes()]);
  std::memset(out.get(), 0, FrameBytes());
  for (auto _ : state) {
    std::memcpy(out.get(), frame->Data(), FrameBytes());
    benchmark::DoNotOptimize(out.get());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * FrameBytes());
}
BENCHMARK(BM_MemcpyWarmPages)->Unit(benchmark::kMillisecond);

void BM_SaveBmpFile(benchmark::State& state) {
  const auto dib = vcl::MakeDib(*Frame(Rgb32()));
  const std::string path = Dir().File("save.bmp");
  for (auto _ : state) vcl::SaveBmpFile(path, *dib);
}
BENCHMARK(BM_SaveBmpFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor of any save that reaches the disk: the same number of bytes, one write, one fsync.
void BM_WriteFsync(benchmark::State& state) {
  const auto dib = vcl::MakeDib(*Frame(Rgb32()));
  const std::size_t size = 54 + FrameBytes();
  std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[size]);
  std::memcpy(bytes.get() + 54, dib->Bits->Data(), FrameBytes());
  const std::string path = Dir().File("plain.bmp");
  for (auto _ : state) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, bytes.get(), size) != static_cast<ssize_t>(size) || fsync(fd) != 0) {
      state.SkipWithError("write failed");
      break;
    }
    close(fd);
  }
}
BENCHMARK(BM_WriteFsync)->Unit(benchmark::kMillisecond)->UseRealTime();

// A grab as the window program holds it: a picture whose bitmap adopted the screen's pixels.
struct Grab {
  vcl::TPicture Picture;
  Grab() {
    auto previous = vcl::SetScreenDevice(std::make_unique<vcl::MemoryScreen>(Frame(Rgb32())));
    vcl::TBitmap bitmap;
    bitmap.SetWidth(kWidth);
    bitmap.SetHeight(kHeight);
    bitmap.AdoptPixels(Frame(Rgb32()));
    Picture.SetBitmap(&bitmap);
    vcl::SetScreenDevice(std::move(previous));
  }
};

void BM_FirstSaveOfAGrab(benchmark::State& state) {
  const std::string path = Dir().File("first.bmp");
  for (auto _ : state) {
    state.PauseTiming();
    auto grab = std::make_unique<Grab>();
    state.ResumeTiming();
    grab->Picture.SaveToFile(path);
    state.PauseTiming();
    grab.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FirstSaveOfAGrab)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SecondSaveOfAGrab(benchmark::State& state) {
  Grab grab;
  const std::string path = Dir().File("second.bmp");
  grab.Picture.SaveToFile(path);
  for (auto _ : state) grab.Picture.SaveToFile(path);
}
BENCHMARK(BM_SecondSaveOfAGrab)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

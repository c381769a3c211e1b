// Pixel formats and pixel buffers, and the spare screen-sized block that buffers are taken from.
#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>

#include "vcl/core/Graphics.h"
#include "vcl/core/Pixels.h"
#include "vcl/core/SysUtils.h"

namespace vcl {

// ---------------------------------------------------------------------------------------------
// Pixel formats

PixelFormat PixelFormat::Masked(int bitsPerPixel, int depth, std::uint32_t red, std::uint32_t green,
                                std::uint32_t blue) {
  PixelFormat f;
  f.BitsPerPixel = bitsPerPixel;
  f.Depth = depth;
  f.RedMask = red, f.GreenMask = green, f.BlueMask = blue;
  return f;
}

PixelFormat PixelFormat::Rgb32() {
  return PixelFormat{};
}

PixelFormat PixelFormat::Rgb24() {
  PixelFormat f;
  f.BitsPerPixel = 24;
  return f;
}

PixelFormat PixelFormat::Rgb565() {
  return Masked(16, 16, 0xF800, 0x07E0, 0x001F);
}

PixelFormat PixelFormat::Rgb555() {
  return Masked(16, 15, 0x7C00, 0x03E0, 0x001F);
}

PixelFormat PixelFormat::Rgb30() {
  return Masked(32, 30, 0x3FF00000, 0x000FFC00, 0x000003FF);
}

PixelFormat PixelFormat::Indexed(int bitsPerPixel, std::vector<std::uint32_t> palette) {
  PixelFormat f;
  f.BitsPerPixel = bitsPerPixel;
  f.Depth = bitsPerPixel;
  f.RedMask = f.GreenMask = f.BlueMask = 0;
  f.Palette = std::move(palette);
  return f;
}

PixelFormat PixelFormat::Mono() {
  return Indexed(1, {0x000000, 0xFFFFFF});
}
// ---------------------------------------------------------------------------------------------
// Pixel buffers

std::size_t PixelBuffer::SizeFor(int width, int height, const PixelFormat& format) {
  if (width < 0 || height < 0) throw EOutOfResources(SOutOfResources);
  const std::uint64_t stride = static_cast<std::uint64_t>(format.StrideFor(width));  // >= 0 here
  const std::uint64_t size = stride * static_cast<std::uint64_t>(height);
  if (stride > static_cast<std::uint64_t>(std::numeric_limits<int>::max()) ||
      (height != 0 && size / static_cast<std::uint64_t>(height) != stride) ||
      size > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()))
    throw EOutOfResources(SOutOfResources);
  return static_cast<std::size_t>(size);
}

PixelBuffer::PixelBuffer(int width, int height, int stride, PixelFormat format, std::uint8_t* data,
                         Release release)
    : width_(width),
      height_(height),
      stride_(stride),
      format_(std::move(format)),
      data_(data),
      release_(std::move(release)) {}

PixelBuffer::~PixelBuffer() {
  if (release_) release_(data_);
}

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

// A block of whole huge pages, mapped by itself so that it goes back to the system when unmapped.
std::uint8_t* MapHugeBlock(std::size_t rounded) {
  // Room to align the start to a huge page; the ends beyond it are unmapped at once.
  const std::size_t mapped = rounded + kHugePage;
  void* raw = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw EOutOfResources(std::strerror(errno));
  auto* base = static_cast<std::uint8_t*>(raw);
  auto* data = reinterpret_cast<std::uint8_t*>(
      (reinterpret_cast<std::uintptr_t>(base) + kHugePage - 1) & ~(kHugePage - 1));
  if (data > base) munmap(base, static_cast<std::size_t>(data - base));
  if (data + rounded < base + mapped)
    munmap(data + rounded, static_cast<std::size_t>(base + mapped - (data + rounded)));
  madvise(data, rounded, MADV_HUGEPAGE);
  return data;
}

// The last screen-sized block given back, kept for the next grab: fresh huge pages cost faults,
// zeroing and at times the kernel's compaction, more than the grab itself. Grabs come in bursts
// (a selection opened again, a benchmark's loop); in a program with an event loop the block goes
// back to the system once a burst is over, so that a window program that sits idle holds the
// grab it shows and not the one before it.
class SpareBlock {
 public:
  static void SetSchedule(PixelBuffer::TSchedule schedule) { schedule_.store(schedule); }
  static SpareBlock& Instance() {
    static SpareBlock* spare = new SpareBlock;  // never destroyed: buffers may outlive statics
    return *spare;
  }
  std::uint8_t* Take(std::size_t size) {
    std::lock_guard lock(mutex_);
    if (!data_ || size_ != size) return nullptr;
    return std::exchange(data_, nullptr);
  }
  void Give(std::uint8_t* data, std::size_t size) {
    std::uint8_t* old = nullptr;
    std::size_t oldSize = 0;
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(mutex_);
      old = std::exchange(data_, data);
      oldSize = std::exchange(size_, size);
      generation = ++generation_;
    }
    if (old) munmap(old, oldSize);
    if (const PixelBuffer::TSchedule schedule = schedule_.load())
      schedule(kBurst, [generation] { Instance().Expire(generation); });
  }

 private:
  static constexpr std::chrono::milliseconds kBurst{1000};
  // Frees the block given back at `generation` if it is still the spare one.
  void Expire(std::uint64_t generation) {
    std::uint8_t* old = nullptr;
    std::size_t oldSize = 0;
    {
      std::lock_guard lock(mutex_);
      if (generation != generation_) return;
      old = std::exchange(data_, nullptr);
      oldSize = std::exchange(size_, 0);
    }
    if (old) munmap(old, oldSize);
  }
  static inline std::atomic<PixelBuffer::TSchedule> schedule_{nullptr};
  std::mutex mutex_;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::uint64_t generation_ = 0;
};

}  // namespace

void PixelBuffer::SetSpareBlockSchedule(TSchedule schedule) {
  SpareBlock::SetSchedule(schedule);
}

std::shared_ptr<PixelBuffer> PixelBuffer::Allocate(int width, int height,
                                                   const PixelFormat& format) {
  const std::size_t size = SizeFor(width, height, format);
  // A screen-sized picture in huge pages: a full-height column (the tracker's crosshair) then
  // touches a few pages instead of one per row, and page walks are dear under virtualisation.
  if (size >= 2 * kHugePage) {
    const std::size_t rounded = (size + kHugePage - 1) / kHugePage * kHugePage;
    std::uint8_t* data = SpareBlock::Instance().Take(rounded);
    if (!data) data = MapHugeBlock(rounded);
    try {
      // SizeFor has checked that the stride fits an int.
      return std::make_shared<PixelBuffer>(
          width, height, static_cast<int>(format.StrideFor(width)), format, data,
          [rounded](std::uint8_t* p) { SpareBlock::Instance().Give(p, rounded); });
    } catch (...) {
      munmap(data, rounded);
      throw;
    }
  }
  errno = 0;
  std::uint8_t* data = static_cast<std::uint8_t*>(std::malloc(size ? size : 1));
  if (!data) {
    const int error = errno;
    throw EOutOfResources(error ? std::strerror(error) : SOutOfResources);
  }
  try {
    return std::make_shared<PixelBuffer>(width, height, static_cast<int>(format.StrideFor(width)),
                                         format, data, [](std::uint8_t* p) { std::free(p); });
  } catch (...) {
    std::free(data);
    throw;
  }
}

std::shared_ptr<PixelBuffer> PixelBuffer::Clone() const {
  auto copy = Allocate(width_, height_, format_);
  const std::size_t bytes = static_cast<std::size_t>(std::min(stride_, copy->Stride()));
  for (int y = 0; y < height_; ++y) std::memcpy(copy->Row(y), Row(y), bytes);
  return copy;
}

void TArrivingRows::Arrive(int rows) {
  {
    std::lock_guard lock(mutex_);
    arrived_ = rows;
  }
  changed_.notify_all();
}

void TArrivingRows::Fail() {
  {
    std::lock_guard lock(mutex_);
    failed_ = true;
  }
  changed_.notify_all();
}

bool TArrivingRows::WaitFor(int rows) const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return arrived_ >= rows || failed_; });
  return arrived_ >= rows;
}

std::uint32_t PixelBuffer::Pixel(int x, int y) const {
  return pixels::Load(Row(y), x, format_.BitsPerPixel);
}

void PixelBuffer::SetPixel(int x, int y, std::uint32_t value) {
  pixels::Store(Row(y), x, format_.BitsPerPixel, value);
}
}  // namespace vcl

#pragma once
// What the overlay benchmarks move over: a 4K frozen picture of random colours at 32 bits, and a
// pointer that walks to and fro over it, a few pixels a move, as a hand moves it.
#include <cstdint>
#include <memory>
#include <random>

#include "vcl/core/RegionMarking.h"

namespace quorvane::bench {

constexpr int kWidth = 3840, kHeight = 2160;

inline std::shared_ptr<vcl::PixelBuffer> Picture() {
  auto picture = vcl::PixelBuffer::Allocate(
      kWidth, kHeight, vcl::PixelFormat::Masked(32, 24, 0xFF0000, 0xFF00, 0xFF));
  std::mt19937 random(1);
  for (int y = 0; y < kHeight; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(picture->Row(y));
    for (int x = 0; x < kWidth; ++x) row[x] = random() & 0xFFFFFF;
  }
  return picture;
}

class Walk {
 public:
  vcl::TMarkScene Next() {
    x_ += dx_;
    if (x_ <= 0 || x_ >= kWidth - 1) dx_ = -dx_;
    y_ = (y_ + 3) % kHeight;
    marking_.Feed(vcl::TMarkInput::Move, {x_, y_});
    return vcl::SceneOf(marking_, kWidth, kHeight);
  }

 private:
  vcl::TRegionMarking marking_{kWidth, kHeight};
  int x_ = 100, y_ = 100, dx_ = 5;
};

}  // namespace quorvane::bench

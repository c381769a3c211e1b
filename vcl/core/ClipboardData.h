#pragma once
// What a grab offers on a clipboard: the same picture in the formats that other programs paste.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vcl/core/Graphics.h"

namespace vcl {

inline constexpr const char* kMimePng = "image/png";
inline constexpr const char* kMimeBmp = "image/bmp";

// Bytes that never change, shared, not copied, with whoever serves them: the encoder's own, or a
// block that another owner keeps for as long as they are served (View).
class TSharedBytes {
 public:
  TSharedBytes() = default;
  explicit TSharedBytes(std::vector<std::uint8_t> bytes);
  // `size` bytes at `data`, which the caller keeps as long as any copy of these is used.
  static TSharedBytes View(const void* data, std::size_t size);
  // `head`, then `size` bytes at `body`, which `keeper` keeps for as long as any copy of these
  // lives: a file's headers before a block that is not copied to follow them.
  static TSharedBytes Joined(std::vector<std::uint8_t> head, const void* body, std::size_t size,
                             std::shared_ptr<const void> keeper);

  // The bytes in one piece; null for joined ones, which PieceAt and WriteTo give.
  const std::uint8_t* Data() const { return head_ ? nullptr : data_; }
  std::size_t Size() const { return (head_ ? head_->size() : 0) + size_; }
  bool Empty() const { return Size() == 0; }
  // The bytes in one piece from `at` on (at < Size()): where they are and how many follow there.
  std::pair<const std::uint8_t*, std::size_t> PieceAt(std::size_t at) const {
    const std::size_t headSize = head_ ? head_->size() : 0;
    if (at < headSize) return {head_->data() + at, headSize - at};
    return {data_ + (at - headSize), size_ - (at - headSize)};
  }
  // Hands the bytes to `write` in order, in one piece or two; false as soon as it is.
  template <typename Write>
  bool WriteTo(const Write& write) const {
    if (head_ && !head_->empty() && !write(head_->data(), head_->size())) return false;
    return size_ == 0 || write(data_, size_);
  }

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> owned_;
  std::shared_ptr<const std::vector<std::uint8_t>> head_;
  std::shared_ptr<const void> keeper_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

struct TClipboardFormat {
  std::string MimeType;
  TSharedBytes Bytes;
};

// The PNG file of `pixels` (Png.h) and the BMP file that the save command writes (Bmp.h), in that
// order: a reader that takes the first image type it knows gets the smaller one. Throws
// EInvalidOperation for an empty picture.
std::vector<TClipboardFormat> ClipboardFormatsFor(const PixelBuffer& pixels);
// The same for pixels needed no more afterwards: the BMP's rows are converted where they lie
// (MakeDibInPlace) and served from there behind the file's headers (joined bytes: see
// TSharedBytes::WriteTo), which spares two frame-sized buffers.
std::vector<TClipboardFormat> ClipboardFormatsFor(std::shared_ptr<PixelBuffer> pixels);

}  // namespace vcl

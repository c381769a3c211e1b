#pragma once
// What a grab offers on a clipboard: the same picture in the formats that other programs paste.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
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

  const std::uint8_t* Data() const { return data_; }
  std::size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> owned_;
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
// (MakeDibInPlace), which spares a frame-sized buffer.
std::vector<TClipboardFormat> ClipboardFormatsFor(std::shared_ptr<PixelBuffer> pixels);

}  // namespace vcl

/*
 * Encodes one picture twice, as PNG and then as BMP, and wraps each result in shared bytes that
 * can be handed around without copying.
 */
#include "vcl/core/ClipboardData.h"

#include "vcl/core/Bmp.h"
#include "vcl/core/Png.h"
#include "vcl/core/SysUtils.h"

namespace vcl {

// Relies on owned_ being declared before data_ and size_, which are read from it.
TSharedBytes::TSharedBytes(std::vector<std::uint8_t> bytes)
    : owned_(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes))),
      data_(owned_->data()),
      size_(owned_->size()) {}

TSharedBytes TSharedBytes::View(const void* data, std::size_t size) {
  TSharedBytes view;
  view.data_ = static_cast<const std::uint8_t*>(data);
  view.size_ = size;
  return view;
}

std::vector<TClipboardFormat> ClipboardFormatsFor(const PixelBuffer& pixels) {
  std::vector<TClipboardFormat> formats{{kMimePng, TSharedBytes(EncodePng(pixels))}};
  formats.push_back({kMimeBmp, TSharedBytes(BmpFileBytes(*MakeDib(pixels)))});
  return formats;
}

std::vector<TClipboardFormat> ClipboardFormatsFor(std::shared_ptr<PixelBuffer> pixels) {
  if (!pixels) throw EInvalidOperation("There is no picture to copy");
  // The PNG must be encoded first, since the next step overwrites these pixels.
  std::vector<TClipboardFormat> formats{{kMimePng, TSharedBytes(EncodePng(*pixels))}};
  formats.push_back({kMimeBmp, TSharedBytes(BmpFileBytes(*MakeDibInPlace(std::move(pixels))))});
  return formats;
}

}  // namespace vcl

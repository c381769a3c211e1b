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

TSharedBytes TSharedBytes::Joined(std::vector<std::uint8_t> head, const void* body,
                                  std::size_t size, std::shared_ptr<const void> keeper) {
  TSharedBytes joined;
  joined.head_ = std::make_shared<const std::vector<std::uint8_t>>(std::move(head));
  joined.keeper_ = std::move(keeper);
  joined.data_ = static_cast<const std::uint8_t*>(body);
  joined.size_ = size;
  return joined;
}

std::vector<TClipboardFormat> ClipboardFormatsFor(const PixelBuffer& pixels) {
  std::vector<TClipboardFormat> formats{{kMimePng, TSharedBytes(EncodePng(pixels))}};
  formats.push_back({kMimeBmp, TSharedBytes(BmpFileBytes(*MakeDib(pixels)))});
  return formats;
}

std::vector<TClipboardFormat> ClipboardFormatsFor(std::shared_ptr<PixelBuffer> pixels) {
  if (!pixels) throw EInvalidOperation("There is no picture to copy");
  std::vector<TClipboardFormat> formats{{kMimePng, TSharedBytes(EncodePng(*pixels))}};
  const std::shared_ptr<const TDib> dib = MakeDibInPlace(std::move(pixels));
  TBmpFileParts parts = BmpFileParts(*dib);
  formats.push_back(
      {kMimeBmp, TSharedBytes::Joined(std::move(parts.Head), dib->Bits->Data(),
                                      static_cast<std::size_t>(parts.PixelBytes), dib)});
  return formats;
}

}  // namespace vcl

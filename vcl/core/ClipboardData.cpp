#include "vcl/core/ClipboardData.h"

#include <QBuffer>

#include "vcl/core/Bmp.h"
#include "vcl/core/Png.h"
#include "vcl/core/SysUtils.h"

namespace vcl {
namespace {

TClipboardFormat PngOf(const PixelBuffer& pixels) {
  const std::vector<std::uint8_t> png = EncodePng(pixels);
  return {kMimePng, QByteArray(reinterpret_cast<const char*>(png.data()),
                               static_cast<qsizetype>(png.size()))};
}

TClipboardFormat BmpOf(const TDib& dib) {
  QByteArray bmp;
  // Grown write by write, the array would copy a frame's bytes several times over.
  bmp.reserve(static_cast<qsizetype>(BmpLayout::For(dib.Width, dib.Height, dib.BitCount).FileSize));
  QBuffer device(&bmp);
  if (!device.open(QIODevice::WriteOnly)) throw EOutOfResources("Out of memory");
  WriteBmp(device, dib);
  return {kMimeBmp, std::move(bmp)};
}

}  // namespace

std::vector<TClipboardFormat> ClipboardFormatsFor(const PixelBuffer& pixels) {
  std::vector<TClipboardFormat> formats{PngOf(pixels)};
  formats.push_back(BmpOf(*MakeDib(pixels)));
  return formats;
}

std::vector<TClipboardFormat> ClipboardFormatsFor(std::shared_ptr<PixelBuffer> pixels) {
  if (!pixels) throw EInvalidOperation("There is no picture to copy");
  std::vector<TClipboardFormat> formats{PngOf(*pixels)};
  formats.push_back(BmpOf(*MakeDibInPlace(std::move(pixels))));
  return formats;
}

}  // namespace vcl

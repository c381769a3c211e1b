/*
 * Encodes one picture twice in memory, as PNG bytes and as a BMP written through a QBuffer into a
 * byte array, and returns both with their MIME types.
 */
#include "vcl/ClipboardData.h"

#include <QBuffer>
#include <QByteArray>

#include "vcl/Bmp.h"
#include "vcl/Png.h"

namespace vcl {

std::vector<TClipboardFormat> ClipboardFormatsFor(const PixelBuffer& pixels) {
  std::vector<TClipboardFormat> formats;
  formats.push_back({kMimePng, EncodePng(pixels)});
  QByteArray bmp;
  QBuffer device(&bmp);
  device.open(QIODevice::WriteOnly);
  WriteBmp(device, *MakeDib(pixels));
  formats.push_back({kMimeBmp, std::vector<std::uint8_t>(bmp.begin(), bmp.end())});
  return formats;
}

}  // namespace vcl

#pragma once
// What a grab offers on a clipboard: the same picture in the formats that other programs paste.
#include <QByteArray>
#include <memory>
#include <string>
#include <vector>

#include "vcl/core/Graphics.h"

namespace vcl {

inline constexpr const char* kMimePng = "image/png";
inline constexpr const char* kMimeBmp = "image/bmp";

struct TClipboardFormat {
  std::string MimeType;
  QByteArray Bytes;  // shared, not copied, with whoever serves them
};

// The PNG file of `pixels` (Png.h) and the BMP file that the save command writes (Bmp.h), in that
// order: a reader that takes the first image type it knows gets the smaller one. Throws
// EInvalidOperation for an empty picture.
std::vector<TClipboardFormat> ClipboardFormatsFor(const PixelBuffer& pixels);
// The same for pixels needed no more afterwards: the BMP's rows are converted where they lie
// (MakeDibInPlace), which spares a frame-sized buffer.
std::vector<TClipboardFormat> ClipboardFormatsFor(std::shared_ptr<PixelBuffer> pixels);

}  // namespace vcl

#pragma once
// What a grab offers on a clipboard: the same picture in the formats that other programs paste.
#include <cstdint>
#include <string>
#include <vector>

#include "vcl/Graphics.h"

namespace vcl {

inline constexpr const char* kMimePng = "image/png";
inline constexpr const char* kMimeBmp = "image/bmp";

struct TClipboardFormat {
  std::string MimeType;
  std::vector<std::uint8_t> Bytes;
};

// The PNG file of `pixels` (Png.h) and the BMP file that the save command writes (Bmp.h), in that
// order: a reader that takes the first image type it knows gets the smaller one. Throws
// EInvalidOperation for an empty picture.
std::vector<TClipboardFormat> ClipboardFormatsFor(const PixelBuffer& pixels);

}  // namespace vcl

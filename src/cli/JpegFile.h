#pragma once
// JPEG files of a grab's pixels, by libjpeg (libjpeg-turbo's libjpeg.so.62), which is opened at
// the first JPEG rather than linked: a command that writes BMP or PNG, or only answers --version,
// loads none of it.
//
// What the file holds: baseline JPEG (JFIF), 8-bit YCbCr from each pixel's 8-bit RGB (Pixels.h's
// RgbRow: every depth a screen can have, palettes too), chroma at full resolution (4:4:4). A
// screenshot is mostly text and the edges of flat areas, where halving the chroma (4:2:0) smears
// coloured text and thin coloured lines into their background; the file is about a fifth larger,
// and still a fraction of the PNG of a photo-like screen, the one kind that JPEG is chosen for.
#include <cstdint>
#include <vector>

#include "vcl/core/Graphics.h"

namespace quorvane {

inline constexpr int kDefaultJpegQuality = 90;
// The library by its soname: the ABI of the jpeglib.h the program was built against.
inline constexpr const char* kJpegLibrary = "libjpeg.so.62";

// Opens libjpeg, once per process, or throws an Exception that names what is missing
// ("JPEG needs libjpeg.so.62, which cannot be loaded (...).").
void LoadJpegLibrary();

// The whole JPEG file of `pixels` at `quality` (1 to 100, libjpeg's scale). Throws what
// LoadJpegLibrary throws, and an Exception with libjpeg's own words when it refuses the picture
// (one wider or higher than 65,500 pixels).
std::vector<std::uint8_t> EncodeJpeg(const vcl::PixelBuffer& pixels, int quality);

}  // namespace quorvane

#pragma once
// The device-independent form of a bitmap and the BMP file written from it.
#include <memory>
#include <string>

#include "vcl/Graphics.h"

namespace vcl {

// Converts pixels at their own depth into the device-independent form (bottom-up rows, BMP row
// length, B-G-R(-0), 5-5-5 at 16 bits, indexes with a colour table at 8 bits or fewer).
// Throws EOutOfResources when memory cannot be had.
std::shared_ptr<TDib> MakeDib(const PixelBuffer& pixels);

// Writes `dib` as a BMP file at `path`, atomically: an existing file is replaced only when every
// byte has been written. Throws EFCreateError or EWriteError.
void SaveBmpFile(const std::string& path, const TDib& dib);

}  // namespace vcl

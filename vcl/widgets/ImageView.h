#pragma once
// Pixels as Qt paints them.
#include <QImage>

#include "vcl/core/Graphics.h"

namespace vcl {

// An image over the buffer's own memory where Qt knows the layout (x8r8g8b8, x2r10g10b10,
// 5-6-5, 5-5-5, r8g8b8 in three bytes, 8-bit indexes and 1-bit pixels with their colour table),
// so showing a full-screen grab copies nothing; the buffer must outlive the image. Any other
// layout (4-bit pixels, unusual masks) is converted into a new RGB32 image.
QImage WrapForDisplay(const PixelBuffer& pixels);

}  // namespace vcl

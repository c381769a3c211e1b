/*
 * Turns a pixel buffer into an image Qt can paint. WrapForDisplay asks QtFormatFor for a Qt format
 * with the same bits in the same places; if there is one, the image points into the buffer, and
 * ColourTable supplies the colours of indexed pixels. If there is none, each pixel goes through a
 * converter into a newly allocated image.
 */
#include "vcl/widgets/ImageView.h"

#include <QList>

#include "vcl/core/Pixels.h"

namespace vcl {

namespace {

// The Qt format that stores this layout byte for byte, or Invalid.
QImage::Format QtFormatFor(const PixelFormat& f) {
  if (f.IsPalette()) {
    if (f.BitsPerPixel == 8) return QImage::Format_Indexed8;
    if (f.BitsPerPixel == 1) return QImage::Format_Mono;
    return QImage::Format_Invalid;
  }
  switch (f.BitsPerPixel) {
    case 32:
      if (f.HasMasks(0xFF0000, 0x00FF00, 0x0000FF)) return QImage::Format_RGB32;
      // Masks describe the pixel value, this format the byte order: red in the low byte comes
      // first in little-endian memory.
      if (f.HasMasks(0x0000FF, 0x00FF00, 0xFF0000)) return QImage::Format_RGBX8888;
      if (f.HasMasks(0x3FF00000, 0x000FFC00, 0x000003FF)) return QImage::Format_RGB30;
      if (f.HasMasks(0x000003FF, 0x000FFC00, 0x3FF00000)) return QImage::Format_BGR30;
      break;
    case 24:
      if (f.HasMasks(0xFF0000, 0x00FF00, 0x0000FF)) return QImage::Format_BGR888;
      if (f.HasMasks(0x0000FF, 0x00FF00, 0xFF0000)) return QImage::Format_RGB888;
      break;
    case 16:
      if (f.HasMasks(0xF800, 0x07E0, 0x001F)) return QImage::Format_RGB16;
      if (f.HasMasks(0x7C00, 0x03E0, 0x001F)) return QImage::Format_RGB555;
      break;
    default:
      break;
  }
  return QImage::Format_Invalid;
}

QList<QRgb> ColourTable(const PixelFormat& f) {
  const qsizetype entries = qsizetype{1} << f.BitsPerPixel;
  // 256 entries for 8-bit pixels, 2 for 1-bit; slots beyond a shorter palette stay opaque black.
  QList<QRgb> table(entries, qRgb(0, 0, 0));
  for (qsizetype i = 0; i < entries && i < static_cast<qsizetype>(f.Palette.size()); ++i)
    table[i] = 0xFF000000u | (f.Palette[static_cast<std::size_t>(i)] & 0xFFFFFF);
  return table;
}

}  // namespace

QImage WrapForDisplay(const PixelBuffer& pixels) {
  const PixelFormat& f = pixels.Format();
  const QImage::Format format = QtFormatFor(f);
  if (format != QImage::Format_Invalid) {
    // The const constructor: Qt reads the memory in place and copies only if the image is written.
    QImage image(pixels.Data(), pixels.Width(), pixels.Height(), pixels.Stride(), format);
    if (f.IsPalette()) image.setColorTable(ColourTable(f));
    return image;
  }
  QImage image(pixels.Width(), pixels.Height(), QImage::Format_RGB32);
  // Null if the allocation failed or a side is zero; there are no rows to write then.
  if (image.isNull()) return image;
  const PixelFormat rgb32 = PixelFormat::Rgb32();
  pixels::Converter convert(f, rgb32);
  for (int y = 0; y < pixels.Height(); ++y) {
    // Source and target rows are looked up separately because their strides can differ.
    const std::uint8_t* from = pixels.Row(y);
    auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < pixels.Width(); ++x)
      row[x] = 0xFF000000u | convert(pixels::Load(from, x, f.BitsPerPixel));
  }
  return image;
}

}  // namespace vcl

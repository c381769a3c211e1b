#pragma once
// A JPEG picture: holds the stored file's bytes and decodes them once, at the first display, at
// full size into 24 bits per pixel (block smoothing on, floating-point inverse DCT). A decoding
// error raises EJPEG "JPEG error #N" with libjpeg's message code.
#include <memory>
#include <string>

#include "vcl/core/Graphics.h"

namespace vcl {

class TJPEGImage : public TGraphic {
 public:
  TJPEGImage() = default;
  // Reads the size from the file's header; a header that does not decode raises EJPEG.
  void LoadFromBytes(std::string bytes);
  int Width() const override { return width_; }
  int Height() const override { return height_; }
  bool Empty() const override { return bytes_.empty(); }

  // The decoded pixels: three bytes per pixel in the order red, green, blue. Decodes at the first
  // call; raises EJPEG when the data do not decode.
  const PixelBuffer& Pixels() const;
  // How often the data were decoded (0 or 1).
  int DecodeCount() const { return decodes_; }

 private:
  std::string bytes_;
  int width_ = 0, height_ = 0;
  mutable std::shared_ptr<PixelBuffer> pixels_;
  mutable int decodes_ = 0;
};

}  // namespace vcl

#include "vcl/widgets/Jpeg.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>

extern "C" {
#include <jerror.h>
#include <jpeglib.h>
}

#include "vcl/core/SysUtils.h"

namespace vcl {
namespace {

struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

extern "C" void ErrorExit(j_common_ptr info) {
  std::longjmp(reinterpret_cast<ErrorManager*>(info->err)->jump, 1);
}
// Warnings (a file cut short, for example) decode what they can, silently.
extern "C" void OutputMessage(j_common_ptr) {}

// Every libjpeg call, and the one setjmp: nothing with a destructor lives across the jump. Reads
// the header into width and height; with `out`, also decodes the whole picture into it (red,
// green, blue bytes, `stride` bytes a row), which must be width x height. Returns 0, or libjpeg's
// message code of the error.
int RunDecoder(const unsigned char* data, unsigned long size, int* width, int* height,
               unsigned char* out, long stride) {
  jpeg_decompress_struct info;
  ErrorManager errors;
  std::memset(&info, 0, sizeof info);
  info.err = jpeg_std_error(&errors.pub);
  errors.pub.error_exit = ErrorExit;
  errors.pub.output_message = OutputMessage;
  if (setjmp(errors.jump)) {
    int code = errors.pub.msg_code;
    jpeg_destroy_decompress(&info);
    return code == 0 ? JERR_UNKNOWN_MARKER : code;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, const_cast<unsigned char*>(data), size);
  jpeg_read_header(&info, TRUE);
  if (out && (static_cast<int>(info.image_width) != *width ||
              static_cast<int>(info.image_height) != *height))
    ERREXIT(&info, JERR_IMAGE_TOO_BIG);
  *width = static_cast<int>(info.image_width);
  *height = static_cast<int>(info.image_height);
  if (out) {
    info.out_color_space = JCS_RGB;
    info.scale_num = 1;
    info.scale_denom = 1;
    info.do_block_smoothing = TRUE;
    info.dct_method = JDCT_FLOAT;
    jpeg_start_decompress(&info);
    while (info.output_scanline < info.output_height) {
      JSAMPROW row = out + static_cast<long>(info.output_scanline) * stride;
      jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
  }
  jpeg_destroy_decompress(&info);
  return 0;
}

void Check(int code) {
  if (code == 0) return;
  char text[64];
  std::snprintf(text, sizeof text, SJPEGError, code);
  throw EJPEG(text);
}

PixelFormat DecodedFormat() {
  PixelFormat f;
  f.BitsPerPixel = 24;
  f.Depth = 24;
  // Little-endian pixel values of the bytes red, green, blue.
  f.RedMask = 0x0000FF;
  f.GreenMask = 0x00FF00;
  f.BlueMask = 0xFF0000;
  return f;
}

}  // namespace

void TJPEGImage::LoadFromBytes(std::string bytes) {
  bytes_ = std::move(bytes);
  pixels_.reset();
  decodes_ = 0;
  int w = 0, h = 0;
  Check(RunDecoder(reinterpret_cast<const unsigned char*>(bytes_.data()), bytes_.size(), &w, &h,
                   nullptr, 0));
  width_ = w;
  height_ = h;
}

const PixelBuffer& TJPEGImage::Pixels() const {
  if (!pixels_) {
    if (bytes_.empty()) throw EJPEG("JPEG image is empty");
    auto pixels = PixelBuffer::Allocate(width_, height_, DecodedFormat());
    int w = width_, h = height_;
    ++decodes_;
    Check(RunDecoder(reinterpret_cast<const unsigned char*>(bytes_.data()), bytes_.size(), &w, &h,
                     pixels->Data(), pixels->Stride()));
    pixels_ = std::move(pixels);
  }
  return *pixels_;
}

}  // namespace vcl

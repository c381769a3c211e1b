#include "src/cli/JpegFile.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <string>

// After <cstdio>: jpeglib.h uses FILE and size_t without including their headers.
#include <jpeglib.h>

#include "vcl/core/Pixels.h"
#include "vcl/core/SysUtils.h"
#include "vcl/platform/support/SharedLibrary.h"

namespace quorvane {
namespace {

// F(function): the calls the encoder makes, each through the pointer the loader fills.
#define QUORVANE_JPEG_FUNCTIONS(F) \
  F(jpeg_std_error)                \
  F(jpeg_CreateCompress)           \
  F(jpeg_mem_dest)                 \
  F(jpeg_set_defaults)             \
  F(jpeg_set_quality)              \
  F(jpeg_start_compress)           \
  F(jpeg_write_scanlines)          \
  F(jpeg_finish_compress)          \
  F(jpeg_destroy_compress)

struct TJpegLib {
#define QUORVANE_JPEG_POINTER(name) decltype(&::name) name;
  QUORVANE_JPEG_FUNCTIONS(QUORVANE_JPEG_POINTER)
#undef QUORVANE_JPEG_POINTER
};

const TJpegLib& JpegLib() {
  static const TJpegLib loaded = [] {
    TJpegLib lib;
    const vcl::platform::support::TLibraryFunction functions[] = {
#define QUORVANE_JPEG_ENTRY(name) {kJpegLibrary, #name, &lib.name},
        QUORVANE_JPEG_FUNCTIONS(QUORVANE_JPEG_ENTRY)
#undef QUORVANE_JPEG_ENTRY
    };
    vcl::platform::support::LoadLibraryFunctions("JPEG", functions);
    return lib;
  }();
  return loaded;
}

// libjpeg reports a fatal error by calling error_exit, which must not return: it jumps back to
// the one function below that set the jump, with the message kept for the exception.
struct TErrors {
  jpeg_error_mgr Manager;  // first: libjpeg hands back a pointer to it
  std::jmp_buf Jump;
  char Message[JMSG_LENGTH_MAX];
};

extern "C" void JumpOut(j_common_ptr info) {
  TErrors* errors = reinterpret_cast<TErrors*>(info->err);
  errors->Manager.format_message(info, errors->Message);
  std::longjmp(errors->Jump, 1);
}

// Warnings (a corrupt stream, which an encoder does not meet) are not printed on stderr.
extern "C" void Quiet(j_common_ptr) {}

// What the compression works on: plain C data only, since the jump passes over every frame
// between libjpeg's error and Compress, and no destructor may be skipped there.
struct TCompression {
  jpeg_compress_struct Info;
  TErrors Errors;
  unsigned char* Out = nullptr;  // malloc'ed by libjpeg's memory destination; ours to free
  unsigned long Size = 0;
  const vcl::PixelBuffer* Pixels = nullptr;
  const vcl::pixels::RgbRow* Convert = nullptr;
  std::uint8_t* Row = nullptr;  // 3 × width bytes
  int Quality = kDefaultJpegQuality;
};

// False, with the message in c.Errors, when libjpeg gave up; either way nothing is left to
// destroy but c.Out.
bool Compress(const TJpegLib& lib, TCompression& c) {
  c.Info.err = lib.jpeg_std_error(&c.Errors.Manager);
  c.Errors.Manager.error_exit = JumpOut;
  c.Errors.Manager.output_message = Quiet;
  if (setjmp(c.Errors.Jump)) {
    lib.jpeg_destroy_compress(&c.Info);  // a zeroed struct too: libjpeg then has nothing to free
    return false;
  }
  lib.jpeg_CreateCompress(&c.Info, JPEG_LIB_VERSION, sizeof c.Info);
  lib.jpeg_mem_dest(&c.Info, &c.Out, &c.Size);
  c.Info.image_width = static_cast<JDIMENSION>(c.Pixels->Width());
  c.Info.image_height = static_cast<JDIMENSION>(c.Pixels->Height());
  c.Info.input_components = 3;
  c.Info.in_color_space = JCS_RGB;
  lib.jpeg_set_defaults(&c.Info);
  lib.jpeg_set_quality(&c.Info, c.Quality, TRUE);
  for (int i = 0; i < c.Info.num_components; ++i)
    c.Info.comp_info[i].h_samp_factor = c.Info.comp_info[i].v_samp_factor = 1;
  lib.jpeg_start_compress(&c.Info, TRUE);
  JSAMPROW rows[1] = {c.Row};
  for (int y = 0; y < c.Pixels->Height(); ++y) {
    (*c.Convert)(c.Pixels->Row(y), c.Row);
    lib.jpeg_write_scanlines(&c.Info, rows, 1);
  }
  lib.jpeg_finish_compress(&c.Info);
  lib.jpeg_destroy_compress(&c.Info);
  return true;
}

}  // namespace

void LoadJpegLibrary() {
  JpegLib();
}

std::vector<std::uint8_t> EncodeJpeg(const vcl::PixelBuffer& pixels, int quality) {
  const TJpegLib& lib = JpegLib();
  const vcl::pixels::RgbRow convert(pixels.Format(), pixels.Width());
  std::vector<std::uint8_t> row(3 * static_cast<std::size_t>(pixels.Width()));
  TCompression c{};  // zeroed, so that an error before libjpeg has set it up destroys nothing
  c.Pixels = &pixels;
  c.Convert = &convert;
  c.Row = row.data();
  c.Quality = quality;
  const bool done = Compress(lib, c);
  // libjpeg's malloc, not a C++ object: freed on every way out, the copy's failure too.
  std::vector<std::uint8_t> bytes;
  if (done) {
    try {
      bytes.assign(c.Out, c.Out + c.Size);
    } catch (...) {
      std::free(c.Out);
      throw;
    }
  }
  std::free(c.Out);
  if (!done) throw vcl::Exception(std::string("Cannot write JPEG: ") + c.Errors.Message);
  return bytes;
}

}  // namespace quorvane

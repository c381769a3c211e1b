// The PNG encoder on the desktop-like picture (bench/desktop_picture.py) at 1920 x 1080 and
// 3840 x 2160, x8r8g8b8 as most screens hand it over, each variant with its file size:
//   EncodeContent       each kind of screen (bench/screen_contents.py), the defaults against Sub
//                       on every row as RGB
//   EncodePng           libdeflate level x filter x threads (0: one per processor); CPU time
//                       is the whole process's, all threads together
//   libpng, libspng     the libraries' own encoders, one thread, their default level (6) and
//                       filter choice: what the peers (scrot, maim, import) build on
//   deflate only        the same filtered rows (taken from our own file) through zlib's
//                       compress2 and through libdeflate, one thread: which compressor to use
// The pictures are made once and kept under $QUORVANE_BENCH_DIR, else $TMPDIR, else /tmp.
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <png.h>
#include <spng.h>
#include <zlib.h>

#include <QImage>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vcl/core/Png.h"

namespace {

std::string PictureDir() {
  const char* env = std::getenv("QUORVANE_BENCH_DIR");
  if (!env) env = std::getenv("TMPDIR");
  const std::string dir = std::string(env ? env : "/tmp") + "/quorvane-bench-pictures";
  std::filesystem::create_directories(dir);
  return dir;
}

struct Picture {
  std::shared_ptr<vcl::PixelBuffer> Pixels;  // x8r8g8b8
  std::vector<std::uint8_t> Rgb;             // the same, 8-bit RGB rows, for libspng
  std::vector<std::uint8_t> Filtered;        // our adaptive filter's rows, for deflate alone
};

std::vector<std::uint8_t> Inflated(const std::vector<std::uint8_t>& png) {
  // The IDAT chunks' data, joined, inflated.
  std::vector<std::uint8_t> stream;
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::uint32_t n = png[at] << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3];
    if (std::memcmp(&png[at + 4], "IDAT", 4) == 0)
      stream.insert(stream.end(), png.begin() + at + 8, png.begin() + at + 8 + n);
    at += 12 + n;
  }
  std::vector<std::uint8_t> out(64u << 20);
  uLongf size = out.size();
  if (uncompress(out.data(), &size, stream.data(), stream.size()) != Z_OK) std::abort();
  out.resize(size);
  return out;
}

// The kinds of screen of bench/screen_contents.py.
const char* const kKinds[] = {"desktop", "photo",  "terminal", "vgradient", "hgradient",
                              "flat",    "editor", "icons",    "checker",   "dither"};

const Picture& ContentPicture(const std::string& kind, int width, int height) {
  static std::map<std::pair<std::string, int>, Picture> cache;
  Picture& p = cache[{kind, width}];
  if (p.Pixels) return p;
  const std::string file = PictureDir() + "/" + kind + "-" + std::to_string(width) + "x" +
                           std::to_string(height) + ".png";
  if (!std::filesystem::exists(file)) {
    const std::string command =
        "/usr/bin/python3 " QUORVANE_SOURCE_DIR "/bench/screen_contents.py " + kind + " " +
        std::to_string(width) + " " + std::to_string(height) + " " + file;
    if (std::system(command.c_str()) != 0) std::abort();
  }
  const QImage image = QImage(QString::fromStdString(file)).convertToFormat(QImage::Format_RGB32);
  if (image.width() != width || image.height() != height) std::abort();
  p.Pixels = vcl::PixelBuffer::Allocate(width, height, vcl::PixelFormat::Rgb32());
  p.Rgb.resize(std::size_t(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    std::memcpy(p.Pixels->Row(y), image.constScanLine(y), std::size_t(width) * 4);
    const std::uint8_t* s = image.constScanLine(y);
    std::uint8_t* d = p.Rgb.data() + std::size_t(y) * width * 3;
    for (int x = 0; x < width; ++x, s += 4, d += 3) d[0] = s[2], d[1] = s[1], d[2] = s[0];
  }
  p.Filtered = Inflated(vcl::EncodePng(*p.Pixels));
  return p;
}

const Picture& DesktopPicture(int width, int height) {
  return ContentPicture("desktop", width, height);
}

void Report(benchmark::State& state, std::size_t bytes, std::size_t input) {
  state.counters["file_KB"] = double(bytes) / 1024;
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(input));
}

const vcl::PngFilter kFilters[] = {vcl::PngFilter::None,  vcl::PngFilter::Sub,
                                   vcl::PngFilter::Up,    vcl::PngFilter::Average,
                                   vcl::PngFilter::Paeth, vcl::PngFilter::Adaptive};
const char* kFilterNames[] = {"none", "sub", "up", "average", "paeth", "adaptive"};

// Arguments: width, height, level, filter (index into kFilters), threads.
void BM_EncodePng(benchmark::State& state) {
  const Picture& p = DesktopPicture(int(state.range(0)), int(state.range(1)));
  const vcl::PngOptions options{int(state.range(2)), kFilters[state.range(3)], int(state.range(4))};
  std::size_t bytes = 0;
  for (auto _ : state) bytes = vcl::EncodePng(*p.Pixels, options).size();
  state.SetLabel(std::string(kFilterNames[state.range(3)]));
  Report(state, bytes, p.Rgb.size());
}

void EncoderArguments(benchmark::internal::Benchmark* b) {
  b->ArgNames({"w", "h", "level", "filter", "threads"});
  for (auto [w, h] : {std::pair{1920, 1080}, std::pair{3840, 2160}}) {
    for (int level : {1, 2, 3, 4, 6})
      for (int filter : {1, 4, 5}) b->Args({w, h, level, filter, 0});
    for (int filter : {0, 2}) b->Args({w, h, 3, filter, 0});
    b->Args({w, h, 3, 1, 1});  // one thread: what the bands buy
    b->Args({w, h, 6, 5, 1});
  }
}
// CPU: of the whole process, all bands' threads together.
BENCHMARK(BM_EncodePng)
    ->Apply(EncoderArguments)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// Each kind of screen with the writer's defaults (per row Sub or Up, few colours as indexes) and
// as it was before them (Sub on every row, always RGB). Arguments: kind (index into kKinds),
// width, height, defaults (1) or before (0).
void BM_EncodeContent(benchmark::State& state) {
  const Picture& p =
      ContentPicture(kKinds[state.range(0)], int(state.range(1)), int(state.range(2)));
  vcl::PngOptions options;
  if (state.range(3) == 0) {
    options.Filter = vcl::PngFilter::Sub;
    options.FewColoursAsPalette = false;
  }
  std::size_t bytes = 0;
  for (auto _ : state) bytes = vcl::EncodePng(*p.Pixels, options).size();
  state.SetLabel(std::string(kKinds[state.range(0)]) + (state.range(3) ? "" : ", before"));
  Report(state, bytes, p.Rgb.size());
}
BENCHMARK(BM_EncodeContent)
    ->ArgNames({"kind", "w", "h", "defaults"})
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {1920}, {1080}, {0, 1}})
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {3840}, {2160}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// libpng as the peers call it: BGRX rows, the filler dropped, default level and filters.
void BM_Libpng(benchmark::State& state) {
  const Picture& p = DesktopPicture(int(state.range(0)), int(state.range(1)));
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    out.clear();
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) std::abort();
    png_set_write_fn(
        png, &out,
        [](png_structp s, png_bytep data, png_size_t n) {
          auto* o = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(s));
          o->insert(o->end(), data, data + n);
        },
        nullptr);
    png_set_IHDR(png, info, p.Pixels->Width(), p.Pixels->Height(), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_set_bgr(png);
    png_set_filler(png, 0, PNG_FILLER_AFTER);
    for (int y = 0; y < p.Pixels->Height(); ++y) png_write_row(png, p.Pixels->Row(y));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
  }
  Report(state, out.size(), p.Rgb.size());
}
BENCHMARK(BM_Libpng)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);

// libspng from RGB rows (made beforehand: it takes no BGRX).
void BM_Libspng(benchmark::State& state) {
  const Picture& p = DesktopPicture(int(state.range(0)), int(state.range(1)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
    spng_ihdr ihdr{};
    ihdr.width = std::uint32_t(p.Pixels->Width());
    ihdr.height = std::uint32_t(p.Pixels->Height());
    ihdr.bit_depth = 8;
    ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
    spng_set_ihdr(ctx, &ihdr);
    if (spng_encode_image(ctx, p.Rgb.data(), p.Rgb.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE))
      std::abort();
    std::size_t size = 0;
    int error = 0;
    void* png = spng_get_png_buffer(ctx, &size, &error);
    bytes = size;
    std::free(png);
    spng_ctx_free(ctx);
  }
  Report(state, bytes, p.Rgb.size());
}
BENCHMARK(BM_Libspng)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);

void BM_DeflateOnlyZlib(benchmark::State& state) {
  const Picture& p = DesktopPicture(int(state.range(0)), int(state.range(1)));
  std::vector<std::uint8_t> out(compressBound(p.Filtered.size()));
  uLongf size = 0;
  for (auto _ : state) {
    size = out.size();
    compress2(out.data(), &size, p.Filtered.data(), p.Filtered.size(), int(state.range(2)));
  }
  Report(state, size, p.Rgb.size());
}

void BM_DeflateOnlyLibdeflate(benchmark::State& state) {
  const Picture& p = DesktopPicture(int(state.range(0)), int(state.range(1)));
  libdeflate_compressor* c = libdeflate_alloc_compressor(int(state.range(2)));
  std::vector<std::uint8_t> out(libdeflate_zlib_compress_bound(c, p.Filtered.size()));
  std::size_t size = 0;
  for (auto _ : state)
    size =
        libdeflate_zlib_compress(c, p.Filtered.data(), p.Filtered.size(), out.data(), out.size());
  libdeflate_free_compressor(c);
  Report(state, size, p.Rgb.size());
}

void DeflateArguments(benchmark::internal::Benchmark* b) {
  b->ArgNames({"w", "h", "level"});
  for (auto [w, h] : {std::pair{1920, 1080}, std::pair{3840, 2160}})
    for (int level : {1, 3, 6}) b->Args({w, h, level});
}
BENCHMARK(BM_DeflateOnlyZlib)->Apply(DeflateArguments)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeflateOnlyLibdeflate)->Apply(DeflateArguments)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

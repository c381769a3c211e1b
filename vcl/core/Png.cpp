#include "vcl/core/Png.h"

#include <libdeflate.h>
#include <zlib.h>

#include <QFile>
#include <QIODevice>
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <thread>

#include "vcl/core/SaveFile.h"
#include "vcl/core/SysUtils.h"

namespace vcl {
namespace {

// ---- The file's parts -------------------------------------------------------------------------

constexpr std::array<std::uint8_t, 8> kSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr std::size_t kChunkFraming = 12;  // length, type, CRC
constexpr std::size_t kIhdrSize = 13;
constexpr std::uint8_t kColourTypeRgb = 2;
constexpr std::uint8_t kColourTypeIndexed = 3;

void PutU32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// Appends chunks to the file: big-endian length, the type, the data, the CRC of type and data.
class ChunkWriter {
 public:
  explicit ChunkWriter(std::vector<std::uint8_t>& out) : out_(out) {}
  void Chunk(const char (&type)[5], const std::vector<std::uint8_t>& data) {
    const std::size_t at = out_.size();
    out_.resize(at + kChunkFraming + data.size());
    PutU32(&out_[at], static_cast<std::uint32_t>(data.size()));
    std::memcpy(&out_[at + 4], type, 4);
    if (!data.empty()) std::memcpy(&out_[at + 8], data.data(), data.size());
    PutU32(&out_[at + 8 + data.size()], Crc(&out_[at + 4], 4 + data.size()));
  }
  static std::uint32_t Crc(const std::uint8_t* p, std::size_t n, std::uint32_t crc = 0) {
    return libdeflate_crc32(crc, p, n);
  }

 private:
  std::vector<std::uint8_t>& out_;
};

struct Header {
  std::uint32_t Width = 0, Height = 0;
  std::uint8_t BitDepth = 8, ColourType = kColourTypeRgb;
  // Compression 0 (deflate), filter method 0 (the five filters), interlace 0 (none).
  std::vector<std::uint8_t> Serialize() const {
    std::vector<std::uint8_t> b(kIhdrSize, 0);
    PutU32(&b[0], Width);
    PutU32(&b[4], Height);
    b[8] = BitDepth;
    b[9] = ColourType;
    return b;
  }
};

// The colours of the indexes, 3 bytes each, as the BMP's colour table has them.
std::vector<std::uint8_t> SerializePalette(const PixelFormat& f) {
  const std::size_t entries = std::size_t{1} << f.BitsPerPixel;
  std::vector<std::uint8_t> b(3 * entries, 0);
  for (std::size_t i = 0; i < entries; ++i) {
    const std::uint32_t rgb = f.BitsPerPixel == 1    ? (i ? 0xFFFFFF : 0)
                              : i < f.Palette.size() ? f.Palette[i]
                                                     : 0;
    b[3 * i] = static_cast<std::uint8_t>(rgb >> 16);
    b[3 * i + 1] = static_cast<std::uint8_t>(rgb >> 8);
    b[3 * i + 2] = static_cast<std::uint8_t>(rgb);
  }
  return b;
}

// The zlib stream's two leading bytes: deflate with a 32 KiB window, no preset dictionary, the
// level's class, and the check bits that make them a multiple of 31.
std::array<std::uint8_t, 2> ZlibHeader(int level) {
  const unsigned cmf = 0x78;
  const unsigned levelClass = level <= 1 ? 0 : level <= 5 ? 1 : level == 6 ? 2 : 3;
  unsigned flg = levelClass << 6;
  flg += (31 - (cmf * 256 + flg) % 31) % 31;
  return {static_cast<std::uint8_t>(cmf), static_cast<std::uint8_t>(flg)};
}

// ---- One row of pixels in the file's form ---------------------------------------------------

std::uint32_t LoadPixel(const std::uint8_t* p, int bytes) {
  std::uint32_t v = p[0] | p[1] << 8;
  if (bytes >= 3) v |= static_cast<std::uint32_t>(p[2]) << 16;
  if (bytes == 4) v |= static_cast<std::uint32_t>(p[3]) << 24;
  return v;
}

// One true-colour channel: where it sits, and its 8-bit value for each of its values when it is
// narrower than 8 bits, taken from the pixel format's own reading of a colour.
struct ChannelReader {
  int Shift = 0, Bits = 0;
  std::array<std::uint8_t, 256> Widened{};

  ChannelReader(const PixelFormat& f, std::uint32_t mask, int byteShift)
      : Shift(mask ? std::countr_zero(mask) : 0), Bits(std::popcount(mask)) {
    if (Bits == 0 || Bits >= 8) return;
    for (std::uint32_t c = 0; c < (1u << Bits); ++c)
      Widened[c] = static_cast<std::uint8_t>(f.RgbFromPixel(c << Shift) >> byteShift);
  }
  std::uint8_t operator()(std::uint32_t pixel) const {
    if (Bits == 0) return 0;
    const std::uint32_t c = (pixel >> Shift) & ((1u << Bits) - 1);
    return Bits >= 8 ? static_cast<std::uint8_t>(c >> (Bits - 8)) : Widened[c];
  }
};

class RowConverter {
 public:
  explicit RowConverter(const PixelFormat& f, int width)
      : width_(width),
        bits_(f.BitsPerPixel),
        indexed_(f.IsPalette() && bits_ <= 8),
        red_(f, f.RedMask, 16),
        green_(f, f.GreenMask, 8),
        blue_(f, f.BlueMask, 0),
        format_(f) {
    const bool x8r8g8b8 = f.RedMask == 0xFF0000 && f.GreenMask == 0xFF00 && f.BlueMask == 0xFF;
    kind_ = indexed_                                    ? Kind::Indexes
            : f.IsPalette()                             ? Kind::Lookup
            : x8r8g8b8 && bits_ == 32                   ? Kind::Bgrx
            : x8r8g8b8 && bits_ == 24                   ? Kind::Bgr
            : bits_ == 16 || bits_ == 24 || bits_ == 32 ? Kind::Masks
                                                        : Kind::Lookup;
  }

  bool Indexed() const { return indexed_; }
  // Bytes of one converted row, without the filter byte.
  std::size_t RowBytes() const {
    return indexed_ ? (static_cast<std::size_t>(width_) * bits_ + 7) / 8
                    : 3 * static_cast<std::size_t>(width_);
  }
  // Bytes of a whole pixel, the distance the filters look back (at least 1).
  std::size_t PixelBytes() const { return indexed_ ? std::max(1, bits_ / 8) : 3; }

  void operator()(const PixelBuffer& pixels, int y, std::uint8_t* dst) const {
    const std::uint8_t* src = pixels.Row(y);
    const int w = width_;
    switch (kind_) {
      case Kind::Indexes: {
        const std::size_t n = RowBytes();
        if (n == 0) return;
        std::memcpy(dst, src, n);
        // The spare low bits of the last byte at 1 and 4 bits per pixel.
        const int spare = static_cast<int>((8 - static_cast<std::size_t>(w) * bits_ % 8) % 8);
        dst[n - 1] &= static_cast<std::uint8_t>(0xFF << spare);
        return;
      }
      case Kind::Bgrx:
        for (int x = 0; x < w; ++x, src += 4, dst += 3) {
          dst[0] = src[2];
          dst[1] = src[1];
          dst[2] = src[0];
        }
        return;
      case Kind::Bgr:
        for (int x = 0; x < w; ++x, src += 3, dst += 3) {
          dst[0] = src[2];
          dst[1] = src[1];
          dst[2] = src[0];
        }
        return;
      case Kind::Masks: {
        const int bytes = bits_ / 8;
        for (int x = 0; x < w; ++x, src += bytes, dst += 3) {
          const std::uint32_t v = LoadPixel(src, bytes);
          dst[0] = red_(v);
          dst[1] = green_(v);
          dst[2] = blue_(v);
        }
        return;
      }
      case Kind::Lookup:
        for (int x = 0; x < w; ++x, dst += 3) {
          const std::uint32_t rgb = format_.RgbFromPixel(pixels.Pixel(x, y));
          dst[0] = static_cast<std::uint8_t>(rgb >> 16);
          dst[1] = static_cast<std::uint8_t>(rgb >> 8);
          dst[2] = static_cast<std::uint8_t>(rgb);
        }
        return;
    }
  }

 private:
  // Bgrx and Bgr: the common screens, bytes moved as they are. Masks: any true colour stored in
  // whole bytes (5-6-5, 5-5-5, 10-10-10). Lookup: anything else, pixel by pixel.
  enum class Kind { Indexes, Bgrx, Bgr, Masks, Lookup };
  int width_, bits_;
  bool indexed_;
  ChannelReader red_, green_, blue_;
  const PixelFormat& format_;
  Kind kind_ = Kind::Lookup;
};

// ---- Filters ---------------------------------------------------------------------------------

// Branch-free, so that the compiler can do many bytes at once.
inline std::uint8_t PaethPredictor(int a, int b, int c) {
  const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
  const int bc = pb <= pc ? b : c;
  return static_cast<std::uint8_t>(pa <= pb && pa <= pc ? a : bc);
}

// The filters of the PNG format on rows of `n` bytes with `Bpp` bytes a pixel: `o` gets the
// filtered bytes of `cur`, `prev` being the row above (zeros above the first row). A fixed
// distance lets the loops run on whole vectors.
template <std::size_t Bpp>
struct Filters {
  static void Sub(const std::uint8_t* cur, const std::uint8_t*, std::size_t n, std::uint8_t* o) {
    for (std::size_t i = 0; i < Bpp && i < n; ++i) o[i] = cur[i];
    for (std::size_t i = Bpp; i < n; ++i) o[i] = static_cast<std::uint8_t>(cur[i] - cur[i - Bpp]);
  }
  static void Up(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t n,
                 std::uint8_t* o) {
    for (std::size_t i = 0; i < n; ++i) o[i] = static_cast<std::uint8_t>(cur[i] - prev[i]);
  }
  static void Average(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t n,
                      std::uint8_t* o) {
    for (std::size_t i = 0; i < Bpp && i < n; ++i)
      o[i] = static_cast<std::uint8_t>(cur[i] - prev[i] / 2);
    for (std::size_t i = Bpp; i < n; ++i)
      o[i] = static_cast<std::uint8_t>(cur[i] - (cur[i - Bpp] + prev[i]) / 2);
  }
  static void Paeth(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t n,
                    std::uint8_t* o) {
    for (std::size_t i = 0; i < Bpp && i < n; ++i)
      o[i] = static_cast<std::uint8_t>(cur[i] - prev[i]);
    for (std::size_t i = Bpp; i < n; ++i)
      o[i] =
          static_cast<std::uint8_t>(cur[i] - PaethPredictor(cur[i - Bpp], prev[i], prev[i - Bpp]));
  }
};

// The adaptive choice's measure: the bytes' sum, each taken as a signed distance from zero.
std::uint32_t SignedSum(const std::uint8_t* o, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t v = o[i];
    sum += v < 128 ? v : 256u - v;
  }
  return sum;
}

using FilterFunction = void (*)(const std::uint8_t*, const std::uint8_t*, std::size_t,
                                std::uint8_t*);

template <std::size_t Bpp>
constexpr std::array<FilterFunction, 4> kFiltersFor = {Filters<Bpp>::Sub, Filters<Bpp>::Up,
                                                       Filters<Bpp>::Average, Filters<Bpp>::Paeth};

// Filters rows one after the other, remembering the row above.
class RowFilter {
 public:
  RowFilter(const RowConverter& convert, PngFilter filter)
      : convert_(convert),
        filter_(convert.Indexed() ? PngFilter::None : filter),
        n_(convert.RowBytes()),
        functions_(convert.PixelBytes() == 3 ? kFiltersFor<3> : kFiltersFor<1>),
        prev_(n_, 0),
        cur_(n_ + 1, 0) {
    for (auto& row : filtered_) row.assign(n_ + 1, 0);
    for (std::size_t i = 0; i < filtered_.size(); ++i)
      filtered_[i][0] = static_cast<std::uint8_t>(i + 1);
  }

  std::size_t FilteredBytes() const { return n_ + 1; }

  // Takes row y-1 as the row above without filtering it; nothing at y 0.
  void Start(const PixelBuffer& pixels, int y) {
    if (y > 0) convert_(pixels, y - 1, prev_.data());
  }

  // Converts row y and returns it filtered, the filter's type byte first: FilteredBytes() bytes
  // that stay until the next call.
  const std::uint8_t* Next(const PixelBuffer& pixels, int y) {
    // cur_ holds the type byte of no filter (0) before the row itself.
    std::uint8_t* row = cur_.data() + 1;
    convert_(pixels, y, row);
    const std::uint8_t* chosen = cur_.data();
    switch (filter_) {
      case PngFilter::None:
        break;
      case PngFilter::Adaptive: {
        std::uint32_t best = SignedSum(row, n_);
        for (std::size_t f = 0; f < functions_.size(); ++f) {
          functions_[f](row, prev_.data(), n_, filtered_[f].data() + 1);
          const std::uint32_t sum = SignedSum(filtered_[f].data() + 1, n_);
          if (sum < best) best = sum, chosen = filtered_[f].data();
        }
        break;
      }
      default: {
        const std::size_t f = static_cast<std::size_t>(filter_) - 1;
        functions_[f](row, prev_.data(), n_, filtered_[f].data() + 1);
        chosen = filtered_[f].data();
      }
    }
    std::memcpy(prev_.data(), row, n_);
    return chosen;
  }

 private:
  const RowConverter& convert_;
  PngFilter filter_;
  std::size_t n_;
  std::array<FilterFunction, 4> functions_;
  std::vector<std::uint8_t> prev_, cur_;
  std::array<std::vector<std::uint8_t>, 4> filtered_;  // Sub, Up, Average, Paeth
};

// ---- Bands -----------------------------------------------------------------------------------

// One band of rows, compressed into one IDAT chunk.
struct Band {
  int First = 0, End = 0;
  std::vector<std::uint8_t> Chunk;  // length, "IDAT", data; the CRC is added when joined
  std::uint32_t Crc = 0;            // of all but the last band: its data ends with the Adler-32
  std::uint32_t Adler = 1;          // of the band's filtered bytes
  std::uint64_t FilteredBytes = 0;
};

// libdeflate compresses a band at once, about twice as fast as zlib's streaming deflate at the
// same size, but ends it as a whole stream: its last block carries the final mark, and its last
// byte may be partly used. ToJoinable finds that block by reading the band with zlib's inflate,
// which stops at each block boundary and tells where it is (as zlib's gzjoin does), clears the
// mark and pads the band to a byte boundary with an empty stored block. The cost is an inflate
// of the band, about a quarter of deflating it (measured at level 3): libdeflate and the inflate
// together take half of zlib's deflate time at the same size.
class Compressor {
 public:
  explicit Compressor(int level) : c_(libdeflate_alloc_compressor(level)) {
    if (!c_) throw std::bad_alloc();
  }
  ~Compressor() { libdeflate_free_compressor(c_); }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;
  std::size_t Bound(std::size_t n) const { return libdeflate_deflate_compress_bound(c_, n); }
  // Raw deflate of `n` bytes into `out` (Bound(n) bytes); returns the length.
  std::size_t Deflate(const std::uint8_t* p, std::size_t n, std::uint8_t* out) {
    const std::size_t size = libdeflate_deflate_compress(c_, p, n, out, Bound(n));
    if (size == 0) throw std::bad_alloc();
    return size;
  }

 private:
  libdeflate_compressor* c_;
};

class Inflater {
 public:
  Inflater() {
    if (inflateInit2(&z_, -15) != Z_OK) throw std::bad_alloc();
  }
  ~Inflater() { inflateEnd(&z_); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  z_stream& Restarted() {
    if (inflateReset(&z_) != Z_OK) throw std::bad_alloc();
    return z_;
  }

 private:
  z_stream z_{};
};

constexpr const char* kUnreadable = "A compressed band of the PNG file does not read back";
// What ToJoinable may add: a byte for a stored block's header, and its length fields.
constexpr std::size_t kJoinBytes = 5;

// Makes the raw deflate stream of `size` bytes at `data` one that another can follow, with up to
// kJoinBytes more; returns its new length.
std::size_t ToJoinable(Inflater& inflater, std::uint8_t* data, std::size_t size) {
  z_stream& z = inflater.Restarted();
  std::array<std::uint8_t, 1 << 15> scratch;
  z.next_in = data;
  z.avail_in = static_cast<uInt>(size);
  // The mark of the first block is the stream's first bit.
  bool last = data[0] & 1;
  data[0] &= 0xFE;
  for (;;) {
    z.next_out = scratch.data();
    z.avail_out = static_cast<uInt>(scratch.size());
    const int rc = inflate(&z, Z_BLOCK);
    if (rc == Z_MEM_ERROR) throw std::bad_alloc();
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) throw EInvalidOperation(kUnreadable);
    if (!(z.data_type & 128)) {
      if (z.avail_in == 0 && z.avail_out != 0) throw EInvalidOperation(kUnreadable);
      continue;
    }
    if (last) break;  // the end of the final block
    // The next block's mark: the first unused bit of the last byte read, or the next byte's first.
    const int unused = z.data_type & 7;
    std::uint8_t* mark = unused ? z.next_in - 1 : z.next_in;
    const std::uint8_t bit = static_cast<std::uint8_t>(unused ? 0x100 >> unused : 1);
    last = *mark & bit;
    *mark &= static_cast<std::uint8_t>(~bit);
  }
  std::size_t end = static_cast<std::size_t>(z.next_in - data);
  const int unused = z.data_type & 7;
  if (unused == 0) return end;  // the next block starts on the next byte
  data[end - 1] &= static_cast<std::uint8_t>((0x100 >> unused) - 1);
  // An empty stored block (not final, type 0, then LEN 0 and NLEN 0xFFFF from the next byte
  // boundary): its three header bits are zeros, in this byte if there is room, else partly in
  // one more.
  if (unused < 3) data[end++] = 0;
  const std::uint8_t empty[] = {0x00, 0x00, 0xFF, 0xFF};
  std::memcpy(data + end, empty, sizeof empty);
  return end + sizeof empty;
}

// What one thread needs for its bands, made once and used for each: fresh pages cost more than
// the work on them.
class BandWorker {
 public:
  BandWorker(const PixelBuffer& pixels, const RowConverter& convert, const PngOptions& options,
             std::size_t maxRows)
      : pixels_(pixels),
        convert_(convert),
        options_(options),
        rowBytes_(convert.RowBytes() + 1),
        compressor_(options.Level),
        // Left uninitialised: every byte is written before it is read.
        rows_(new std::uint8_t[rowBytes_ * maxRows]),
        out_(new std::uint8_t[compressor_.Bound(rowBytes_ * maxRows) + kJoinBytes]) {}

  void Compress(Band& band, bool first, bool last) {
    RowFilter filter(convert_, options_.Filter);
    const std::size_t raw = rowBytes_ * static_cast<std::size_t>(band.End - band.First);
    filter.Start(pixels_, band.First);
    for (int y = band.First; y < band.End; ++y)
      std::memcpy(rows_.get() + rowBytes_ * static_cast<std::size_t>(y - band.First),
                  filter.Next(pixels_, y), rowBytes_);
    std::size_t size = compressor_.Deflate(rows_.get(), raw, out_.get());
    if (!last) size = ToJoinable(inflater_, out_.get(), size);

    // Length, type, the zlib header before the first band, the stream's Adler-32 after the last
    // (written when the bands are joined).
    std::vector<std::uint8_t>& chunk = band.Chunk;
    chunk.resize(8);
    if (first) {
      const auto header = ZlibHeader(options_.Level);
      chunk.insert(chunk.end(), header.begin(), header.end());
    }
    chunk.insert(chunk.end(), out_.get(), out_.get() + size);
    if (last) chunk.resize(chunk.size() + 4);
    PutU32(chunk.data(), static_cast<std::uint32_t>(chunk.size() - 8));
    std::memcpy(chunk.data() + 4, "IDAT", 4);
    if (!last) band.Crc = ChunkWriter::Crc(chunk.data() + 4, chunk.size() - 4);
    band.Adler = libdeflate_adler32(1, rows_.get(), raw);
    band.FilteredBytes = raw;
  }

 private:
  const PixelBuffer& pixels_;
  const RowConverter& convert_;
  const PngOptions& options_;
  std::size_t rowBytes_;
  Compressor compressor_;
  Inflater inflater_;
  std::unique_ptr<std::uint8_t[]> rows_, out_;
};

// Bands of about 512 KiB of filtered rows: they and their output stay in a processor's cache, and
// there are enough of them (12 at 1920 x 1080) to share out among threads that run unevenly on a
// busy machine. Each band starts with nothing before it to refer back to: measured, 256 KiB
// bands make the file 0.2 % larger, 1 MiB ones 0.2 % smaller, at the same speed.
constexpr std::size_t kBandBytes = 512u << 10;

std::vector<Band> SplitIntoBands(int height, std::size_t rowBytes) {
  const std::size_t total = rowBytes * static_cast<std::size_t>(height);
  const int count = static_cast<int>(
      std::clamp<std::size_t>(total / kBandBytes, 1, static_cast<std::size_t>(height)));
  std::vector<Band> bands(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    bands[i].First = static_cast<int>(static_cast<std::int64_t>(height) * i / count);
    bands[i].End = static_cast<int>(static_cast<std::int64_t>(height) * (i + 1) / count);
  }
  return bands;
}

// Each thread takes the next band not yet taken until none is left.
void CompressBands(const PixelBuffer& pixels, const RowConverter& convert,
                   const PngOptions& options, std::vector<Band>& bands) {
  int maxRows = 0;
  for (const Band& band : bands) maxRows = std::max(maxRows, band.End - band.First);
  const int wanted = options.Threads > 0 ? options.Threads : UsableProcessors();
  const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(wanted), bands.size());
  std::atomic<std::size_t> next{0};
  std::vector<std::exception_ptr> failures(count);
  const auto work = [&](std::size_t worker) {
    try {
      BandWorker band(pixels, convert, options, static_cast<std::size_t>(maxRows));
      for (std::size_t i; (i = next++) < bands.size();)
        band.Compress(bands[i], i == 0, i + 1 == bands.size());
    } catch (...) {
      failures[worker] = std::current_exception();
      next = bands.size();  // the others stop too
    }
  };
  {
    std::vector<std::jthread> threads;
    threads.reserve(count - 1);
    for (std::size_t i = 1; i < count; ++i) threads.emplace_back(work, i);
    work(0);
  }
  for (const std::exception_ptr& failure : failures)
    if (failure) std::rethrow_exception(failure);
}

std::vector<std::uint8_t> Encode(const PixelBuffer& pixels, const PngOptions& options) {
  const PixelFormat& f = pixels.Format();
  if (pixels.Width() <= 0 || pixels.Height() <= 0)
    throw EInvalidOperation("An empty picture has no PNG form");
  const RowConverter convert(f, pixels.Width());

  Header header;
  header.Width = static_cast<std::uint32_t>(pixels.Width());
  header.Height = static_cast<std::uint32_t>(pixels.Height());
  if (convert.Indexed()) {
    header.BitDepth = static_cast<std::uint8_t>(f.BitsPerPixel);
    header.ColourType = kColourTypeIndexed;
  }

  std::vector<Band> bands = SplitIntoBands(pixels.Height(), convert.RowBytes() + 1);
  CompressBands(pixels, convert, options, bands);

  // The stream's Adler-32, from the bands' own, goes at the end of the last band.
  std::uint32_t adler = bands.front().Adler;
  for (std::size_t i = 1; i < bands.size(); ++i)
    adler = static_cast<std::uint32_t>(
        adler32_combine64(adler, bands[i].Adler, static_cast<z_off64_t>(bands[i].FilteredBytes)));
  Band& last = bands.back();
  PutU32(last.Chunk.data() + last.Chunk.size() - 4, adler);

  std::size_t size = kSignature.size() + 3 * kChunkFraming + kIhdrSize;
  const std::vector<std::uint8_t> palette =
      convert.Indexed() ? SerializePalette(f) : std::vector<std::uint8_t>();
  if (!palette.empty()) size += kChunkFraming + palette.size();
  for (const Band& band : bands) size += band.Chunk.size() + 4;

  std::vector<std::uint8_t> file;
  file.reserve(size);
  file.assign(kSignature.begin(), kSignature.end());
  ChunkWriter chunks(file);
  chunks.Chunk("IHDR", header.Serialize());
  if (!palette.empty()) chunks.Chunk("PLTE", palette);
  for (Band& band : bands) {
    file.insert(file.end(), band.Chunk.begin(), band.Chunk.end());
    std::uint8_t crc[4];
    PutU32(crc, &band == &last ? ChunkWriter::Crc(band.Chunk.data() + 4, band.Chunk.size() - 4)
                               : band.Crc);
    file.insert(file.end(), crc, crc + 4);
    std::vector<std::uint8_t>().swap(band.Chunk);
  }
  chunks.Chunk("IEND", {});
  return file;
}

bool WriteAll(QIODevice& out, const std::vector<std::uint8_t>& bytes) {
  return out.write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<qint64>(bytes.size())) == static_cast<qint64>(bytes.size());
}

}  // namespace

std::vector<std::uint8_t> EncodePng(const PixelBuffer& pixels, const PngOptions& options) {
  try {
    return Encode(pixels, options);
  } catch (const std::bad_alloc&) {
    throw EOutOfResources(SOutOfResources);
  }
}

bool HasPngSuffix(std::string_view fileName) {
  constexpr std::string_view kSuffix = ".png";
  if (fileName.size() < kSuffix.size()) return false;
  const std::string_view tail = fileName.substr(fileName.size() - kSuffix.size());
  return std::equal(tail.begin(), tail.end(), kSuffix.begin(),
                    [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; });
}

void SavePngFile(const std::string& path, const PixelBuffer& pixels) {
  // Encoded before the file is created, so that a failure to encode leaves nothing on disk.
  const std::vector<std::uint8_t> bytes = EncodePng(pixels);
  SaveFileAtomically(path,
                     [&](const TBlockWriter& write) { return write(bytes.data(), bytes.size()); });
}

void WritePng(QIODevice& device, const PixelBuffer& pixels) {
  if (!WriteAll(device, EncodePng(pixels))) throw EWriteError(SWriteError);
}

void WritePng(int fd, const PixelBuffer& pixels) {
  QFile out;
  if (!out.open(fd, QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::DontCloseHandle))
    throw EWriteError(SWriteError);
  WritePng(out, pixels);
}

}  // namespace vcl

#include "vcl/core/Png.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#include "vcl/core/Pixels.h"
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

// PLTE: the colours, 3 bytes each.
std::vector<std::uint8_t> SerializePalette(const std::vector<std::uint32_t>& colours) {
  std::vector<std::uint8_t> b(3 * colours.size(), 0);
  for (std::size_t i = 0; i < colours.size(); ++i) {
    b[3 * i] = static_cast<std::uint8_t>(colours[i] >> 16);
    b[3 * i + 1] = static_cast<std::uint8_t>(colours[i] >> 8);
    b[3 * i + 2] = static_cast<std::uint8_t>(colours[i]);
  }
  return b;
}

// The colours of a palette format's indexes, as the BMP's colour table has them: 2^bits entries
// (missing ones black; 1 bit: black and white).
std::vector<std::uint8_t> SerializePalette(const PixelFormat& f) {
  std::vector<std::uint32_t> colours(std::size_t{1} << f.BitsPerPixel, 0);
  for (std::size_t i = 0; i < colours.size(); ++i)
    colours[i] = f.BitsPerPixel == 1    ? (i ? 0xFFFFFF : 0)
                 : i < f.Palette.size() ? f.Palette[i] & 0xFFFFFF
                                        : 0;
  return SerializePalette(colours);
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

// ---- A picture of few colours ---------------------------------------------------------------

// At most 256 colours (0x00RRGGBB) and the index of each: open addressing in a table four
// times as large, so that a look-up mostly finds its colour at the first try.
class ColourSet {
 public:
  static constexpr int kMost = 256;
  int Size() const { return size_; }
  // False, and nothing added, when the colour would be one too many.
  bool Add(std::uint32_t rgb) {
    std::size_t slot = Slot(rgb);
    for (; keys_[slot]; slot = (slot + 1) % kSlots)
      if (keys_[slot] == rgb + 1) return true;
    if (size_ == kMost) return false;
    keys_[slot] = rgb + 1;
    indexes_[slot] = static_cast<std::uint8_t>(size_++);
    return true;
  }
  // For a colour that was added.
  std::uint8_t IndexOf(std::uint32_t rgb) const {
    std::size_t slot = Slot(rgb);
    while (keys_[slot] != rgb + 1) slot = (slot + 1) % kSlots;
    return indexes_[slot];
  }
  std::vector<std::uint32_t> Colours() const {
    std::vector<std::uint32_t> colours(static_cast<std::size_t>(size_));
    for (std::size_t i = 0; i < kSlots; ++i)
      if (keys_[i]) colours[indexes_[i]] = keys_[i] - 1;
    return colours;
  }

 private:
  static constexpr std::size_t kSlots = 4 * kMost;
  static std::size_t Slot(std::uint32_t rgb) { return (rgb * 0x9E3779B1u) >> 22; }
  std::array<std::uint32_t, kSlots> keys_{};  // the colour + 1; 0: free
  std::array<std::uint8_t, kSlots> indexes_{};
  int size_ = 0;
};

// The palette of a true-colour picture that has few colours: sorted, so that the file is the
// same whichever thread found which colour first, and the index of each.
struct FewColours {
  std::vector<std::uint32_t> Palette;
  ColourSet Index;
  int Depth = 8;  // bits per index: 1, 2, 4 or 8, the fewest that hold every index
};

// ---- One row of pixels in the file's form ---------------------------------------------------

class RowConverter {
 public:
  RowConverter(const PixelFormat& f, int width, const FewColours* few = nullptr)
      : width_(width),
        bits_(f.BitsPerPixel),
        sourceIndexes_(f.IsPalette() && bits_ <= 8),
        few_(few),
        colour_(f),
        rgb_(f, width) {
    kind_ = sourceIndexes_                                      ? Kind::Indexes
            : f.HasMasks(0xFF0000, 0xFF00, 0xFF) && bits_ == 32 ? Kind::Bgrx
            : f.HasMasks(0xFF0000, 0xFF00, 0xFF) && bits_ == 24 ? Kind::Bgr
                                                                : Kind::Other;
  }

  // The file holds indexes, the source's own or those of its few colours.
  bool Indexed() const { return sourceIndexes_ || few_; }
  int Depth() const { return sourceIndexes_ ? bits_ : few_ ? few_->Depth : 8; }
  // Bytes of one converted row, without the filter byte.
  std::size_t RowBytes() const {
    return Indexed() ? pixels::UsedBytes(width_, Depth()) : 3 * static_cast<std::size_t>(width_);
  }
  // Bytes of a whole pixel, the distance the filters look back (at least 1).
  std::size_t PixelBytes() const { return Indexed() ? std::max(1, Depth() / 8) : 3; }

  void operator()(const PixelBuffer& pixels, int y, std::uint8_t* dst) const {
    const std::uint8_t* src = pixels.Row(y);
    if (kind_ == Kind::Indexes) return pixels::CopyIndexes(src, dst, width_, bits_);
    if (few_) {
      // Neighbours mostly share their colour where colours are few: one comparison for most.
      std::uint32_t lastRgb = 0x1000000, index = 0;
      return Each(
          src,
          [&](int x, std::uint32_t rgb) {
            if (rgb != lastRgb) lastRgb = rgb, index = few_->Index.IndexOf(rgb);
            PutIndex(dst, x, index);
          },
          dst);
    }
    rgb_(src, dst);
  }

  // Adds the colours of row y to `set`; false when they are more than it holds.
  bool Count(const PixelBuffer& pixels, int y, ColourSet& set) const {
    std::uint32_t last = 0x1000000;
    bool room = true;
    Each(pixels.Row(y), [&](int, std::uint32_t rgb) {
      if (rgb != last && room) room = set.Add(rgb);
      last = rgb;
    });
    return room;
  }

 private:
  // Bgrx and Bgr: the common screens, whose bytes are the colour's. Other: any true colour, or a
  // palette of more than 8 bits, pixel by pixel through the format's reading of a colour.
  enum class Kind { Indexes, Bgrx, Bgr, Other };

  // Calls put(x, 0x00RRGGBB) for each pixel of a true-colour row.
  template <class Put>
  void Each(const std::uint8_t* src, const Put& put, std::uint8_t* clear = nullptr) const {
    if (clear) std::memset(clear, 0, RowBytes());
    const int w = width_;
    switch (kind_) {
      case Kind::Bgrx:
        for (int x = 0; x < w; ++x) put(x, pixels::Load32(src + 4 * x) & 0xFFFFFF);
        return;
      case Kind::Bgr:
        for (int x = 0; x < w; ++x) put(x, pixels::Load24(src + 3 * x));
        return;
      default:
        for (int x = 0; x < w; ++x) put(x, colour_.Rgb(pixels::Load(src, x, bits_)));
        return;
    }
  }
  // At 1, 2 and 4 bits the leftmost pixel in the highest bits, on a row cleared beforehand.
  void PutIndex(std::uint8_t* dst, int x, std::uint32_t index) const {
    const int depth = few_->Depth;
    if (depth == 8) {
      dst[x] = static_cast<std::uint8_t>(index);
      return;
    }
    const std::size_t bit = static_cast<std::size_t>(x) * static_cast<std::size_t>(depth);
    dst[bit / 8] |= static_cast<std::uint8_t>(index << (8 - depth - static_cast<int>(bit % 8)));
  }

  int width_, bits_;
  bool sourceIndexes_;
  const FewColours* few_;
  pixels::ColourReader colour_;
  pixels::RgbRow rgb_;
  Kind kind_ = Kind::Other;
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

// The adaptive choice's measure of a filter on a row: its bytes' sum, each taken as a signed
// distance from zero. Measured without writing the filtered bytes, in loops the compiler turns into
// vector code, so that only the chosen filter writes its row.
inline std::uint32_t Distance(int difference) {
  return static_cast<std::uint32_t>(std::abs(static_cast<std::int8_t>(difference)));
}
template <std::size_t Bpp>
std::uint32_t SubCost(const std::uint8_t* cur, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < Bpp && i < n; ++i) sum += Distance(cur[i]);
  for (std::size_t i = Bpp; i < n; ++i) sum += Distance(cur[i] - cur[i - Bpp]);
  return sum;
}
inline std::uint32_t UpCost(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += Distance(cur[i] - prev[i]);
  return sum;
}

using FilterFunction = void (*)(const std::uint8_t*, const std::uint8_t*, std::size_t,
                                std::uint8_t*);

template <std::size_t Bpp>
constexpr std::array<FilterFunction, 4> kFiltersFor = {Filters<Bpp>::Sub, Filters<Bpp>::Up,
                                                       Filters<Bpp>::Average, Filters<Bpp>::Paeth};
constexpr std::size_t kSub = 0, kUp = 1, kPaeth = 3;

// Filters rows one after the other, remembering the row above.
//
// The adaptive choice for true colour takes, of Sub and Up, the one of the smaller sum of
// absolute differences (and a band whose sample compresses smaller unfiltered goes without:
// BandWorker). Measured on the six kinds of screen (bench/screen_contents.py, libdeflate
// level 4, in bands): the rule over all five filters makes a desktop 3.5 % and a photo 6 % larger
// than Sub alone, since Average and Paeth win the sum on grain and antialiased text where they
// then compress worse; Sub and Up alone make the desktop 1 % and a terminal 5 % smaller than Sub,
// the photo 1 % larger, and rows that repeat the one above (a gradient across the screen) all
// zeros, at the cost of one more filter and sum per row.
class RowFilter {
 public:
  // With `alternative`, each row is also made ready the other way the adaptive choice tries for
  // the band (Alternative()).
  RowFilter(const RowConverter& convert, PngFilter filter, bool alternative = false)
      : convert_(convert),
        filter_(filter),
        alternative_(alternative),
        indexes_(convert.Indexed()),
        n_(convert.RowBytes()),
        pixel_(convert.PixelBytes()),
        functions_(pixel_ == 3 ? kFiltersFor<3> : kFiltersFor<1>),
        prev_(n_, 0),
        cur_(n_ + 1, 0) {
    for (auto& row : filtered_) row.assign(n_ + 1, 0);
    for (std::size_t i = 0; i < filtered_.size(); ++i)
      filtered_[i][0] = static_cast<std::uint8_t>(i + 1);
  }

  // Takes row y-1 as the row above without filtering it; nothing at y 0.
  void Start(const PixelBuffer& pixels, int y) {
    if (y > 0) convert_(pixels, y - 1, prev_.data());
    oneColourRows_ = true;
  }

  // Converts row y and returns it filtered, the filter's type byte first: 1 + RowBytes() bytes
  // that stay until the next call.
  const std::uint8_t* Next(const PixelBuffer& pixels, int y) {
    // cur_ holds the type byte of no filter (0) before the row itself.
    std::uint8_t* row = cur_.data() + 1;
    convert_(pixels, y, row);
    const bool oneColour = n_ <= pixel_ + 1 || std::memcmp(row, row + pixel_, n_ - pixel_ - 1) == 0;
    const bool repeated = std::memcmp(row, prev_.data(), n_) == 0;
    oneColourRows_ = oneColourRows_ && oneColour;
    const std::uint8_t* chosen =
        indexes_ ? ForIndexes(row, oneColour, repeated) : Filtered(row, repeated);
    alternativeRow_ = !alternative_ || !indexes_ || oneColour ? cur_.data()
                      : repeated                              ? chosen
                                                              : Apply(kPaeth, row);
    std::memcpy(prev_.data(), row, n_);
    return chosen;
  }

  // Every row since Start was of one colour: the band is runs.
  bool OneColourRows() const { return oneColourRows_; }
  // The row of the last Next the other way, with its type byte: 1 + RowBytes() bytes. True colour
  // unfiltered; indexes of fewer than 8 bits Paeth, unless the row repeats the one above (Up) or
  // is one colour (unfiltered).
  const std::uint8_t* Alternative() const { return alternativeRow_; }

 private:
  const std::uint8_t* Apply(std::size_t f, const std::uint8_t* row) {
    functions_[f](row, prev_.data(), n_, filtered_[f].data() + 1);
    return filtered_[f].data();
  }

  // Indexes are numbers, not intensities: a difference of two says nothing of their colours,
  // and filtering them mostly makes them harder to compress. A row that repeats the one above
  // is the exception (a gradient across the screen): as Up, it is all zeros. Not when it is one
  // colour: then it is a run already, which a type byte of its own would only break (a flat
  // screen at 1 bit is a single run of zeros).
  const std::uint8_t* ForIndexes(const std::uint8_t* row, bool oneColour, bool repeated) {
    if (filter_ != PngFilter::None && repeated && !oneColour) return Apply(kUp, row);
    return cur_.data();
  }

  const std::uint8_t* Filtered(const std::uint8_t* row, bool repeated) {
    switch (filter_) {
      case PngFilter::None:
        return cur_.data();
      case PngFilter::Adaptive:  // true colour: 3 bytes a pixel
        return Apply(repeated || UpCost(row, prev_.data(), n_) < SubCost<3>(row, n_) ? kUp : kSub,
                     row);
      default:
        return Apply(static_cast<std::size_t>(filter_) - 1, row);
    }
  }

  const RowConverter& convert_;
  PngFilter filter_;
  bool alternative_;
  const std::uint8_t* alternativeRow_ = nullptr;
  bool indexes_;
  std::size_t n_, pixel_;
  std::array<FilterFunction, 4> functions_;
  std::vector<std::uint8_t> prev_, cur_;
  std::array<std::vector<std::uint8_t>, 4> filtered_;  // Sub, Up, Average, Paeth
  bool oneColourRows_ = true;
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
  // Raw deflate of `n` bytes into `out` (`room` bytes, at least Bound(n)); returns the length.
  std::size_t Deflate(const std::uint8_t* p, std::size_t n, std::uint8_t* out, std::size_t room) {
    const std::size_t size = libdeflate_deflate_compress(c_, p, n, out, room);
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

// zlib's deflate, for bands of rows of one colour. A band that another follows ends with a flush,
// which leaves it on a byte boundary and its last block not final: joinable as it is.
class RunCompressor {
 public:
  RunCompressor() {
    if (deflateInit2(&z_, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::bad_alloc();
  }
  ~RunCompressor() { deflateEnd(&z_); }
  RunCompressor(const RunCompressor&) = delete;
  RunCompressor& operator=(const RunCompressor&) = delete;
  // Raw deflate of `n` bytes into `out` (`room` bytes, at least compressBound(n) + 5); returns
  // the length.
  std::size_t Deflate(const std::uint8_t* p, std::size_t n, std::uint8_t* out, std::size_t room,
                      bool last) {
    if (deflateReset(&z_) != Z_OK) throw std::bad_alloc();
    z_.next_in = const_cast<Bytef*>(p);
    z_.avail_in = static_cast<uInt>(n);
    z_.next_out = out;
    z_.avail_out = static_cast<uInt>(room);
    const int rc = deflate(&z_, last ? Z_FINISH : Z_SYNC_FLUSH);
    if (rc != (last ? Z_STREAM_END : Z_OK) || z_.avail_in != 0) throw std::bad_alloc();
    return room - z_.avail_out;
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

// Rows from a band, for the choice of its filter, copied one after the other to `out`; returns
// the bytes copied. Stretches of at least six rows, since a few rows of text say little of how the
// rest compresses (a row alone has nothing above it to repeat), as many as an eighth of the band
// holds, up to four spread over it; at least one, from the middle; a band of fewer rows is its own
// sample.
std::size_t Sample(const std::uint8_t* rows, std::size_t rowBytes, std::size_t rowCount,
                   std::uint8_t* out) {
  constexpr std::size_t kMostStretches = 4, kLeastRows = 6;
  const std::size_t each =
      std::min(rowCount, std::max(kLeastRows, rowCount / (8 * kMostStretches)));
  const std::size_t stretches = std::clamp<std::size_t>(rowCount / (8 * each), 1, kMostStretches);
  for (std::size_t k = 0; k < stretches; ++k) {
    const std::size_t first = std::min(rowCount - each, rowCount * (2 * k + 1) / (2 * stretches));
    std::memcpy(out + k * each * rowBytes, rows + first * rowBytes, each * rowBytes);
  }
  return stretches * each * rowBytes;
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
        choose_(options.Filter == PngFilter::Adaptive &&
                (!convert.Indexed() || convert.Depth() < 8)),
        compressor_(options.Level),
        unfilteredCompressor_(choose_ ? options.UnfilteredLevel : options.Level),
        // One compressor for both where their levels are one: a thread's compressors are most of
        // the memory it starts with, whose fresh pages cost more than a small picture's bands.
        photoCompressor_(choose_ && options.PhotoLevel != options.UnfilteredLevel
                             ? std::make_unique<Compressor>(options.PhotoLevel)
                             : nullptr),
        photo_(photoCompressor_ ? photoCompressor_.get()
               : choose_        ? &unfilteredCompressor_
                                : &compressor_),
        // Left uninitialised: every byte is written before it is read.
        bound_(std::max<std::size_t>(compressor_.Bound(rowBytes_ * maxRows),
                                     compressBound(static_cast<uLong>(rowBytes_ * maxRows))) +
               kJoinBytes),
        rows_(new std::uint8_t[rowBytes_ * maxRows]),
        unfiltered_(choose_ ? new std::uint8_t[rowBytes_ * maxRows] : nullptr),
        sampleBound_(choose_ ? bound_ : 0),
        sample_(choose_ ? new std::uint8_t[sampleBound_] : nullptr),
        out_(new std::uint8_t[bound_]) {}

  void Compress(Band& band, bool first, bool last) {
    RowFilter filter(convert_, options_.Filter, choose_);
    const std::size_t rowCount = static_cast<std::size_t>(band.End - band.First);
    const std::size_t raw = rowBytes_ * rowCount;
    filter.Start(pixels_, band.First);
    for (int y = band.First; y < band.End; ++y) {
      const std::size_t at = rowBytes_ * static_cast<std::size_t>(y - band.First);
      std::memcpy(rows_.get() + at, filter.Next(pixels_, y), rowBytes_);
      if (choose_) std::memcpy(unfiltered_.get() + at, filter.Alternative(), rowBytes_);
    }
    // Rows of one colour each (a gradient down the screen, flat colour), and indexes: zlib's
    // deflate at its best level. On runs it takes the match with the row above at each row's
    // start where libdeflate spends two literals, and makes such a gradient 8 % smaller, for 1.6
    // times libdeflate's work on it (measured at 1920 x 1080); indexes are at most a third of the
    // bytes of true colour, mostly far fewer, and few colours repeat: a checkerboard, a dithered
    // gradient and a gradient across the screen come out 20 to 40 % smaller than at libdeflate's
    // level 4, in less time than true colour takes. Anything else: libdeflate, for its speed.
    const std::uint8_t* chosen = rows_.get();
    std::size_t size;
    if (filter.OneColourRows() || convert_.Indexed()) {
      if (choose_ && !filter.OneColourRows() && PaethIsSmaller(rowCount))
        chosen = unfiltered_.get();
      size = runs_.Deflate(chosen, raw, out_.get(), bound_, last);
    } else {
      const Way way = choose_ ? Choose(rowCount) : Way{&compressor_, false};
      if (way.Unfiltered) chosen = unfiltered_.get();
      size = way.By->Deflate(chosen, raw, out_.get(), bound_);
      if (!last) size = ToJoinable(inflater_, out_.get(), size);
    }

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
    band.Adler = libdeflate_adler32(1, chosen, raw);
    band.FilteredBytes = raw;
  }

 private:
  // Whether the band is to be left unfiltered rather than take Sub or Up on each row, from a
  // sample of its rows compressed each way as the band would be. Text and icons in few colours on
  // a plain background are smaller as they are: the same colours recur byte for byte and the
  // literals are few, where Sub and Up turn each antialiased edge into differences of every sign
  // (a dark editor 18 % smaller, a terminal 15 %; photos and gradients are smaller filtered).
  // Measured on the kinds of bench/screen_contents.py, the sample favours the filters: bands of
  // text whose sample came out up to 5 % larger unfiltered were 15 to 20 % smaller unfiltered as a
  // whole, while icons and photos whose sample did were within 3 % either way; hence the margin.
  // A sample that compresses to under 1 % of itself (a plain stretch between two lines of text)
  // tells nothing of the rest: the band is left unfiltered, which costs such stretches nothing.
  // Unfiltered rows of text also compress fast, which is why they take a higher level
  // (UnfilteredLevel): level 6 costs there what level 4 does. Not so on grain: a band whose sample
  // compresses to more than a tenth of itself stays at Level, since level 6 took a photo 1.7 times
  // as long (the smooth parts of a photo, unfiltered at level 6, made it 0.2 % smaller for a tenth
  // more time).
  //
  // A band whose filtered sample compresses to more than a sixth of itself is photographic (a
  // photo, a photo wallpaper: measured at 4K, a photo's bands 0.18 to 0.23, a desktop's wallpaper
  // up to 0.21, while text and icons stay under 0.07). Filtered, it is deflated at PhotoLevel,
  // since the optimisers' longer searches are most of its gap to them (measured at 4K on one
  // thread: a photo 2.4 % smaller with its filtered bands at level 6 than at level 4, for 1.35
  // times the encoding's time; its unfiltered bands at level 6 too, 3.1 % for 1.65 times, and at
  // level 7, 5.7 % for 2.5 times, more processor time than libpng takes at its default). Some of
  // its bands still are smaller unfiltered: their smooth stretches, a sky (not trying them made
  // the photo 2.7 % larger). Those stay at Level: at 1920 x 1080 level 6 on them made the photo
  // 0.9 % smaller, but each such band took 5.9 ms instead of 2.7, which made the grab's processor
  // time 1.23 times scrot's instead of 1.04, and at 4K 1.15 instead of 0.97; level 5 gained 0.1 %.
  struct Way {
    Compressor* By;
    bool Unfiltered;
  };
  Way Choose(std::size_t rowCount) {
    // The sample goes where the band's compressed bytes will, before they are made.
    std::uint8_t* sample = out_.get();
    const std::size_t n = Sample(rows_.get(), rowBytes_, rowCount, sample);
    const std::size_t filtered = compressor_.Deflate(sample, n, sample_.get(), sampleBound_);
    Compressor* const filteredBy = 6 * filtered > n ? photo_ : &compressor_;
    if (3 * filtered > n) return {filteredBy, false};
    Compressor* unfiltered = 10 * filtered < n ? &unfilteredCompressor_ : &compressor_;
    if (filtered < n / 100) return {unfiltered, true};
    Sample(unfiltered_.get(), rowBytes_, rowCount, sample);
    const std::size_t size = unfiltered->Deflate(sample, n, sample_.get(), sampleBound_);
    if (100 * size < 105 * filtered) return {unfiltered, true};
    return {filteredBy, false};
  }

  // Indexes of fewer than 8 bits hold several pixels a byte, so that a byte's difference from
  // the one above does follow the picture: on a checkerboard in a few colours, with windows of
  // halftone and stripes over it, Paeth on each row made the file 9 % smaller than unfiltered.
  // Elsewhere (text of a few colours) it may not: tried on a sample, as true colour is.
  bool PaethIsSmaller(std::size_t rowCount) {
    std::uint8_t* sample = out_.get();
    const std::size_t n = Sample(rows_.get(), rowBytes_, rowCount, sample);
    const std::size_t unfiltered = runs_.Deflate(sample, n, sample_.get(), sampleBound_, true);
    Sample(unfiltered_.get(), rowBytes_, rowCount, sample);
    return runs_.Deflate(sample, n, sample_.get(), sampleBound_, true) < unfiltered;
  }

  const PixelBuffer& pixels_;
  const RowConverter& convert_;
  const PngOptions& options_;
  std::size_t rowBytes_;
  bool choose_;  // per band: true colour unfiltered or not, few-bit indexes Paeth or not
  Compressor compressor_, unfilteredCompressor_;
  std::unique_ptr<Compressor> photoCompressor_;
  Compressor* photo_;
  Inflater inflater_;
  RunCompressor runs_;
  std::size_t bound_;
  std::unique_ptr<std::uint8_t[]> rows_, unfiltered_;
  std::size_t sampleBound_;
  std::unique_ptr<std::uint8_t[]> sample_, out_;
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

// Unless told, two bands to a thread at least: a thread's first band costs it fresh pages for its
// buffers and compressors, and its wake-ups, which a thread for every band did not repay on a
// small picture (measured on the whole grab at 1920 x 1080, 11 bands, a photo: 120 ms of
// processor time on 15 threads, 101 on 5, for 27 and 30 ms of wall time; on a busy machine the
// editor's and the desktop's grabs took a fifth less processor time and were faster too). From 4K
// up (48 bands and more) every processor still takes part.
constexpr std::size_t kLeastBandsPerThread = 2;

std::size_t ThreadsFor(const PngOptions& options, std::size_t bands) {
  if (options.Threads > 0) return std::min<std::size_t>(std::size_t(options.Threads), bands);
  const std::size_t byBands = std::max<std::size_t>(1, bands / kLeastBandsPerThread);
  return std::min<std::size_t>(std::size_t(UsableProcessors()), byBands);
}

// The colours the threads counted, together, when they are few enough for a palette: the file
// then holds one index a pixel, at most a third of the bytes to filter and compress, and the fewer
// colours the fewer bits.
std::unique_ptr<FewColours> Merged(const std::vector<ColourSet>& sets) {
  std::vector<std::uint32_t> all;
  for (const ColourSet& set : sets) {
    const std::vector<std::uint32_t> colours = set.Colours();
    all.insert(all.end(), colours.begin(), colours.end());
  }
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  if (all.size() > static_cast<std::size_t>(ColourSet::kMost)) return nullptr;
  auto few = std::make_unique<FewColours>();
  few->Palette = std::move(all);
  for (std::uint32_t rgb : few->Palette) few->Index.Add(rgb);
  const std::size_t n = few->Palette.size();
  few->Depth = n <= 2 ? 1 : n <= 4 ? 2 : n <= 16 ? 4 : 8;
  return few;
}

std::unique_ptr<PixelBuffer> IndexBuffer(int width, int height, const FewColours& few) {
  const PixelFormat format = PixelFormat::Indexed(few.Depth, few.Palette);
  const std::int64_t stride = format.StrideFor(width);
  // Left uninitialised: each row is written before it is read, the padding never read.
  std::unique_ptr<std::uint8_t[]> data(
      new std::uint8_t[static_cast<std::size_t>(stride) * static_cast<std::size_t>(height)]);
  auto buffer = std::make_unique<PixelBuffer>(width, height, static_cast<int>(stride), format,
                                              data.get(), [](std::uint8_t* p) { delete[] p; });
  data.release();
  return buffer;
}

// One encoding's work, in three steps, each after the one before it:
//   1. the colours of a true-colour picture are counted, each band on its own, until there are
//      more than a palette holds (a photo has them in its first row); flat colour, gradients and
//      most text have a few hundred at most;
//   2. when they are few: the picture becomes their indexes, in the true-colour bands, since at
//      1 or 4 bits the file's own bands would be too few to share out;
//   3. the file's bands are converted, filtered and compressed.
// The threads, one a processor, take the next band not yet taken of the step under way until
// none is left; whoever finishes a step's last band does what the next step needs of it and
// opens the next step. A step thus waits for its bands, never for a thread that has none: on a
// busy machine a thread may not run for milliseconds at a time (measured on two processors,
// where a second thread that had not yet run held the first at each step when every thread had
// to arrive before the next step began), and a thread that starts late finds what is left.
class Encoding {
 public:
  Encoding(const PixelBuffer& source, const PngOptions& options)
      : source_(source),
        options_(options),
        sourceBands_(SplitIntoBands(source.Height(), 3 * static_cast<std::size_t>(source.Width()))),
        counter_(source.Format(), source.Width()),
        threads_(ThreadsFor(
            options,
            SplitIntoBands(source.Height(), 3 * static_cast<std::size_t>(source.Width()) + 1)
                .size())),
        sets_(threads_),
        tooMany_(!options.FewColoursAsPalette || counter_.Indexed()),
        failures_(threads_ + 1) {}

  void Run() {
    if (tooMany_) Finish(kCount);  // nothing to count
    {
      std::vector<std::jthread> threads;
      threads.reserve(threads_ - 1);
      try {
        for (std::size_t worker = 1; worker < threads_; ++worker)
          threads.emplace_back([this, worker] { Work(worker); });
      } catch (...) {
        // Fewer threads: the bands are shared among those there are.
      }
      Work(0);
    }
    for (const std::exception_ptr& failure : failures_)
      if (failure) std::rethrow_exception(failure);
  }

  const FewColours* Few() const { return few_.get(); }
  const PixelBuffer& Pixels() const { return indexes_ ? *indexes_ : source_; }
  const RowConverter& Converter() const { return *convert_; }
  std::vector<Band>& Bands() { return bands_; }

 private:
  enum Step { kCount, kIndex, kCompress, kDone };

  void Work(std::size_t worker);
  void Do(Step step, std::size_t band, std::size_t worker, std::optional<BandWorker>& compress);
  // Rows [0, end) of a source still being filled.
  void AwaitRows(int end) const {
    if (options_.Arriving && !options_.Arriving->WaitFor(end))
      throw EInvalidOperation("The picture's rows did not all arrive");
  }

  // The bands of a step: set before it opens.
  std::size_t BandsOf(Step step) const {
    return step == kCompress             ? bands_.size()
           : step == kIndex && !indexes_ ? 0
                                         : sourceBands_.size();
  }

  // Waits until `step` or a later one is open; returns the one that is.
  Step Await(Step step) {
    std::unique_lock<std::mutex> lock(mutex_);
    opened_.wait(lock, [&] { return open_ >= step; });
    return open_;
  }

  // On the thread that finished the step's last band, while no other works on it: what the next
  // step needs of this one; then the next opens, and those of no bands pass at once.
  void Finish(Step step) {
    for (; step != kDone; step = static_cast<Step>(step + 1)) {
      Guarded(threads_, [&] {
        if (step == kCount) {
          if (!tooMany_) few_ = Merged(sets_);
          if (few_) {
            indexer_.emplace(source_.Format(), source_.Width(), few_.get());
            indexes_ = IndexBuffer(source_.Width(), source_.Height(), *few_);
          }
        } else if (step == kIndex) {
          convert_.emplace(Pixels().Format(), Pixels().Width());
          bands_ = SplitIntoBands(Pixels().Height(), convert_->RowBytes() + 1);
          for (const Band& band : bands_) maxRows_ = std::max(maxRows_, band.End - band.First);
        }
      });
      const Step next = static_cast<Step>(step + 1);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = next;
      }
      opened_.notify_all();
      if (next == kDone || BandsOf(next) > 0) return;
    }
  }

  template <class Work>
  void Guarded(std::size_t slot, const Work& work) {
    if (failed_) return;
    try {
      work();
    } catch (...) {
      Fail(slot);
    }
  }
  void Fail(std::size_t slot) {
    failures_[slot] = std::current_exception();
    failed_ = true;
  }

  const PixelBuffer& source_;
  const PngOptions& options_;
  const std::vector<Band> sourceBands_;
  const RowConverter counter_;
  const std::size_t threads_;
  std::vector<ColourSet> sets_;
  std::atomic<bool> tooMany_;
  std::atomic<bool> failed_{false};
  std::vector<std::exception_ptr> failures_;  // one a thread, and one for the steps' ends
  std::mutex mutex_;
  std::condition_variable opened_;
  Step open_ = kCount;  // under mutex_
  std::atomic<std::size_t> taken_[kDone] = {0, 0, 0}, finished_[kDone] = {0, 0, 0};
  std::unique_ptr<FewColours> few_;
  std::optional<RowConverter> indexer_;
  std::unique_ptr<PixelBuffer> indexes_;
  std::optional<RowConverter> convert_;
  std::vector<Band> bands_;
  int maxRows_ = 0;
};

void Encoding::Work(std::size_t worker) {
  // While the source is still being filled, one processor is the filler's: it is what every band
  // waits for, and one thread a processor beside it made the read of a 4K screen twice as slow
  // on two processors, for a smaller gain than this. Fewer threads than processors leave it one.
  if (options_.Arriving && threads_ > 1 && worker + 1 == threads_ &&
      threads_ >= static_cast<std::size_t>(UsableProcessors()))
    options_.Arriving->WaitFor(source_.Height());
  std::optional<BandWorker> compress;  // made at its first band: no buffers for none
  for (Step step = kCount; step != kDone; step = static_cast<Step>(step + 1)) {
    const Step open = Await(step);
    if (open == kDone) return;
    if (open != step) continue;  // done without this thread
    const std::size_t count = BandsOf(step);
    for (std::size_t i; (i = taken_[step]++) < count;) {
      Guarded(worker, [&] { Do(step, i, worker, compress); });
      if (++finished_[step] == count) Finish(step);
    }
  }
}

void Encoding::Do(Step step, std::size_t i, std::size_t worker,
                  std::optional<BandWorker>& compress) {
  switch (step) {
    case kCount:
      if (!tooMany_) AwaitRows(sourceBands_[i].End);
      for (int y = sourceBands_[i].First; y < sourceBands_[i].End && !tooMany_; ++y)
        if (!counter_.Count(source_, y, sets_[worker])) tooMany_ = true;
      return;
    case kIndex:
      for (int y = sourceBands_[i].First; y < sourceBands_[i].End; ++y)
        (*indexer_)(source_, y, indexes_->Row(y));
      return;
    default:
      // Indexes were made of every row: they have all arrived.
      if (!indexes_) AwaitRows(bands_[i].End);
      if (!compress) compress.emplace(Pixels(), *convert_, options_, std::size_t(maxRows_));
      compress->Compress(bands_[i], i == 0, i + 1 == bands_.size());
  }
}

std::vector<std::uint8_t> Encode(const PixelBuffer& source, const PngOptions& options) {
  if (source.Width() <= 0 || source.Height() <= 0)
    throw EInvalidOperation("An empty picture has no PNG form");
  Encoding encoding(source, options);
  encoding.Run();
  const PixelBuffer& pixels = encoding.Pixels();
  const PixelFormat& f = pixels.Format();
  const RowConverter& convert = encoding.Converter();
  std::vector<Band>& bands = encoding.Bands();

  Header header;
  header.Width = static_cast<std::uint32_t>(pixels.Width());
  header.Height = static_cast<std::uint32_t>(pixels.Height());
  if (convert.Indexed()) {
    header.BitDepth = static_cast<std::uint8_t>(convert.Depth());
    header.ColourType = kColourTypeIndexed;
  }

  // The stream's Adler-32, from the bands' own, goes at the end of the last band.
  std::uint32_t adler = bands.front().Adler;
  for (std::size_t i = 1; i < bands.size(); ++i)
    adler = static_cast<std::uint32_t>(
        adler32_combine64(adler, bands[i].Adler, static_cast<z_off64_t>(bands[i].FilteredBytes)));
  Band& last = bands.back();
  PutU32(last.Chunk.data() + last.Chunk.size() - 4, adler);

  std::size_t size = kSignature.size() + 3 * kChunkFraming + kIhdrSize;
  const FewColours* few = encoding.Few();
  const std::vector<std::uint8_t> palette = few                 ? SerializePalette(few->Palette)
                                            : convert.Indexed() ? SerializePalette(f)
                                                                : std::vector<std::uint8_t>();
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

void WritePng(int fd, const PixelBuffer& pixels) {
  const std::vector<std::uint8_t> bytes = EncodePng(pixels);
  if (!WriteAll(fd, bytes.data(), bytes.size())) throw EWriteError(SWriteError);
}

}  // namespace vcl

#include "vcl/core/Bmp.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "vcl/core/Pixels.h"
#include "vcl/core/SaveFile.h"
#include "vcl/core/SysUtils.h"

namespace vcl {

BmpLayout BmpLayout::For(int width, int height, int bitCount) {
  BmpLayout l;
  l.RowStride =
      ((static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(bitCount) + 31) / 32) * 4;
  l.ImageSize = l.RowStride * static_cast<std::uint64_t>(height);
  l.ColorCount = bitCount <= 8 ? 1u << bitCount : 0;
  l.PixelOffset = kBmpFileHeaderSize + kBmpInfoHeaderSize + kBmpColorEntrySize * l.ColorCount;
  l.FileSize = l.PixelOffset + l.ImageSize;
  return l;
}

namespace {

// ---- The two headers, one serializer each ------------------------------------------------

constexpr std::uint16_t kBmpSignature = 0x4D42;  // "BM"
constexpr std::uint32_t kBiRgb = 0;

struct BitmapFileHeader {
  std::uint16_t Type = kBmpSignature;
  std::uint32_t Size = 0;
  std::uint16_t Reserved1 = 0;
  std::uint16_t Reserved2 = 0;
  std::uint32_t OffBits = 0;
};

struct BitmapInfoHeader {
  std::uint32_t Size = kBmpInfoHeaderSize;
  std::int32_t Width = 0;
  std::int32_t Height = 0;  // positive: bottom-up rows
  std::uint16_t Planes = 1;
  std::uint16_t BitCount = 0;
  std::uint32_t Compression = kBiRgb;
  std::uint32_t SizeImage = 0;
  std::int32_t XPelsPerMeter = 0;
  std::int32_t YPelsPerMeter = 0;
  std::uint32_t ClrUsed = 0;
  std::uint32_t ClrImportant = 0;
};

// Puts fields into a fixed-size record, little-endian whatever the host. constexpr so that the
// static_asserts below prove each serializer fills its record exactly: an overrun or a short
// record fails to compile.
template <std::size_t N>
class LittleEndianRecord {
 public:
  constexpr LittleEndianRecord& U16(std::uint16_t v) { return Bytes(v, 2); }
  constexpr LittleEndianRecord& U32(std::uint32_t v) { return Bytes(v, 4); }
  constexpr LittleEndianRecord& I32(std::int32_t v) {
    return Bytes(static_cast<std::uint32_t>(v), 4);
  }
  constexpr std::array<std::uint8_t, N> Done() const {
    if (pos_ != N) throw "record not filled exactly";
    return bytes_;
  }

 private:
  constexpr LittleEndianRecord& Bytes(std::uint32_t v, int count) {
    for (int i = 0; i < count; ++i) bytes_.at(pos_++) = static_cast<std::uint8_t>(v >> (8 * i));
    return *this;
  }
  std::array<std::uint8_t, N> bytes_{};
  std::size_t pos_ = 0;
};

constexpr std::array<std::uint8_t, kBmpFileHeaderSize> Serialize(const BitmapFileHeader& h) {
  return LittleEndianRecord<kBmpFileHeaderSize>()
      .U16(h.Type)
      .U32(h.Size)
      .U16(h.Reserved1)
      .U16(h.Reserved2)
      .U32(h.OffBits)
      .Done();
}

constexpr std::array<std::uint8_t, kBmpInfoHeaderSize> Serialize(const BitmapInfoHeader& h) {
  return LittleEndianRecord<kBmpInfoHeaderSize>()
      .U32(h.Size)
      .I32(h.Width)
      .I32(h.Height)
      .U16(h.Planes)
      .U16(h.BitCount)
      .U32(h.Compression)
      .U32(h.SizeImage)
      .I32(h.XPelsPerMeter)
      .I32(h.YPelsPerMeter)
      .U32(h.ClrUsed)
      .U32(h.ClrImportant)
      .Done();
}

static_assert(Serialize(BitmapFileHeader{})[0] == 'B' && Serialize(BitmapFileHeader{})[1] == 'M');
static_assert(Serialize(BitmapInfoHeader{})[0] == kBmpInfoHeaderSize);

std::vector<std::uint8_t> SerializeColorTable(const std::vector<std::uint32_t>& table) {
  std::vector<std::uint8_t> out;
  out.reserve(table.size() * kBmpColorEntrySize);
  for (std::uint32_t rgb : table) {
    out.push_back(static_cast<std::uint8_t>(rgb));        // blue
    out.push_back(static_cast<std::uint8_t>(rgb >> 8));   // green
    out.push_back(static_cast<std::uint8_t>(rgb >> 16));  // red
    out.push_back(0);
  }
  return out;
}

// ---- Conversion into the device-independent form -----------------------------------------

using pixels::Load16;
using pixels::Load32;

using pixels::ColourReader;

// The table that indexes at `bits` per pixel refer to: the palette's colours (padded to 2^bits
// entries), or at true colour the colour of every pixel value.
std::vector<std::uint32_t> ColorTableFor(const PixelFormat& f, std::uint32_t entries) {
  if (f.BitsPerPixel == 1) return {0x000000, 0xFFFFFF};
  std::vector<std::uint32_t> table(entries, 0);
  if (f.IsPalette()) {
    std::copy_n(f.Palette.begin(), std::min<std::size_t>(f.Palette.size(), entries), table.begin());
  } else {
    const ColourReader colour(f);
    for (std::uint32_t i = 0; i < entries; ++i) table[i] = colour.Rgb(i);
  }
  return table;
}

PixelFormat DibFormat(int bitCount, const std::vector<std::uint32_t>& table) {
  switch (bitCount) {
    case 32:
      return PixelFormat::Rgb32();
    case 24:
      return PixelFormat::Rgb24();
    case 16:
      return PixelFormat::Rgb555();
    case 1:
      return PixelFormat::Mono();
    default:
      return PixelFormat::Indexed(bitCount, table);
  }
}

// Converts one row of `width` source pixels into its device-independent bytes (without the fill
// bytes that follow). Chosen once per image.
using RowConverter = void (*)(const std::uint8_t* src, std::uint8_t* dst, int width,
                              const ColourReader& colour);

// `Stream`: the rows go to memory that is not read again soon (a fresh frame-sized buffer, read
// next by the write to the file), so streaming stores spare reading its lines in first, as a large
// memcpy does.
template <bool Stream>
void RowX8R8G8B8(const std::uint8_t* src, std::uint8_t* dst, int width, const ColourReader&) {
  // The same bytes with the unused top byte cleared: readers take a non-zero fourth byte as alpha.
  // This is the common grab and the one measured against a plain copy: 16 bytes at a time.
  int x = 0;
#if defined(__SSE2__)
  const __m128i colourBits = _mm_set1_epi32(0x00FFFFFF);
  if (Stream && reinterpret_cast<std::uintptr_t>(dst) % 16 == 0) {
    for (; x + 4 <= width; x += 4) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * x));
      _mm_stream_si128(reinterpret_cast<__m128i*>(dst + 4 * x), _mm_and_si128(v, colourBits));
    }
    _mm_sfence();
  }
  for (; x + 4 <= width; x += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * x));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * x), _mm_and_si128(v, colourBits));
  }
#endif
  for (; x < width; ++x) {
    dst[4 * x] = src[4 * x];
    dst[4 * x + 1] = src[4 * x + 1];
    dst[4 * x + 2] = src[4 * x + 2];
    dst[4 * x + 3] = 0;
  }
}

// Any masks of at least 8 bits each (x2r10g10b10, b8g8r8): the top 8 bits of a channel are one
// shift away.
void RowWideMasksTo32(const std::uint8_t* src, std::uint8_t* dst, int width,
                      const ColourReader& colour) {
  const int r = colour.TopShift8(0), g = colour.TopShift8(1), b = colour.TopShift8(2);
  int x = 0;
#if defined(__SSE2__)
  // Four pixels at a time: each channel's top byte shifted down, masked and put in its place.
  const __m128i byte = _mm_set1_epi32(0xFF);
  const __m128i rs = _mm_cvtsi32_si128(r), gs = _mm_cvtsi32_si128(g), bs = _mm_cvtsi32_si128(b);
  for (; x + 4 <= width; x += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * x));
    const __m128i out =
        _mm_or_si128(_mm_and_si128(_mm_srl_epi32(v, bs), byte),
                     _mm_or_si128(_mm_slli_epi32(_mm_and_si128(_mm_srl_epi32(v, gs), byte), 8),
                                  _mm_slli_epi32(_mm_and_si128(_mm_srl_epi32(v, rs), byte), 16)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * x), out);
  }
#endif
  for (; x < width; ++x) {
    const std::uint32_t v = Load32(src + 4 * x);
    dst[4 * x] = static_cast<std::uint8_t>(v >> b);
    dst[4 * x + 1] = static_cast<std::uint8_t>(v >> g);
    dst[4 * x + 2] = static_cast<std::uint8_t>(v >> r);
    dst[4 * x + 3] = 0;
  }
}

template <int SourceBits>
void RowTo32(const std::uint8_t* src, std::uint8_t* dst, int width, const ColourReader& colour) {
  for (int x = 0; x < width; ++x) {
    std::uint32_t r, g, b;
    colour.Channels(pixels::Load(src, x, SourceBits), 8, r, g, b);
    dst[4 * x] = static_cast<std::uint8_t>(b);
    dst[4 * x + 1] = static_cast<std::uint8_t>(g);
    dst[4 * x + 2] = static_cast<std::uint8_t>(r);
    dst[4 * x + 3] = 0;
  }
}

template <int SourceBits>
void RowTo24(const std::uint8_t* src, std::uint8_t* dst, int width, const ColourReader& colour) {
  for (int x = 0; x < width; ++x) {
    std::uint32_t r, g, b;
    colour.Channels(pixels::Load(src, x, SourceBits), 8, r, g, b);
    dst[3 * x] = static_cast<std::uint8_t>(b);
    dst[3 * x + 1] = static_cast<std::uint8_t>(g);
    dst[3 * x + 2] = static_cast<std::uint8_t>(r);
  }
}

void RowCopy24(const std::uint8_t* src, std::uint8_t* dst, int width, const ColourReader&) {
  std::memcpy(dst, src, 3 * static_cast<std::size_t>(width));
}

// Red moves down one bit over green's lowest bit, which the file has no room for.
constexpr std::uint32_t From565(std::uint32_t v) {
  return ((v >> 1) & 0x7FE0) | (v & 0x001F);
}
// Bit 15 is not part of a 5-5-5 pixel: readers may take it for something else.
constexpr std::uint32_t From555(std::uint32_t v) {
  return v & 0x7FFF;
}

// The 16-bit rows: 8 pixels at a time, streamed into fresh rows as the 32-bit ones are, and
// then one at a time for what is left.
template <bool Stream, std::uint32_t (*Pixel)(std::uint32_t)>
void Row16(const std::uint8_t* src, std::uint8_t* dst, int width, const ColourReader&) {
  int x = 0;
#if defined(__SSE2__)
  const auto eight = [](__m128i v) {
    if constexpr (Pixel == From565)
      return _mm_or_si128(_mm_and_si128(_mm_srli_epi16(v, 1), _mm_set1_epi16(0x7FE0)),
                          _mm_and_si128(v, _mm_set1_epi16(0x001F)));
    else
      return _mm_and_si128(v, _mm_set1_epi16(0x7FFF));
  };
  if (Stream && reinterpret_cast<std::uintptr_t>(dst) % 16 == 0) {
    for (; x + 8 <= width; x += 8) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * x));
      _mm_stream_si128(reinterpret_cast<__m128i*>(dst + 2 * x), eight(v));
    }
    _mm_sfence();
  }
  for (; x + 8 <= width; x += 8) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * x));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * x), eight(v));
  }
#endif
  for (; x < width; ++x) pixels::Store16(dst + 2 * x, Pixel(Load16(src + 2 * x)));
}

void RowTo555(const std::uint8_t* src, std::uint8_t* dst, int width, const ColourReader& colour) {
  for (int x = 0; x < width; ++x) {
    std::uint32_t r, g, b;
    colour.Channels(Load16(src + 2 * x), 5, r, g, b);
    pixels::Store16(dst + 2 * x, (r << 10) | (g << 5) | b);
  }
}

// A channel whose top 8 bits are one shift and a byte away: 8 bits or more, and no hole among them.
bool WholeBytes(std::uint32_t mask) {
  const int bits = pixels::Channel(mask).Bits();
  return bits >= 8 && std::popcount(mask) == bits;
}

RowConverter ConverterFor(const PixelFormat& f, bool intoFreshRows) {
  switch (f.BitsPerPixel) {
    case 32:
      if (f.HasMasks(0xFF0000, 0x00FF00, 0x0000FF))
        return intoFreshRows ? RowX8R8G8B8<true> : RowX8R8G8B8<false>;
      if (WholeBytes(f.RedMask) && WholeBytes(f.GreenMask) && WholeBytes(f.BlueMask))
        return RowWideMasksTo32;
      return RowTo32<32>;
    case 24:
      if (f.HasMasks(0xFF0000, 0x00FF00, 0x0000FF)) return RowCopy24;
      return RowTo24<24>;
    case 16:
      if (f.HasMasks(0xF800, 0x07E0, 0x001F))
        return intoFreshRows ? Row16<true, From565> : Row16<false, From565>;
      if (f.HasMasks(0x7C00, 0x03E0, 0x001F))
        return intoFreshRows ? Row16<true, From555> : Row16<false, From555>;
      return RowTo555;
    default:
      return nullptr;  // indexes: copied as they are
  }
}

// Storage for the converted rows: allocated once and left uninitialised, since every byte of it is
// written exactly once by the conversion.
std::shared_ptr<PixelBuffer> AllocateRows(int width, int height, const BmpLayout& layout,
                                          PixelFormat format) {
  const std::size_t size = static_cast<std::size_t>(layout.ImageSize);
  std::unique_ptr<std::uint8_t, decltype(&std::free)> data(
      static_cast<std::uint8_t*>(std::malloc(size ? size : 1)), &std::free);
  if (!data) throw EOutOfResources(SOutOfResources);
  auto buffer = std::make_shared<PixelBuffer>(width, height, static_cast<int>(layout.RowStride),
                                              std::move(format), data.get(),
                                              [](std::uint8_t* p) { std::free(p); });
  data.release();
  return buffer;
}

// Converts one row of the source into its device-independent bytes, fill bytes included.
class RowWriter {
 public:
  RowWriter(const PixelFormat& f, int width, const BmpLayout& layout, bool intoFreshRows)
      : width_(width),
        bits_(f.BitsPerPixel),
        stride_(static_cast<std::size_t>(layout.RowStride)),
        used_(pixels::UsedBytes(width, f.BitsPerPixel)),
        convert_(ConverterFor(f, intoFreshRows)),
        colour_(f) {}

  // `src` and `dst` do not overlap.
  void operator()(const std::uint8_t* src, std::uint8_t* dst) const {
    if (convert_)
      convert_(src, dst, width_, colour_);
    else
      pixels::CopyIndexes(src, dst, width_, bits_);
    std::memset(dst + used_, 0, stride_ - used_);
  }

 private:
  int width_, bits_;
  std::size_t stride_, used_;
  RowConverter convert_;
  ColourReader colour_;
};

// The layout of `pixels`' file, and the DIB's header fields; throws when no file can hold them.
BmpLayout CheckedLayout(const PixelBuffer& pixels, TDib& dib) {
  const PixelFormat& f = pixels.Format();
  const int width = pixels.Width(), height = pixels.Height(), bits = f.BitsPerPixel;
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
    throw EOutOfResources(SOutOfResources);
  const BmpLayout layout = BmpLayout::For(width, height, bits);
  if (width < 0 || height < 0 || !layout.Representable() || layout.RowStride > INT32_MAX)
    throw EOutOfResources(SOutOfResources);
  dib.Width = width;
  dib.Height = height;
  dib.BitCount = bits;
  if (layout.ColorCount) dib.ColorTable = ColorTableFor(f, layout.ColorCount);
  return layout;
}

// Below this the rows stay in the cache for the write that follows; above it they would not anyway.
constexpr std::uint64_t kStreamingSize = 4u << 20;

std::shared_ptr<TDib> Convert(const PixelBuffer& pixels) {
  auto dib = std::make_shared<TDib>();
  const BmpLayout layout = CheckedLayout(pixels, *dib);
  const int height = dib->Height;
  dib->Bits = AllocateRows(dib->Width, height, layout, DibFormat(dib->BitCount, dib->ColorTable));
  const RowWriter write(pixels.Format(), dib->Width, layout, layout.ImageSize >= kStreamingSize);
  for (int y = 0; y < height; ++y)
    write(pixels.Row(y), dib->Bits->Row(height - 1 - y));  // bottom row first
  return dib;
}

// The rows are swapped pairwise, top with bottom, through one row of scratch space, so that each
// page of the frame is read and written once.
std::shared_ptr<TDib> ConvertInPlace(std::shared_ptr<PixelBuffer> pixels) {
  auto dib = std::make_shared<TDib>();
  const BmpLayout layout = CheckedLayout(*pixels, *dib);
  const int height = dib->Height;
  const RowWriter write(pixels->Format(), dib->Width, layout,
                        false);  // the scratch row is read at once
  std::vector<std::uint8_t> scratch(static_cast<std::size_t>(layout.RowStride));
  for (int top = 0, bottom = height - 1; top <= bottom; ++top, --bottom) {
    write(pixels->Row(top), scratch.data());
    if (top != bottom) write(pixels->Row(bottom), pixels->Row(top));
    std::memcpy(pixels->Row(bottom), scratch.data(), scratch.size());
  }
  std::uint8_t* data = pixels->Data();
  // The DIB's buffer keeps the source's, which knows how to release its memory (an XImage).
  dib->Bits = std::make_shared<PixelBuffer>(dib->Width, height, static_cast<int>(layout.RowStride),
                                            DibFormat(dib->BitCount, dib->ColorTable), data,
                                            [source = std::move(pixels)](std::uint8_t*) {});
  return dib;
}

// ---- Writing --------------------------------------------------------------------------------

// The file's layout for `dib`, checked against what the DIB holds.
BmpLayout DibLayout(const TDib& dib) {
  const BmpLayout layout = BmpLayout::For(dib.Width, dib.Height, dib.BitCount);
  if (!dib.Bits || dib.Bits->Stride() != static_cast<std::int64_t>(layout.RowStride) ||
      dib.Bits->Height() != dib.Height || dib.ColorTable.size() != layout.ColorCount ||
      !layout.Representable())
    throw EInvalidOperation("Not a device-independent bitmap");
  return layout;
}

// The file header, the information header, the colour table (none when it is empty) and the
// pixel array, each as one write; false at the first that fails.
bool WriteHead(const TBlockWriter& write, const TDib& dib, const BmpLayout& layout) {
  BitmapFileHeader fileHeader;
  fileHeader.Size = static_cast<std::uint32_t>(layout.FileSize);
  fileHeader.OffBits = static_cast<std::uint32_t>(layout.PixelOffset);
  BitmapInfoHeader infoHeader;
  infoHeader.Width = dib.Width;
  infoHeader.Height = dib.Height;
  infoHeader.BitCount = static_cast<std::uint16_t>(dib.BitCount);
  infoHeader.SizeImage = static_cast<std::uint32_t>(layout.ImageSize);
  infoHeader.ClrUsed = layout.ColorCount;
  const auto fileBytes = Serialize(fileHeader);
  const auto infoBytes = Serialize(infoHeader);
  const auto tableBytes = SerializeColorTable(dib.ColorTable);
  return write(fileBytes.data(), fileBytes.size()) && write(infoBytes.data(), infoBytes.size()) &&
         (tableBytes.empty() || write(tableBytes.data(), tableBytes.size()));
}

bool WriteParts(const TBlockWriter& write, const TDib& dib, const BmpLayout& layout) {
  return WriteHead(write, dib, layout) && write(dib.Bits->Data(), layout.ImageSize);
}

}  // namespace

std::shared_ptr<TDib> MakeDib(const PixelBuffer& pixels) {
  try {
    return Convert(pixels);
  } catch (const std::bad_alloc&) {
    throw EOutOfResources(SOutOfResources);
  }
}

std::shared_ptr<TDib> MakeDibInPlace(std::shared_ptr<PixelBuffer> pixels) {
  if (!pixels) throw EInvalidOperation("Not a device-independent bitmap");
  try {
    const BmpLayout layout =
        BmpLayout::For(pixels->Width(), pixels->Height(), pixels->Format().BitsPerPixel);
    if (pixels.use_count() == 1 && static_cast<std::uint64_t>(pixels->Stride()) == layout.RowStride)
      return ConvertInPlace(std::move(pixels));
    return Convert(*pixels);
  } catch (const std::bad_alloc&) {
    throw EOutOfResources(SOutOfResources);
  }
}

void SaveBmpFile(const std::string& path, const TDib& dib) {
  const BmpLayout layout = DibLayout(dib);
  SaveFileAtomically(path,
                     [&](const TBlockWriter& write) { return WriteParts(write, dib, layout); });
}

std::vector<std::uint8_t> BmpFileBytes(const TDib& dib) {
  const BmpLayout layout = DibLayout(dib);
  std::vector<std::uint8_t> bytes;
  try {
    // Grown write by write, the vector would copy a frame's bytes several times over.
    bytes.reserve(layout.FileSize);
  } catch (const std::bad_alloc&) {
    throw EOutOfResources(SOutOfResources);
  }
  WriteParts(
      [&](const void* data, std::uint64_t size) {
        const auto* p = static_cast<const std::uint8_t*>(data);
        bytes.insert(bytes.end(), p, p + size);
        return true;
      },
      dib, layout);
  return bytes;
}

TBmpFileParts BmpFileParts(const TDib& dib) {
  const BmpLayout layout = DibLayout(dib);
  TBmpFileParts parts;
  parts.PixelBytes = layout.ImageSize;
  WriteHead(
      [&](const void* data, std::uint64_t size) {
        const auto* p = static_cast<const std::uint8_t*>(data);
        parts.Head.insert(parts.Head.end(), p, p + size);
        return true;
      },
      dib, layout);
  return parts;
}

TBmpImage::TBmpImage(TBitmap& bitmap) : dib_(MakeDibInPlace(bitmap.ReleasePixels())) {}

void TBmpImage::SaveToFile(const std::string& path) const {
  SaveBmpFile(path, *dib_);
}

void TBmpImage::WriteTo(int fd) const {
  const TBlockWriter write = [fd](const void* data, std::uint64_t size) {
    return WriteAll(fd, data, size);
  };
  if (!Write(write)) throw EWriteError(SWriteError);
}

bool TBmpImage::Write(const TBlockWriter& write) const {
  return WriteParts(write, *dib_, DibLayout(*dib_));
}

}  // namespace vcl

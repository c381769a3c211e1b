#pragma once
// Reading written BMP files back: a header parser of our own, written from the file format and
// not from the writer, and four independent decoders (Pillow, ImageMagick, netpbm, gdk-pixbuf)
// that each turn a file into plain RGB pixels.
//
//   auto image = quorvane::test::ReadBmp(quorvane::test::BmpReader::Pillow, path);
//   ASSERT_TRUE(image.Error.empty()) << image.Error;
//   EXPECT_EQ(image.At(0, 0), 0xFF0000u);
#include <cstdint>
#include <string>
#include <vector>

namespace quorvane::test {

// Every field of the two headers, as read from the file's bytes.
struct BmpHeaders {
  std::uint16_t Type = 0;
  std::uint32_t FileSize = 0;
  std::uint16_t Reserved1 = 0, Reserved2 = 0;
  std::uint32_t OffBits = 0;
  std::uint32_t InfoSize = 0;
  std::int32_t Width = 0, Height = 0;
  std::uint16_t Planes = 0, BitCount = 0;
  std::uint32_t Compression = 0, SizeImage = 0;
  std::int32_t XPelsPerMeter = 0, YPelsPerMeter = 0;
  std::uint32_t ClrUsed = 0, ClrImportant = 0;
  std::vector<std::uint32_t> ColorTable;         // 0x00RRGGBB of each entry
  std::vector<std::uint8_t> ColorTableReserved;  // the fourth byte of each entry
};

// Parses the 14 + 40 header bytes and the colour table; false (with `error`) when the file is too
// short for them.
bool ParseBmpHeaders(const std::vector<std::uint8_t>& file, BmpHeaders& headers,
                     std::string& error);

std::vector<std::uint8_t> ReadBinaryFile(const std::string& path);
// Writes `bytes` as the file at `path` and returns the path.
std::string WriteBinaryFile(const std::string& path, const std::vector<std::uint8_t>& bytes);

// Decoded pixels, rows top-down, 0x00RRGGBB each.
struct RgbImage {
  int Width = 0, Height = 0;
  std::vector<std::uint32_t> Pixels;
  std::string Error;  // non-empty when the reader refused or failed
  std::uint32_t At(int x, int y) const { return Pixels[static_cast<std::size_t>(y) * Width + x]; }
};

enum class BmpReader { Pillow, ImageMagick, Netpbm, GdkPixbuf };
const char* ReaderName(BmpReader reader);
inline constexpr BmpReader kAllBmpReaders[] = {BmpReader::Pillow, BmpReader::ImageMagick,
                                               BmpReader::Netpbm, BmpReader::GdkPixbuf};

RgbImage ReadBmp(BmpReader reader, const std::string& path);

// The same readers on a PNG file (netpbm's is pngtopnm).
RgbImage ReadPng(BmpReader reader, const std::string& path);
// The same readers on a JPEG file (netpbm's is jpegtopnm).
RgbImage ReadJpeg(BmpReader reader, const std::string& path);
// pngcheck's verdict on a PNG file: empty when it finds nothing wrong, else what it said.
std::string PngCheckErrors(const std::string& path);

// ImageMagick's view of the alpha channel (`identify -format %A`): "False" or "Undefined" when it
// sees none.
std::string ImageMagickAlpha(const std::string& path);

// Decodes a binary or plain PNM (P1 to P6) into RGB; used for the readers' output.
RgbImage DecodePnm(const std::string& bytes);

}  // namespace quorvane::test

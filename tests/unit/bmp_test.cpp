// The device-independent form and the BMP file written from it, checked byte by byte against the
// file format and read back by four independent decoders.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "tests/support/Process.h"
#include "tests/support/bmp_fixtures.h"
#include "tests/support/bmp_readers.h"
#include "vcl/core/Bmp.h"
#include "vcl/core/ScreenDevice.h"
#include "vcl/core/SysUtils.h"

namespace {

using namespace quorvane::test;
using vcl::PixelFormat;

// The row's bits are rounded up to whole 32-bit words and given in bytes: 101 pixels at 24 bits
// are 2424 bits, so 76 words or 304 bytes, while a single pixel at 1 bit still takes 4. The
// product is formed in 64 bits, so a large width cannot overflow it.
std::uint64_t RowLength(int width, int bits) {
  return ((std::uint64_t(width) * bits + 31) / 32) * 4;
}

// Colours are compared through this text so that a failed expectation prints 0xff0000 rather than
// a decimal number.
std::string Hex(std::uint32_t v) {
  std::ostringstream s;
  s << "0x" << std::hex << v;
  return s.str();
}

// Reads the pixel array as the format defines it, and checks on the way what a reader may trip
// over: every fill byte and spare bit 0, the fourth byte of a 32-bit pixel 0, bit 15 of a 16-bit
// pixel 0. Returns the colours top-down.
RgbImage DecodeStrictly(const std::vector<std::uint8_t>& file, const BmpHeaders& h) {
  RgbImage image;
  image.Width = h.Width;
  image.Height = h.Height;
  image.Pixels.resize(std::size_t(h.Width) * h.Height);
  const std::uint64_t r = RowLength(h.Width, h.BitCount);
  std::ostringstream problems;
  for (int fileRow = 0; fileRow < h.Height; ++fileRow) {
    // OffBits skips the headers and the colour table. Rows are stored bottom-up, so with three
    // rows file row 0 is y = 2 and file row 2 is y = 0.
    const std::uint8_t* row = file.data() + h.OffBits + fileRow * r;
    const int y = h.Height - 1 - fileRow;
    for (int x = 0; x < h.Width; ++x) {
      std::uint32_t rgb = 0;
      switch (h.BitCount) {
        case 32:
          if (row[4 * x + 3] != 0)
            problems << "fourth byte of (" << x << "," << y << ") is not 0; ";
          [[fallthrough]];
        case 24: {
          // A 32-bit pixel falls through to here with n = 4, a 24-bit one comes with n = 3. Blue,
          // green and red lie in the same order in both, so just the step between pixels differs.
          const int n = h.BitCount / 8;
          rgb = (std::uint32_t(row[n * x + 2]) << 16) | (row[n * x + 1] << 8) | row[n * x];
          break;
        }
        case 16: {
          const std::uint32_t v = row[2 * x] | (row[2 * x + 1] << 8);
          if (v & 0x8000) problems << "bit 15 of (" << x << "," << y << ") is set; ";
          // Each 5-bit channel goes to the top of its byte and the low three bits stay 0: 0x7C00
          // gives 0xF80000, not 0xFF0000. The colours it is compared with must have the same form.
          rgb = (((v >> 10) & 0x1F) << 19) | (((v >> 5) & 0x1F) << 11) | ((v & 0x1F) << 3);
          break;
        }
        default: {
          const int bit = x * h.BitCount;
          // Indexes are packed from the high bits down. At 4 bits, x = 3 starts at bit 12, which
          // is byte 1 with a shift of 8 - 4 - 4 = 0, the low half. At 8 bits the shift is 0 and
          // the mask keeps the whole byte.
          const std::uint32_t index =
              (row[bit / 8] >> (8 - h.BitCount - bit % 8)) & ((1u << h.BitCount) - 1);
          // at() throws on an index past the table's end instead of reading whatever lies behind
          // it.
          rgb = h.ColorTable.at(index);
        }
      }
      image.Pixels[std::size_t(y) * h.Width + x] = rgb;
    }
    const std::uint64_t usedBits = std::uint64_t(h.Width) * h.BitCount;
    // The fill runs from the end of the last pixel to the end of the row, bits 2424 to 2431 for
    // 101 pixels of 24 bits. The loop stops at the first set bit, so a bad row is named once.
    for (std::uint64_t bit = usedBits; bit < r * 8; ++bit)
      if ((row[bit / 8] >> (7 - bit % 8)) & 1) {
        problems << "fill bit " << bit << " of file row " << fileRow << " is set; ";
        break;
      }
  }
  // Problems are collected, not asserted, so the colours come back even when the padding is wrong.
  // The caller has to look at Error itself.
  image.Error = problems.str();
  return image;
}

// Writes `pixels` and checks every header field and every pixel of the result.
void CheckFile(const vcl::PixelBuffer& pixels,
               const std::function<std::uint32_t(int, int)>& expected, const std::string& path) {
  // A failing ASSERT leaves just this function; the calling test carries on with its next
  // statement.
  const auto dib = vcl::MakeDib(pixels);
  const int w = pixels.Width(), h = pixels.Height(), d = pixels.Format().BitsPerPixel;
  ASSERT_EQ(dib->Width, w);
  ASSERT_EQ(dib->Height, h);
  ASSERT_EQ(dib->BitCount, d);
  vcl::SaveBmpFile(path, *dib);

  const auto file = ReadBinaryFile(path);
  BmpHeaders hd;
  std::string error;
  ASSERT_TRUE(ParseBmpHeaders(file, hd, error)) << error;
  // Up to 8 bits the table has an entry for each possible index, above that none. At 1 bit this
  // puts the pixels at offset 14 + 40 + 8 = 62, at 8 bits at 1078, at 24 bits at 54.
  const std::uint64_t r = RowLength(w, d), s = r * h;
  const std::uint32_t n = d <= 8 ? 1u << d : 0;
  EXPECT_EQ(hd.Type, 0x4D42);
  EXPECT_EQ(hd.FileSize, file.size());
  EXPECT_EQ(hd.FileSize, 14 + 40 + 4 * n + s);
  EXPECT_EQ(hd.Reserved1, 0);
  EXPECT_EQ(hd.Reserved2, 0);
  EXPECT_EQ(hd.OffBits, 14 + 40 + 4 * n);
  EXPECT_EQ(hd.InfoSize, 40u);
  EXPECT_EQ(hd.Width, w);
  EXPECT_EQ(hd.Height, h);
  EXPECT_EQ(hd.Planes, 1);
  EXPECT_EQ(hd.BitCount, d);
  EXPECT_EQ(hd.Compression, 0u);
  EXPECT_EQ(hd.SizeImage, s);
  EXPECT_EQ(hd.XPelsPerMeter, 0);
  EXPECT_EQ(hd.YPelsPerMeter, 0);
  EXPECT_EQ(hd.ClrUsed, n);
  EXPECT_EQ(hd.ClrImportant, 0u);
  // Fatal, because the loop below indexes the table up to n.
  ASSERT_EQ(hd.ColorTable.size(), n);
  for (std::uint8_t reserved : hd.ColorTableReserved) EXPECT_EQ(reserved, 0);

  // The colour table: black and white at 1 bit, else the palette padded with zero entries.
  const PixelFormat& f = pixels.Format();
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint32_t want = 0;
    if (d == 1)
      want = i ? 0xFFFFFF : 0;
    else if (i < f.Palette.size())
      want = f.Palette[i];
    EXPECT_EQ(Hex(hd.ColorTable[i]), Hex(want)) << "colour table entry " << i;
  }

  const RgbImage decoded = DecodeStrictly(file, hd);
  EXPECT_EQ(decoded.Error, "");
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      ASSERT_EQ(Hex(decoded.At(x, y)), Hex(Expected(f, expected(x, y))))
          << "pixel (" << x << "," << y << ")";
}

// ---- Every depth, every row padding -------------------------------------------------------

struct LayoutCase {
  std::string Format;
  int Width, Height;
};

// With one row, top and bottom are the same; with three, the outer rows change places and the
// middle one stays. The widths run to 33 at 1 bit but just to 2 at 32 bits, where no row needs
// fill.
std::vector<LayoutCase> LayoutCases() {
  std::vector<LayoutCase> cases;
  for (const auto& source : SourceFormats()) {
    const int d = source.Format.BitsPerPixel;
    // Widths 1 .. 32/D + 1 (at least 4 + 1 at 24 bits) give every remainder of W × D mod 32.
    const int widths = d == 24 ? 5 : 32 / d + 1;
    for (int w = 1; w <= widths; ++w)
      for (int h : {1, 3}) cases.push_back({source.Name, w, h});
  }
  return cases;
}

class BmpLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(BmpLayoutTest, HeadersTableRowsAndFillFollowTheFormat) {
  const LayoutCase& c = GetParam();
  const PixelFormat& f = SourceFormatNamed(c.Format).Format;
  const auto colour = [&](int x, int y) { return PatternColour(f, x, y); };
  const auto pixels = MakePixels(f, c.Width, c.Height, colour);
  TempDir dir;
  CheckFile(*pixels, colour, dir.File("pattern.bmp"));

  // Converted where they lie (rows of the file's length, nobody else holding them): the same bytes.
  const auto dib = vcl::MakeDib(*pixels);
  // The temporary is the sole owner of its pixels and the 0 leaves no extra row length. Both are
  // needed for a conversion in place; otherwise the pixels would be copied and this would test the
  // same path twice.
  const auto inPlace = vcl::MakeDibInPlace(MakePixels(f, c.Width, c.Height, colour, 0));
  // Fatal, because the size computed from one stride is used below to read both buffers.
  ASSERT_EQ(inPlace->Bits->Stride(), dib->Bits->Stride());
  EXPECT_EQ(inPlace->ColorTable, dib->ColorTable);
  const std::size_t size = std::size_t(dib->Bits->Stride()) * c.Height;
  EXPECT_EQ(std::vector<std::uint8_t>(inPlace->Bits->Data(), inPlace->Bits->Data() + size),
            std::vector<std::uint8_t>(dib->Bits->Data(), dib->Bits->Data() + size));
}

// Test names may hold just letters, digits and underscores and must differ within the suite, hence
// names such as x8r8g8b8_2x3.
INSTANTIATE_TEST_SUITE_P(AllDepths, BmpLayoutTest, ::testing::ValuesIn(LayoutCases()),
                         [](const auto& info) {
                           return info.param.Format + "_" + std::to_string(info.param.Width) + "x" +
                                  std::to_string(info.param.Height);
                         });

// ---- Independent readers ----------------------------------------------------------------

struct ReaderCase {
  std::string Format;
  bool F;  // the "F", else a 7 × 3 pattern (odd row padding at every depth below 32)
};

class BmpReadersTest : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(BmpReadersTest, EveryReaderSeesTheFixturesColours) {
  const ReaderCase& c = GetParam();
  const PixelFormat& f = SourceFormatNamed(c.Format).Format;
  const std::function<std::uint32_t(int, int)> colour = [&](int x, int y) {
    return c.F ? FColour(f, x, y) : PatternColour(f, x, y);
  };
  // The pixels and the colour function must describe the same picture, since the function is what
  // the readers' results are compared with further down.
  const auto pixels = c.F ? MakeF(f) : MakePixels(f, 7, 3, colour);
  TempDir dir;
  const std::string path = dir.File("grab.bmp");
  vcl::SaveBmpFile(path, *vcl::MakeDib(*pixels));

  for (BmpReader reader : kAllBmpReaders) {
    SCOPED_TRACE(ReaderName(reader));
    const RgbImage image = ReadBmp(reader, path);
    // A reader that fails says so in Error. Checking that and the size first keeps the pixel loops
    // from comparing a picture that was not read or has another shape.
    ASSERT_EQ(image.Error, "");
    ASSERT_EQ(image.Width, pixels->Width());
    ASSERT_EQ(image.Height, pixels->Height());
    for (int y = 0; y < image.Height; ++y)
      for (int x = 0; x < image.Width; ++x) {
        // Readers widen 5 bits to 8 each in their own way: compare what the file holds.
        const std::uint32_t got = f.BitsPerPixel == 16 ? Top5(image.At(x, y)) : image.At(x, y);
        ASSERT_EQ(Hex(got), Hex(Expected(f, colour(x, y)))) << "pixel (" << x << "," << y << ")";
      }
  }
  // The fourth byte of a 32-bit pixel is 0. A reader that took it for alpha would see a wholly
  // transparent picture, so ImageMagick must report that there is no alpha, in either of its two
  // words for it.
  if (f.BitsPerPixel == 32) {
    const std::string alpha = ImageMagickAlpha(path);
    EXPECT_TRUE(alpha == "False" || alpha == "Undefined") << alpha;
  }
}

std::vector<ReaderCase> ReaderCases() {
  std::vector<ReaderCase> cases;
  for (const auto& source : SourceFormats())
    for (bool f : {true, false}) cases.push_back({source.Name, f});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(AllDepths, BmpReadersTest, ::testing::ValuesIn(ReaderCases()),
                         [](const auto& info) {
                           return info.param.Format + (info.param.F ? "_F" : "_7x3");
                         });

// ---- Sizes of real grabs ------------------------------------------------------------------

TEST(BmpFile, FullHdAt32BitsIs8294454BytesWithPixelsAtOffset54BottomRowFirst) {
  const PixelFormat& f = SourceFormatNamed("x8r8g8b8").Format;
  // Each row a colour of its own, so that the order of the rows shows.
  const auto pixels = MakePixels(f, 1920, 1080, [](int x, int y) {
    // A row number up to 1079 does not fit one byte, so its high part goes to red and its low byte
    // to green. Blue carries the low byte of x, which shows a shift within a row.
    return std::uint32_t(y >> 8) << 16 | std::uint32_t(y & 0xFF) << 8 | std::uint32_t(x & 0xFF);
  });
  TempDir dir;
  const std::string path = dir.File("full.bmp");
  vcl::SaveBmpFile(path, *vcl::MakeDib(*pixels));
  const auto file = ReadBinaryFile(path);
  BmpHeaders h;
  std::string error;
  ASSERT_TRUE(ParseBmpHeaders(file, h, error)) << error;
  // 1920 pixels of 4 bytes make rows of 7680 bytes without fill; 1080 of them are 8294400 bytes,
  // and the headers add 54.
  EXPECT_EQ(file.size(), 8294454u);
  EXPECT_EQ(h.FileSize, 8294454u);
  EXPECT_EQ(h.OffBits, 54u);
  EXPECT_EQ(h.SizeImage, 8294400u);
  // First stored pixel: the bottom row's left pixel (y = 1079 = 0x437), B, G, R, 0.
  const std::uint8_t first[] = {0x00, 0x37, 0x04, 0x00};
  EXPECT_EQ(std::memcmp(file.data() + 54, first, 4), 0);
  // Last stored row: the top row.
  const std::uint8_t top[] = {0x05, 0x00, 0x00, 0x00};
  // Row 1079 of the file is y = 0, so red and green are 0 and the sixth pixel has blue 5.
  EXPECT_EQ(std::memcmp(file.data() + 54 + 1079 * 7680 + 5 * 4, top, 4), 0);
}

TEST(BmpFile, Region101x50At24BitsHas304ByteRowsEachEndingInOneZeroByte) {
  const PixelFormat& f = SourceFormatNamed("r8g8b8").Format;
  const auto pixels = MakePixels(f, 101, 50, [](int, int) { return 0xFFFFFFu; });
  TempDir dir;
  const std::string path = dir.File("region.bmp");
  vcl::SaveBmpFile(path, *vcl::MakeDib(*pixels));
  const auto file = ReadBinaryFile(path);
  // 101 pixels of 3 bytes are 303 bytes, filled to 304; 50 rows and 54 bytes of headers make
  // 15254.
  EXPECT_EQ(file.size(), 15254u);
  for (int row = 0; row < 50; ++row) {
    const std::uint8_t* r = file.data() + 54 + row * 304;
    // In an all-white picture the last pixel byte is 0xFF, so a fill byte of 0 cannot be mistaken
    // for pixel data.
    EXPECT_EQ(r[302], 0xFF) << row;
    EXPECT_EQ(r[303], 0x00) << row;
  }
}

// ---- Channel and bit placement --------------------------------------------------------------

TEST(MakeDib, PackedIndexesKeepTheLeftPixelInTheHighBits) {
  // The three pixels take the colours of palette entries 1, 2 and 3, so the packed row must read
  // 1, 2, 3, 0 in half bytes. Swapped halves would give 0x21.
  const PixelFormat& f4 = SourceFormatNamed("palette4").Format;
  const auto four =
      MakePixels(f4, 3, 1, [&](int x, int) { return f4.Palette[std::size_t(x) + 1]; });
  const auto dib4 = vcl::MakeDib(*four);
  EXPECT_EQ(dib4->Bits->Row(0)[0], 0x12);
  EXPECT_EQ(dib4->Bits->Row(0)[1], 0x30);  // the spare low half is fill

  const PixelFormat& f1 = SourceFormatNamed("mono").Format;
  const auto one =
      MakePixels(f1, 10, 1, [](int x, int) { return x == 0 || x == 7 || x == 8 ? 0xFFFFFFu : 0u; });
  const auto dib1 = vcl::MakeDib(*one);
  // Pixels 0 and 7 are the highest and lowest bits of the first byte, 0x80 + 0x01. Pixel 8 opens
  // the second byte.
  EXPECT_EQ(dib1->Bits->Row(0)[0], 0x81);
  EXPECT_EQ(dib1->Bits->Row(0)[1], 0x80);
  EXPECT_EQ(dib1->Bits->Row(0)[2], 0x00);
}

// Stores a raw value in a single pixel, past any conversion from RGB, and returns the converted
// pixel read low byte first. Tests can thus set single bits, including ones no colour would
// produce.
std::uint16_t Dib16(const vcl::PixelFormat& f, std::uint32_t stored) {
  auto pixels = MakePixels(f, 1, 1, [](int, int) { return 0u; });
  StorePixel(f, pixels->Row(0), 0, stored);
  const auto dib = vcl::MakeDib(*pixels);
  return static_cast<std::uint16_t>(dib->Bits->Row(0)[0] | (dib->Bits->Row(0)[1] << 8));
}

TEST(MakeDib, SixteenBitsAreFiveFiveFiveWithoutMasks) {
  const PixelFormat& f565 = SourceFormatNamed("r5g6b5").Format;
  const PixelFormat& f555 = SourceFormatNamed("x1r5g5b5").Format;
  // 5-6-5: green loses its lowest bit, red moves down one.
  EXPECT_EQ(Dib16(f565, 0xFFFF), 0x7FFF);
  EXPECT_EQ(Dib16(f565, 0x0020), 0x0000);  // green's lowest bit alone
  // The next green bit up does survive and becomes the lowest of the five: 0x0040 moves down one
  // to 0x0020.
  EXPECT_EQ(Dib16(f565, 0x0040), 0x0020);
  EXPECT_EQ(Dib16(f565, 0xF800), 0x7C00);
  EXPECT_EQ(Dib16(f565, 0x001F), 0x001F);
  // 5-5-5: the same bits, bit 15 cleared.
  EXPECT_EQ(Dib16(f555, 0xABCD), 0x2BCD);
  EXPECT_EQ(Dib16(f555, 0x7FFF), 0x7FFF);
}

TEST(MakeDib, ThirtyBitsGiveTheTopEightBitsOfEachChannel) {
  const PixelFormat& f = SourceFormatNamed("x2r10g10b10").Format;
  auto pixels = MakePixels(f, 3, 1, [](int, int) { return 0u; });
  StorePixel(f, pixels->Row(0), 0, 0xFFF00000);               // red 0x3FF, the two unused bits set
  StorePixel(f, pixels->Row(0), 1, 0x00080000 | 0x00000003);  // green 0x200, blue 0x003
  StorePixel(f, pixels->Row(0), 2, 0x0BFAFEBF);               // red 0x0BF, green 0x2BF, blue 0x2BF
  const auto dib = vcl::MakeDib(*pixels);
  const std::uint8_t* p = dib->Bits->Row(0);
  // Channels are cut, not rounded. Red 0x0BF is 191, and 191 / 4 = 47.75 gives 0x2F; green and
  // blue 0x2BF give 0xAF where rounding would give 0xB0. Bytes are in the order blue, green, red,
  // 0.
  const std::uint8_t want[] = {0x00, 0x00, 0xFF, 0x00, 0x00, 0x80,
                               0x00, 0x00, 0xAF, 0xAF, 0x2F, 0x00};
  EXPECT_EQ(std::vector<std::uint8_t>(p, p + 12), std::vector<std::uint8_t>(want, want + 12));
}

TEST(MakeDib, TrueColourAtEightBitsGetsTheColourOfEveryValueAsItsTable) {
  // The format has masks but no palette, so the table has to be computed from the masks for all
  // 256 values, not just for the two that occur in the picture.
  PixelFormat f;  // 3-3-2
  f.BitsPerPixel = f.Depth = 8;
  f.RedMask = 0xE0;
  f.GreenMask = 0x1C;
  f.BlueMask = 0x03;
  auto pixels = MakePixels(f, 2, 1, [](int x, int) { return x ? 0xFFFFFFu : 0u; });
  const auto dib = vcl::MakeDib(*pixels);
  ASSERT_EQ(dib->ColorTable.size(), 256u);
  EXPECT_EQ(dib->Bits->Row(0)[0], 0x00);
  EXPECT_EQ(dib->Bits->Row(0)[1], 0xFF);
  EXPECT_EQ(Hex(dib->ColorTable[0xFF]), Hex(0xFFFFFF));
  EXPECT_EQ(Hex(dib->ColorTable[0xE0]), Hex(0xFF0000));
  EXPECT_EQ(Hex(dib->ColorTable[0x03]), Hex(0x0000FF));
  EXPECT_EQ(Hex(dib->ColorTable[0x40]), Hex(0x490000));  // 3 bits 010 widened: 01001001
}

// ---- Running out ---------------------------------------------------------------------------

TEST(MakeDib, AnImageTooBigForTheFilesSizesIsOutOfResources) {
  // 40000 × 40000 × 4 bytes does not fit the 32-bit size fields. The pixels are never read.
  std::uint8_t dummy[4] = {};
  // The rows would need 6,400,000,000 bytes, beyond the 4,294,967,295 a 32-bit field can hold.
  // Just four bytes stand behind this buffer, so the refusal must come before any row is touched.
  vcl::PixelBuffer huge(40000, 40000, 160000, SourceFormatNamed("x8r8g8b8").Format, dummy, nullptr);
  try {
    vcl::MakeDib(huge);
    FAIL() << "no exception";
  } catch (const vcl::EOutOfResources& e) {
    EXPECT_STREQ(e.what(), "Out of system resources");
  }
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

TEST(MakeDib, NoMemoryForTheRowsIsOutOfResources) {
  if (kAddressSanitizer)
    GTEST_SKIP() << "an address-space limit cannot be combined with ASan's shadow memory";
  // Made before the limit is set, so that the conversion is what runs out of memory, not the
  // fixture.
  const auto pixels =
      MakePixels(SourceFormatNamed("x8r8g8b8").Format, 1920, 1080, [](int, int) { return 0u; });
  // A lowered hard limit cannot be raised again by an ordinary process, so it is set in a child
  // and the other tests keep their memory.
  const std::string result = ReportFromChild([&]() -> std::string {
    // Just enough address space for what is mapped now: the 8 MB of rows cannot be had.
    struct rlimit limit {};
    {
      std::ifstream statm("/proc/self/statm");
      unsigned long pages = 0;
      statm >> pages;
      // The first number in statm is the mapped size in pages. The 2 MB on top leave room for
      // small allocations, such as the exception's text, but not for the 8,294,400 bytes of rows.
      limit.rlim_cur = limit.rlim_max = pages * sysconf(_SC_PAGESIZE) + (2u << 20);
    }
    if (setrlimit(RLIMIT_AS, &limit) != 0) return "setrlimit failed";
    try {
      vcl::MakeDib(*pixels);
    } catch (const vcl::EOutOfResources& e) {
      // The two handlers give different texts, so a plain std::bad_alloc coming through would be
      // reported as "other" and fail the comparison.
      return std::string("EOutOfResources: ") + e.what();
    } catch (const std::exception& e) {
      return std::string("other: ") + e.what();
    }
    return "no exception";
  });
  EXPECT_EQ(result, "EOutOfResources: Out of system resources");
}

// ---- Through the picture -------------------------------------------------------------------

// A bitmap as a grab makes it: sized on a screen of the fixture's format, then given its pixels.
std::unique_ptr<vcl::TBitmap> GrabOf(std::shared_ptr<vcl::PixelBuffer> pixels) {
  // The format of the installed screen decides that of a new bitmap, so a screen like the pixels
  // must be in place until both sizes are set. It is built from the pixels before they are moved
  // away below.
  auto previous = vcl::SetScreenDevice(std::make_unique<vcl::MemoryScreen>(MakePixels(
      pixels->Format(), pixels->Width(), pixels->Height(), [](int, int) { return 0u; })));
  auto bitmap = std::make_unique<vcl::TBitmap>();
  bitmap->SetWidth(pixels->Width());
  bitmap->SetHeight(pixels->Height());
  // The sizes have to be set first: pixels of another size than the bitmap's are refused with
  // EInvalidOperation.
  bitmap->AdoptPixels(std::move(pixels));
  vcl::SetScreenDevice(std::move(previous));
  return bitmap;
}

TEST(PictureSave, SavingOneGrabTwiceWritesIdenticalFilesFromOneConversion) {
  const PixelFormat& f = SourceFormatNamed("x8r8g8b8").Format;
  vcl::TPicture picture;
  const auto grab = GrabOf(MakeF(f));
  picture.SetBitmap(grab.get());
  TempDir dir;
  picture.SaveToFile(dir.File("first.bmp"));
  // Holding the conversion keeps its address in use, so a second conversion could not turn up at
  // the same address and pass for the first.
  const auto dib = picture.Bitmap()->Dib();
  picture.SaveToFile(dir.File("second.bmp"));
  EXPECT_EQ(picture.Bitmap()->Dib(), dib) << "converted again";
  const auto first = ReadBinaryFile(dir.File("first.bmp"));
  EXPECT_EQ(first, ReadBinaryFile(dir.File("second.bmp")));
  // The picture is 6 pixels wide and 5 high: 54 + 6 * 4 * 5 = 174 bytes.
  ASSERT_EQ(first.size(), 54u + 6 * 4 * 5);
  for (BmpReader reader : kAllBmpReaders) {
    const RgbImage image = ReadBmp(reader, dir.File("second.bmp"));
    ASSERT_EQ(image.Error, "") << ReaderName(reader);
    EXPECT_EQ(Hex(image.At(1, 0)), Hex(kRed)) << ReaderName(reader);
    EXPECT_EQ(Hex(image.At(5, 4)), Hex(kBlue)) << ReaderName(reader);
  }
}

TEST(PictureSave, DrawingOnTheGrabMakesANewConversion) {
  vcl::TPicture picture;
  const auto grab = GrabOf(MakeF(SourceFormatNamed("x8r8g8b8").Format));
  picture.SetBitmap(grab.get());
  const auto before = picture.Bitmap()->Dib();
  vcl::PixelBuffer* pixels = picture.Bitmap()->BeginDraw();
  // Turns the top left pixel green, which sets the second byte of a pixel stored as blue, green,
  // red, 0.
  StorePixel(pixels->Format(), pixels->Row(0), 0, 0x00FF00);
  picture.Bitmap()->EndDraw(vcl::Rect(0, 0, 1, 1));
  const auto after = picture.Bitmap()->Dib();
  EXPECT_NE(after, before);
  EXPECT_EQ(after->Bits->Row(4)[1], 0xFF);  // the top row is stored last
  // A conversion already handed out keeps the old pixels, so someone still saving it is not
  // disturbed by later drawing.
  EXPECT_EQ(before->Bits->Row(4)[1], 0x00);
}

}  // namespace

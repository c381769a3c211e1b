// The in-place conversion of a grab that is needed no more gives the bytes of the copying one.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/bmp_fixtures.h"
#include "vcl/core/Bmp.h"
#include "vcl/core/ClipboardData.h"

namespace {

using namespace quorvane::test;

// The converted rows without their fill bytes' garbage mattering: the DIB must have zeroed them.
std::vector<std::uint8_t> Bytes(const vcl::TDib& dib) {
  const auto* p = dib.Bits->Data();
  return {p,
          p + static_cast<std::size_t>(dib.Bits->Stride()) * static_cast<std::size_t>(dib.Height)};
}

struct Size {
  int width, height;
};
// Odd and even heights (the middle row of an odd one is its own partner), widths that need fill
// bytes at every depth, and the one-row case.
constexpr Size kSizes[] = {{6, 5}, {7, 4}, {1, 1}, {13, 3}, {33, 2}};

// Hands `check` the pattern's pixels in every source format at every size, with no extra row
// length: the rows have the file's length, as an XImage's do.
template <typename Check>
void ForEveryFormatAndSize(const Check& check) {
  for (const SourceFormat& source : SourceFormats()) {
    for (const Size size : kSizes) {
      SCOPED_TRACE(source.Name + " " + std::to_string(size.width) + "x" +
                   std::to_string(size.height));
      const auto colour = [&](int x, int y) { return PatternColour(source.Format, x, y); };
      check(MakePixels(source.Format, size.width, size.height, colour, 0));
    }
  }
}

TEST(MakeDibInPlace, ConvertsWhereThePixelsLieWhenNobodyElseHoldsThem) {
  ForEveryFormatAndSize([](std::shared_ptr<vcl::PixelBuffer> pixels) {
    const auto expected = vcl::MakeDib(*pixels);
    const std::uint8_t* data = pixels->Data();
    const auto dib = vcl::MakeDibInPlace(std::move(pixels));
    EXPECT_EQ(dib->Bits->Data(), data) << "a second buffer was made";
    EXPECT_EQ(dib->Width, expected->Width);
    EXPECT_EQ(dib->Height, expected->Height);
    EXPECT_EQ(dib->BitCount, expected->BitCount);
    EXPECT_EQ(dib->ColorTable, expected->ColorTable);
    EXPECT_EQ(dib->Bits->Format(), expected->Bits->Format());
    EXPECT_EQ(Bytes(*dib), Bytes(*expected));
  });
}

TEST(MakeDibInPlace, CopiesPixelsThatAreSharedOrOfAnotherRowLength) {
  for (const SourceFormat& source : SourceFormats()) {
    SCOPED_TRACE(source.Name);
    const auto colour = [&](int x, int y) { return PatternColour(source.Format, x, y); };
    auto shared = MakePixels(source.Format, 7, 5, colour, 0);
    const auto before = shared->Clone();
    const auto keep = shared;  // someone else still shows these pixels
    const auto dib = vcl::MakeDibInPlace(shared);
    EXPECT_NE(dib->Bits->Data(), keep->Data());
    EXPECT_EQ(
        std::memcmp(keep->Data(), before->Data(), static_cast<std::size_t>(keep->Stride()) * 5), 0)
        << "shared pixels were changed";
    EXPECT_EQ(Bytes(*dib), Bytes(*vcl::MakeDib(*before)));

    auto longer = MakePixels(source.Format, 7, 5, colour, 8);
    const auto expected = vcl::MakeDib(*longer);
    const std::uint8_t* data = longer->Data();
    const auto copied = vcl::MakeDibInPlace(std::move(longer));
    EXPECT_NE(copied->Bits->Data(), data);
    EXPECT_EQ(Bytes(*copied), Bytes(*expected));
  }
}

// All of a format's bytes, walked piece by piece from every offset a server could resume at.
std::vector<std::uint8_t> Gathered(const vcl::TSharedBytes& bytes) {
  std::vector<std::uint8_t> all;
  while (all.size() < bytes.Size()) {
    const auto [data, n] = bytes.PieceAt(all.size());
    if (n == 0) break;
    all.push_back(*data);  // one byte at a time: every offset is a resumption point
  }
  return all;
}

// The clipboard's BMP of pixels needed no more is served from the converted pixels behind the
// file's headers: the same file as the copying path's, byte for byte, however it is read.
TEST(MakeDibInPlace, TheClipboardServesTheSameFileWithoutACopy) {
  ForEveryFormatAndSize([](std::shared_ptr<vcl::PixelBuffer> pixels) {
    const auto copied = vcl::ClipboardFormatsFor(*pixels);
    const std::uint8_t* data = pixels->Data();
    const auto joined = vcl::ClipboardFormatsFor(std::move(pixels));
    ASSERT_EQ(joined.size(), copied.size());
    for (std::size_t i = 0; i < joined.size(); ++i) {
      SCOPED_TRACE(joined[i].MimeType);
      EXPECT_EQ(joined[i].MimeType, copied[i].MimeType);
      const vcl::TSharedBytes& expected = copied[i].Bytes;
      const std::vector<std::uint8_t> whole(expected.Data(), expected.Data() + expected.Size());
      EXPECT_EQ(Gathered(joined[i].Bytes), whole);
      std::vector<std::uint8_t> written;
      EXPECT_TRUE(joined[i].Bytes.WriteTo([&](const std::uint8_t* p, std::size_t n) {
        written.insert(written.end(), p, p + n);
        return true;
      }));
      EXPECT_EQ(written, whole);
    }
    const vcl::TSharedBytes& bmp = joined.back().Bytes;
    ASSERT_EQ(joined.back().MimeType, vcl::kMimeBmp);
    const std::size_t head = bmp.PieceAt(0).second;  // the headers and the colour table
    EXPECT_EQ(bmp.PieceAt(head).first, data) << "the pixel array was copied";
  });
}

}  // namespace

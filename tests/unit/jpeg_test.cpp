// The JPEG picture: decoded once, at full size into red-green-blue bytes; errors carry libjpeg's
// message code.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QImage>
#include <QWidget>
#include <cstdlib>
#include <string>

extern "C" {
#include <jerror.h>
#include <jpeglib.h>
}

#include "vcl/widgets/ExtCtrls.h"
#include "vcl/widgets/Jpeg.h"

using namespace vcl;

namespace {

std::string Advert() {
  QFile file(":/Advert.jpg");
  EXPECT_TRUE(file.open(QIODevice::ReadOnly));
  QByteArray bytes = file.readAll();
  return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

// Offset of the first marker `code` (0xC0 = SOF0, 0xC4 = DHT) in a JPEG stream.
size_t MarkerOffset(const std::string& jpeg, unsigned char code) {
  size_t at = 2;
  while (at + 4 <= jpeg.size() && static_cast<unsigned char>(jpeg[at]) == 0xFF) {
    if (static_cast<unsigned char>(jpeg[at + 1]) == code) return at;
    at += 2 + (static_cast<unsigned char>(jpeg[at + 2]) << 8 |
               static_cast<unsigned char>(jpeg[at + 3]));
  }
  ADD_FAILURE() << "marker not found";
  return 0;
}

std::string Message(int code) {
  return "JPEG error #" + std::to_string(code);
}

class JpegTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static int argc = 1;
    static char name[] = "jpeg_test";
    static char* argv[] = {name, nullptr};
    if (!QApplication::instance()) new QApplication(argc, argv);
  }
};

TEST_F(JpegTest, TheStoredPictureIsABaselineThreeComponentImageOf250By187) {
  std::string jpeg = Advert();
  size_t sof = MarkerOffset(jpeg, 0xC0);  // SOF0: baseline
  ASSERT_GT(sof, 0u);
  EXPECT_EQ(static_cast<unsigned char>(jpeg[sof + 9]), 3) << "components";
  TJPEGImage image;
  image.LoadFromBytes(jpeg);
  EXPECT_EQ(image.Width(), 250);
  EXPECT_EQ(image.Height(), 187);
}

// The bytes are red, green, blue, as an independent decoder (Qt's) sees them; float DCT and
// block smoothing differ from its defaults by a few levels at most.
TEST_F(JpegTest, DecodesAtFullSizeInRedGreenBlueOrder) {
  TJPEGImage image;
  image.LoadFromBytes(Advert());
  const PixelBuffer& pixels = image.Pixels();
  QImage reference(":/Advert.jpg");
  ASSERT_FALSE(reference.isNull());
  reference = reference.convertToFormat(QImage::Format_RGB888);
  ASSERT_EQ(pixels.Width(), reference.width());
  ASSERT_EQ(pixels.Height(), reference.height());
  EXPECT_EQ(pixels.Format().BitsPerPixel, 24);
  long total = 0, worst = 0;
  for (int y = 0; y < pixels.Height(); ++y) {
    const std::uint8_t* ours = pixels.Row(y);
    const uchar* theirs = reference.constScanLine(y);
    for (int i = 0; i < pixels.Width() * 3; ++i) {
      long d = std::labs(static_cast<long>(ours[i]) - theirs[i]);
      total += d;
      worst = std::max(worst, d);
    }
  }
  double mean = static_cast<double>(total) / (pixels.Width() * pixels.Height() * 3);
  EXPECT_LT(mean, 2.0);
  EXPECT_LE(worst, 40);
}

TEST_F(JpegTest, IsDecodedOnceHoweverOftenItIsPainted) {
  TImage control(nullptr);
  control.SetWidth(180);
  control.SetHeight(130);
  control.SetStretch(true);
  auto jpeg = std::make_unique<TJPEGImage>();
  jpeg->LoadFromBytes(Advert());
  TJPEGImage* held = jpeg.get();
  control.Picture()->SetGraphic(std::move(jpeg));
  EXPECT_EQ(held->DecodeCount(), 0);
  QImage first = control.Widget()->grab().toImage();
  for (int i = 0; i < 3; ++i) control.Widget()->grab();
  EXPECT_EQ(held->DecodeCount(), 1);
  // And it was painted: the dark stand of the monitor in the picture is there.
  QColor middle = first.pixelColor(125 * 180 / 250, 143 * 130 / 187);  // the stand
  EXPECT_LT(middle.lightness(), 80) << middle.name().toStdString();
}

struct Corruption {
  const char* what;
  std::string (*make)(std::string);
  int code;
  bool atHeader;  // found while reading the header (at load), else while decoding
};

class CorruptJpeg : public JpegTest, public ::testing::WithParamInterface<Corruption> {};

TEST_P(CorruptJpeg, GivesJpegErrorWithTheLibrarysCode) {
  std::string bytes = GetParam().make(Advert());
  TJPEGImage image;
  try {
    image.LoadFromBytes(bytes);
    ASSERT_FALSE(GetParam().atHeader) << "loaded";
    image.Pixels();
    FAIL() << "decoded";
  } catch (const EJPEG& e) {
    EXPECT_EQ(e.Message(), Message(GetParam().code));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CorruptJpeg,
    ::testing::Values(
        Corruption{"NotAJpeg", [](std::string) { return std::string("GIF89a, not a JPEG at all"); },
                   JERR_NO_SOI, true},
        Corruption{"Empty", [](std::string) { return std::string(); }, JERR_INPUT_EMPTY, true},
        Corruption{"SevenBitSamples",
                   [](std::string j) {
                     j[MarkerOffset(j, 0xC0) + 4] = 7;
                     return j;
                   },
                   JERR_BAD_PRECISION, true},
        // Three one-bit codes cannot exist: the table only fails when the decoder builds it.
        Corruption{"OverfullHuffmanTable",
                   [](std::string j) {
                     size_t counts = MarkerOffset(j, 0xC4) + 5;
                     int need = 3 - j[counts];
                     size_t longer = counts + 1;
                     while (j[longer] < need) ++longer;
                     j[longer] = static_cast<char>(j[longer] - need);
                     j[counts] = 3;  // the total stays, so the header still reads
                     return j;
                   },
                   JERR_BAD_HUFF_TABLE, false}),
    [](const ::testing::TestParamInfo<Corruption>& info) { return std::string(info.param.what); });

}  // namespace

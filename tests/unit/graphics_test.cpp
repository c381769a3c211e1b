// Bitmaps, pictures and canvases on screens held in memory, at every storage depth.
#include <gtest/gtest.h>

#include <QImage>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "vcl/widgets/ImageView.h"
#include "vcl/core/Graphics.h"
#include "vcl/core/Pixels.h"
#include "vcl/core/ScreenDevice.h"
#include "vcl/core/SysUtils.h"

// The allocation-failure case asks for more memory than any machine has; under AddressSanitizer
// that must come back as a null pointer, as it does from the system allocator.
extern "C" const char* __asan_default_options() {
  // The AddressSanitizer runtime looks this hook up by its unmangled name when the program starts,
  // so it needs C linkage and must stay outside the unnamed namespace.
  return "allocator_may_return_null=1";
}

using namespace vcl;

namespace {

// A palette whose white is neither the first nor the last entry, so that "white" is never
// mistaken for "all bits set" or "all bits clear".
std::vector<std::uint32_t> Palette(int entries) {
  // Needs at least two entries, since the ramp divides by entries - 1. Red climbs from 0 to 255
  // while green falls: for 16 entries, entry 0 is 0x00FF00 and entry 15 is 0xFF00F9.
  std::vector<std::uint32_t> p;
  for (int i = 0; i < entries; ++i) {
    const std::uint32_t v = static_cast<std::uint32_t>(i * 255 / (entries - 1));
    p.push_back(v << 16 | (255 - v) << 8 | (v * 7 & 0xFF));
  }
  // Index 5 of 16, or index 85 of 256, is overwritten with white.
  p[static_cast<std::size_t>(entries / 3)] = 0xFFFFFF;
  return p;
}

// One storage format to test; the name serves both in failure messages and as the suffix of the
// generated test's name.
struct FormatCase {
  const char* name;
  PixelFormat format;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the short name instead of
// dumping the bytes of the struct.
void PrintTo(const FormatCase& c, std::ostream* os) {
  *os << c.name;
}

std::vector<FormatCase> AllFormats() {
  return {
      {"Rgb32", PixelFormat::Rgb32()},
      {"Rgb30", PixelFormat::Rgb30()},
      {"Rgb24", PixelFormat::Rgb24()},
      {"Rgb565", PixelFormat::Rgb565()},
      {"Rgb555", PixelFormat::Rgb555()},
      {"Indexed8", PixelFormat::Indexed(8, Palette(256))},
      {"Indexed4", PixelFormat::Indexed(4, Palette(16))},
      {"Mono", PixelFormat::Mono()},
  };
}

// A zero-filled buffer, row padding included. StorageConventions relies on the zeros when it
// compares whole bytes after setting a single pixel.
std::shared_ptr<PixelBuffer> Blank(int width, int height, const PixelFormat& format) {
  auto p = PixelBuffer::Allocate(width, height, format);
  std::memset(p->Data(), 0,
              static_cast<std::size_t>(p->Stride()) * static_cast<std::size_t>(height));
  return p;
}

// Installs a screen of the given format for the lifetime of the object.
class ScreenScope {
 public:
  explicit ScreenScope(const PixelFormat& format, int width = 64, int height = 48) {
    auto screen = std::make_unique<MemoryScreen>(Blank(width, height, format));
    // The raw pointer is taken before ownership moves to SetScreenDevice; it lets SetFormat ask
    // the installed screen for its size.
    screen_ = screen.get();
    // SetScreenDevice hands back the device it replaces, which is kept here so that the destructor
    // can put it back.
    previous_ = SetScreenDevice(std::move(screen));
  }
  ~ScreenScope() { SetScreenDevice(std::move(previous_)); }
  void SetFormat(const PixelFormat& format) {
    // The new screen copies the size of the current one, so this must come before SetScreenDevice
    // replaces the device that screen_ points to.
    auto screen =
        std::make_unique<MemoryScreen>(Blank(screen_->Width(), screen_->Height(), format));
    screen_ = screen.get();
    // The returned device is the scope's own earlier screen and is dropped. Storing it in
    // previous_ would lose the device that was installed before the scope began.
    SetScreenDevice(std::move(screen));
  }

 private:
  MemoryScreen* screen_;
  std::unique_ptr<ScreenDevice> previous_;
};

// Every stored byte, padding included: a drawing that strays into the padding shows too.
std::vector<std::uint8_t> Bytes(const TBitmap& b) {
  // The bitmap must have both sizes set: an empty one has null Pixels(), which the next line would
  // dereference.
  const PixelBuffer* p = b.Pixels();
  return {p->Data(), p->Data() + static_cast<std::ptrdiff_t>(p->Stride()) * p->Height()};
}

void FillRandom(TBitmap& b, unsigned seed) {
  // Writes must go between BeginDraw and EndDraw; EndDraw takes the rectangle that changed, here
  // the whole bitmap.
  PixelBuffer* p = b.BeginDraw();
  // A fixed seed gives the same noise on every run, so a failure can be repeated. The loop covers
  // the padding and any unused bits of a pixel too.
  std::mt19937 random(seed);
  for (int i = 0; i < p->Stride() * p->Height(); ++i)
    p->Data()[i] = static_cast<std::uint8_t>(random());
  b.EndDraw(Rect(0, 0, b.Width(), b.Height()));
}

std::uint32_t AllBits(const PixelFormat& f) {
  // Shifting a 32-bit one by 32 is undefined, hence the separate case. Otherwise 4 bits a pixel
  // gives 0xF and 24 gives 0xFFFFFF. The mask counts storage bits, so bits that carry no colour
  // are expected to invert as well.
  return f.BitsPerPixel == 32 ? 0xFFFFFFFFu : (1u << f.BitsPerPixel) - 1;
}

struct Point {
  int x, y;
  // Row first, then column: the same order in which Differences scans, so lists sorted with this
  // operator can be compared with its result directly.
  bool operator<(const Point& o) const { return y != o.y ? y < o.y : x < o.x; }
  bool operator==(const Point&) const = default;
};

void PrintTo(const Point& p, std::ostream* os) {
  *os << "(" << p.x << ", " << p.y << ")";
}

// The pixels whose value differs between two states of a bitmap.
std::vector<Point> Differences(const PixelBuffer& before, const PixelBuffer& after) {
  // Both buffers must have the same size, as the bounds come from the first. The result is sorted
  // by construction and holds no duplicates.
  std::vector<Point> changed;
  for (int y = 0; y < before.Height(); ++y)
    for (int x = 0; x < before.Width(); ++x)
      if (before.Pixel(x, y) != after.Pixel(x, y)) changed.push_back({x, y});
  return changed;
}

std::vector<Point> PixelsOf(const std::vector<TRect>& rects) {
  // Overlapping rectangles leave duplicates in the list on purpose: compared with a list of
  // distinct pixels, an area reported twice then fails the test.
  std::vector<Point> points;
  for (const TRect& r : rects)
    for (int y = r.Top; y < r.Bottom; ++y)
      for (int x = r.Left; x < r.Right; ++x) points.push_back({x, y});
  std::sort(points.begin(), points.end());
  return points;
}

// Runs its tests once per format. The screen is a member, so it is installed before the test body
// starts and outlives the bitmaps declared in that body.
class Formats : public ::testing::TestWithParam<FormatCase> {
 protected:
  const PixelFormat& Format() const { return GetParam().format; }
  // A bitmap of the screen's format, filled with random bits.
  std::unique_ptr<TBitmap> Noise(int width, int height, unsigned seed) {
    // The bitmap takes its format from the installed screen, and it has pixels to fill only after
    // both sizes are set.
    auto b = std::make_unique<TBitmap>();
    b->SetWidth(width);
    b->SetHeight(height);
    FillRandom(*b, seed);
    return b;
  }
  ScreenScope screen_{GetParam().format};
};

// GoogleTest accepts only letters, digits and underscores here, and the names must differ between
// cases.
std::string CaseName(const ::testing::TestParamInfo<FormatCase>& info) {
  return info.param.name;
}

TEST_P(Formats, NewBitmapIsWhiteInTheScreensFormatOnceBothSizesAreSet) {
  TBitmap b;
  // An odd width makes rows end inside a byte at 1 and 4 bits a pixel, and at three bytes a pixel
  // the 39 bytes need padding to reach a multiple of 4.
  b.SetWidth(13);
  EXPECT_TRUE(b.Empty());
  EXPECT_EQ(b.Pixels(), nullptr);
  b.SetHeight(7);
  ASSERT_FALSE(b.Empty());
  EXPECT_EQ(b.Width(), 13);
  EXPECT_EQ(b.Height(), 7);
  EXPECT_EQ(b.Format(), Format());
  const PixelBuffer* p = b.Pixels();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Stride(), Format().StrideFor(13));
  EXPECT_EQ(p->Stride() % 4, 0);
  // Compared as RGB rather than as raw bits, because the stored value of white depends on the
  // format and, for indexed ones, on the palette.
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 13; ++x)
      ASSERT_EQ(Format().RgbFromPixel(p->Pixel(x, y)), 0xFFFFFFu) << x << "," << y;
}

TEST_P(Formats, NotPenLinesInvertFromTheFirstPointUpToTheLast) {
  struct LineCase {
    TPoint from, to;
    // Listed in drawing order for readability; the test sorts a copy before comparing.
    std::vector<Point> covered;
  };
  const std::vector<LineCase> lines = {
      {{1, 2}, {9, 2}, {{1, 2}, {2, 2}, {3, 2}, {4, 2}, {5, 2}, {6, 2}, {7, 2}, {8, 2}}},
      {{9, 2}, {1, 2}, {{9, 2}, {8, 2}, {7, 2}, {6, 2}, {5, 2}, {4, 2}, {3, 2}, {2, 2}}},
      {{4, 0}, {4, 3}, {{4, 0}, {4, 1}, {4, 2}}},
      {{0, 0}, {3, 3}, {{0, 0}, {1, 1}, {2, 2}}},
      {{5, 5}, {5, 5}, {}},
      // Crosshair lines as long as the screen, from outside the picture.
      {{-1, 0}, {-1, 48}, {}},
      {{0, -1}, {64, -1}, {}},
      {{2, 0}, {2, 48}, {{2, 0}, {2, 1}, {2, 2}, {2, 3}, {2, 4}, {2, 5}}},
      {{0, 4},
       {64, 4},
       {{0, 4}, {1, 4}, {2, 4}, {3, 4}, {4, 4}, {5, 4}, {6, 4}, {7, 4}, {8, 4}, {9, 4}, {10, 4}}},
      {{-2000000000, 3},
       {2000000000, 3},
       {{0, 3}, {1, 3}, {2, 3}, {3, 3}, {4, 3}, {5, 3}, {6, 3}, {7, 3}, {8, 3}, {9, 3}, {10, 3}}},
      {{11, 5},
       {-5, 5},
       {{10, 5}, {9, 5}, {8, 5}, {7, 5}, {6, 5}, {5, 5}, {4, 5}, {3, 5}, {2, 5}, {1, 5}, {0, 5}}},
  };
  for (const LineCase& line : lines) {
    SCOPED_TRACE(testing::Message()
                 << line.from.X << "," << line.from.Y << " -> " << line.to.X << "," << line.to.Y);
    // The same seed for each line, so the cases start from identical pixels and don't affect one
    // another.
    auto b = Noise(11, 6, 1);
    // A deep copy for comparing pixel values; the byte copy below it also covers the padding for
    // the final restore check.
    const auto before = b->Pixels()->Clone();
    const auto bytes = Bytes(*b);
    std::vector<TRect> reported;
    std::vector<bool> inverted;  // what the bitmap said of each change while reporting it
    // ChangeInvertsRect has to be asked inside the callback, as its answer holds only while the
    // change is being reported.
    b->OnChange = [&](const TRect& r) {
      reported.push_back(r);
      inverted.push_back(b->ChangeInvertsRect());
    };
    TCanvas* c = b->Canvas();
    c->Pen()->SetMode(TPenMode::pmNot);
    c->Pen()->SetColor(clBlack);
    c->MoveTo(line.from.X, line.from.Y);
    c->LineTo(line.to.X, line.to.Y);
    // The pen ends at the requested point even when the line was clipped or lay wholly outside the
    // picture.
    EXPECT_EQ(c->PenPos(), line.to);

    std::vector<Point> expected = line.covered;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Differences(*before, *b->Pixels()), expected);
    for (const Point& p : expected)
      EXPECT_EQ(b->Pixels()->Pixel(p.x, p.y), before->Pixel(p.x, p.y) ^ AllBits(Format()));
    // A horizontal or vertical line fills its reported rectangles exactly, so a listener told that
    // the change inverts may invert the same area itself. The zero-length line lands here too,
    // with nothing covered.
    if (line.from.X == line.to.X || line.from.Y == line.to.Y) {
      EXPECT_EQ(PixelsOf(reported), expected);
      EXPECT_EQ(inverted, std::vector<bool>(reported.size(), true));
    } else {
      // A slanted line is reported as the box around it, which it does not fill.
      EXPECT_EQ(reported, std::vector<TRect>{Rect(0, 0, 3, 3)});
      EXPECT_EQ(inverted, std::vector<bool>{false});
    }
    EXPECT_FALSE(b->ChangeInvertsRect()) << "only while the change is reported";

    // Drawing the same line again must undo it bit for bit. MoveTo is needed first because LineTo
    // left the pen at the far end.
    c->MoveTo(line.from.X, line.from.Y);
    c->LineTo(line.to.X, line.to.Y);
    EXPECT_EQ(Bytes(*b), bytes);
  }
}

// Slanted lines, short and reaching far outside, in every direction: the pixels inside the picture
// are those of an independent count of every step, the shorter axis rounded to the nearest pixel
// (halves away from the start), in 128-bit arithmetic.
TEST_P(Formats, SlantedLinesCoverTheNearestPixelOfEachStepInsideThePicture) {
  constexpr int kW = 11, kH = 6;
  const auto reference = [](TPoint from, TPoint to) {
    __extension__ typedef __int128 Wide;
    // Each coordinate is widened before subtracting: from INT_MIN to INT_MAX the difference is
    // 2^32 - 1, which no int holds.
    const Wide dx = Wide{to.X} - from.X, dy = Wide{to.Y} - from.Y;
    const Wide adx = dx < 0 ? -dx : dx, ady = dy < 0 ? -dy : dy;
    // On an exact diagonal x counts as the longer axis; both axes then advance by one per step, so
    // the choice doesn't alter the pixels.
    const bool xMajor = adx >= ady;
    const Wide steps = xMajor ? adx : ady, minor = xMajor ? ady : adx;
    const int sx = dx < 0 ? -1 : 1, sy = dy < 0 ? -1 : 1;
    std::vector<Point> covered;
    // Only the steps whose longer-axis coordinate is on the picture can cover a pixel of it.
    const Wide start = xMajor ? from.X : from.Y, size = xMajor ? kW : kH, s = xMajor ? sx : sy;
    for (Wide c = 0; c < size; ++c) {
      // The step number at which the line reaches coordinate c, counted from the start in the
      // line's own direction.
      const Wide i = (c - start) * s;
      // Step number steps is the end point, which the line leaves out. A zero-length line has no
      // step to pass this test, so the division below can't meet a zero.
      if (i < 0 || i >= steps) continue;
      const Wide offset = (2 * i * minor + steps) / (2 * steps);
      // The sign is applied after rounding, so halves go away from the start in either direction.
      // At x = 5 the line (0, 0)-(10, 3) has y = 2, but the reverse line has y = 3 - 2 = 1.
      const Wide x = xMajor ? from.X + sx * i : from.X + sx * offset;
      const Wide y = xMajor ? from.Y + sy * offset : from.Y + sy * i;
      // The loop bounds just the longer axis; the shorter one can still be off the picture.
      if (x >= 0 && x < kW && y >= 0 && y < kH)
        covered.push_back({static_cast<int>(x), static_cast<int>(y)});
    }
    std::sort(covered.begin(), covered.end());
    return covered;
  };
  // Several lines appear in both directions because rounding depends on the start. The last four
  // are long enough that end minus start overflows an int on at least one axis.
  const std::vector<std::pair<TPoint, TPoint>> lines = {
      {{0, 0}, {10, 3}},
      {{10, 3}, {0, 0}},
      {{0, 5}, {10, 0}},
      {{1, 0}, {3, 5}},
      {{3, 5}, {1, 0}},
      {{0, 1}, {7, 2}},
      {{-5, -2}, {15, 7}},
      {{15, 7}, {-5, -2}},
      {{-30, 8}, {20, -4}},
      {{5, -40}, {7, 40}},
      {{-3, 9}, {12, -1}},
      {{2, 0}, {9, 6}},
      {{-2000000000, -1000000000}, {2000000000, 1000000003}},
      {{2147483647, -2147483647 - 1}, {-2147483647 - 1, 2147483647}},
      {{3, -2147483647 - 1}, {5, 2147483647}},
      {{-2147483647 - 1, 2}, {2147483647, 4}},
  };
  for (const auto& [from, to] : lines) {
    SCOPED_TRACE(testing::Message() << from.X << "," << from.Y << " -> " << to.X << "," << to.Y);
    // Noise rather than a flat fill, so that inversion is checked on mixed pixel values. Inverting
    // changes the stored value whatever it was, so Differences finds each covered pixel.
    auto b = Noise(kW, kH, 2);
    const auto before = b->Pixels()->Clone();
    TCanvas* c = b->Canvas();
    c->Pen()->SetMode(TPenMode::pmNot);
    c->MoveTo(from.X, from.Y);
    c->LineTo(to.X, to.Y);
    EXPECT_EQ(Differences(*before, *b->Pixels()), reference(from, to));
  }
}

TEST_P(Formats, NotPenRectangleOutlineExcludesRightColumnAndBottomRow) {
  // Outline of (2, 1)-(9, 5): x 2..8, y 1..4.
  std::vector<Point> outline;
  // The rows include the corners and the columns below leave them out, so no point is listed
  // twice.
  for (int x = 2; x <= 8; ++x) outline.push_back({x, 1}), outline.push_back({x, 4});
  for (int y = 2; y <= 3; ++y) outline.push_back({2, y}), outline.push_back({8, y});
  std::sort(outline.begin(), outline.end());
  // The rectangle (4, 0)-(5, 4) is one pixel wide, so its left and right edges are the same
  // column, which must be inverted once and not twice.
  const std::vector<Point> column = {{4, 0}, {4, 1}, {4, 2}, {4, 3}};
  const std::vector<Point> row = {{3, 2}, {4, 2}, {5, 2}};
  // What remains of (-4, 1)-(2, 9) on the 11 by 6 picture: the top edge from x = 0 and the right
  // edge at x = 1 down to the last row. The left and bottom edges lie outside.
  const std::vector<Point> clipped = {{0, 1}, {1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 5}};

  struct RectCase {
    int x1, y1, x2, y2;
    std::vector<Point> covered;
  };
  // The first four give the same rectangle by different pairs of opposite corners. A rectangle of
  // zero width or height covers nothing.
  const std::vector<RectCase> cases = {
      {2, 1, 9, 5, outline},  {9, 5, 2, 1, outline}, {2, 5, 9, 1, outline}, {9, 1, 2, 5, outline},
      {4, 0, 5, 4, column},   {3, 2, 6, 3, row},     {3, 3, 3, 9, {}},      {3, 3, 9, 3, {}},
      {-4, 1, 2, 9, clipped}, {20, 20, 30, 30, {}},
  };
  for (const RectCase& rc : cases) {
    SCOPED_TRACE(testing::Message() << rc.x1 << "," << rc.y1 << "," << rc.x2 << "," << rc.y2);
    auto b = Noise(11, 6, 2);
    const auto before = b->Pixels()->Clone();
    const auto bytes = Bytes(*b);
    std::vector<TRect> reported;
    std::vector<bool> inverted;
    b->OnChange = [&](const TRect& r) {
      reported.push_back(r);
      inverted.push_back(b->ChangeInvertsRect());
    };
    TCanvas* c = b->Canvas();
    c->Pen()->SetMode(TPenMode::pmNot);
    // Without this the inside would be inverted too, as SolidBrushFillsTheInsideWithThePensMode
    // shows.
    c->Brush()->SetStyle(TBrushStyle::bsClear);
    c->Rectangle(rc.x1, rc.y1, rc.x2, rc.y2);
    EXPECT_EQ(inverted, std::vector<bool>(reported.size(), true));

    EXPECT_EQ(Differences(*before, *b->Pixels()), rc.covered);
    // Inverted exactly once each: a pixel inverted twice would show no difference at all.
    for (const Point& p : rc.covered)
      EXPECT_EQ(b->Pixels()->Pixel(p.x, p.y), before->Pixel(p.x, p.y) ^ AllBits(Format()));
    // Also proves that the reported strips don't overlap, since a corner in two strips would
    // appear twice in the list.
    EXPECT_EQ(PixelsOf(reported), rc.covered);

    // A second identical outline must restore every byte, padding included.
    c->Rectangle(rc.x1, rc.y1, rc.x2, rc.y2);
    EXPECT_EQ(Bytes(*b), bytes);
  }
}

TEST_P(Formats, SolidBrushFillsTheInsideWithThePensMode) {
  auto b = Noise(8, 6, 3);
  const auto before = b->Pixels()->Clone();
  std::vector<TRect> reported;
  bool anyInverted = false;
  b->OnChange = [&](const TRect& r) {
    reported.push_back(r);
    // Latches, so that one inverting report among several would still be seen.
    anyInverted = anyInverted || b->ChangeInvertsRect();
  };
  TCanvas* c = b->Canvas();
  c->Brush()->SetColor(clWhite);
  c->Pen()->SetColor(clBlack);
  // The pen keeps its default mode here, so outline and inside are painted over the noise.
  c->Rectangle(1, 1, 6, 5);
  const PixelBuffer& p = *b->Pixels();
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 8; ++x) {
      const bool inside = x >= 1 && x < 6 && y >= 1 && y < 5;
      // The outermost ring of the filled area: for (1, 1)-(6, 5) the last column is 5 and the last
      // row is 4.
      const bool edge = inside && (x == 1 || x == 5 || y == 1 || y == 4);
      const std::uint32_t want =
          !inside ? before->Pixel(x, y) : Format().PixelFromRgb(edge ? 0x000000 : 0xFFFFFF);
      ASSERT_EQ(p.Pixel(x, y), want) << x << "," << y;
    }
  // Outline and inside arrive as one change, not as separate reports.
  EXPECT_EQ(reported, std::vector<TRect>{Rect(1, 1, 6, 5)});
  EXPECT_FALSE(anyInverted) << "painted, not inverted";

  // An inverting pen inverts the inside as well, so that twice restores it too.
  const auto bytes = Bytes(*b);
  const auto filled = b->Pixels()->Clone();
  // The brush stays solid, so this rectangle over the whole picture inverts every pixel, edges and
  // inside alike.
  c->Pen()->SetMode(TPenMode::pmNot);
  c->Rectangle(0, 0, 8, 6);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 8; ++x)
      ASSERT_EQ(b->Pixels()->Pixel(x, y), filled->Pixel(x, y) ^ AllBits(Format()));
  c->Rectangle(0, 0, 8, 6);
  EXPECT_EQ(Bytes(*b), bytes);
}

TEST_P(Formats, CopyRectOneToOneScaledAndClipped) {
  auto source = Noise(8, 6, 4);
  const PixelBuffer& s = *source->Pixels();
  // Destination pixels that a copy leaves alone still show the white of a new bitmap.
  const std::uint32_t white = Format().PixelFromRgb(0xFFFFFF);

  struct CopyCase {
    const char* name;
    TRect dest, from;
    // The source pixel that the destination pixel (x, y) shows, or {-1, -1} for untouched.
    std::function<Point(int, int)> expected;
    TRect reported;
  };
  const std::vector<CopyCase> cases = {
      {"one to one", Rect(1, 2, 6, 5), Rect(2, 1, 7, 4),
       [](int x, int y) {
         // The rectangles are both 5 by 3, so each pixel comes from one column to the right and
         // one row up.
         return x >= 1 && x < 6 && y >= 2 && y < 5 ? Point{x + 1, y - 1} : Point{-1, -1};
       },
       Rect(1, 2, 6, 5)},
      {"doubled", Rect(0, 0, 10, 8), Rect(1, 1, 6, 5),
       [](int x, int y) {
         // Each source pixel fills a 2 by 2 block: (0, 0) and (1, 1) both show (1, 1), and (9, 7)
         // shows (5, 4), the last one inside the source rectangle.
         return Point{1 + x / 2, 1 + y / 2};
       },
       Rect(0, 0, 10, 8)},
      {"halved", Rect(0, 0, 4, 3), Rect(0, 0, 8, 6),
       [](int x, int y) {
         // When shrinking by two, the second pixel of each pair is taken: (0, 0) shows (1, 1) and
         // (3, 2) shows (7, 5).
         return x < 4 && y < 3 ? Point{2 * x + 1, 2 * y + 1} : Point{-1, -1};
       },
       Rect(0, 0, 4, 3)},
      // Both rectangles run over both edges of both surfaces.
      {"clipped", Rect(-2, -1, 12, 9), Rect(-3, -2, 11, 8),
       [](int x, int y) {
         // Both rectangles are 14 by 10, so nothing is scaled. Destination -2 matches source -3,
         // which puts the source one pixel right and down; its 8 by 6 pixels land on x 1..8 and y
         // 1..6.
         const int sx = x - 1, sy = y - 1;
         return sx >= 0 && sx < 8 && sy >= 0 && sy < 6 ? Point{sx, sy} : Point{-1, -1};
       },
       Rect(1, 1, 9, 7)},
      {"outside", Rect(0, 0, 5, 5), Rect(8, 0, 13, 5),
       [](int, int) {
         // The source rectangle begins at x = 8, just past the last column of the 8-pixel-wide
         // source.
         return Point{-1, -1};
       },
       TRect{}},
      {"empty", Rect(3, 3, 3, 6), Rect(0, 0, 4, 4),
       [](int, int) {
         return Point{-1, -1};
       },
       TRect{}},
  };
  for (const CopyCase& cc : cases) {
    SCOPED_TRACE(cc.name);
    TBitmap dest;
    dest.SetWidth(10);
    dest.SetHeight(8);
    std::vector<TRect> reported;
    // Attached after sizing, so the list holds just what the copy reports.
    dest.OnChange = [&](const TRect& r) { reported.push_back(r); };
    dest.Canvas()->CopyRect(cc.dest, source->Canvas(), cc.from);
    const PixelBuffer& d = *dest.Pixels();
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 10; ++x) {
        const Point from = cc.expected(x, y);
        // Raw values can be compared because both bitmaps took the same screen format.
        ASSERT_EQ(d.Pixel(x, y), from.x < 0 ? white : s.Pixel(from.x, from.y)) << x << "," << y;
      }
    EXPECT_EQ(reported,
              cc.reported.IsEmpty() ? std::vector<TRect>{} : std::vector<TRect>{cc.reported});
  }
}

TEST_P(Formats, CopyRectWithinOneBitmapReadsTheOriginal) {
  auto b = Noise(9, 4, 5);
  const auto before = b->Pixels()->Clone();
  // Source and destination overlap, shifted by one column. A plain left-to-right copy in place
  // would read pixels it had just written and smear column 0 along the row.
  b->Canvas()->CopyRect(Rect(1, 0, 9, 4), b->Canvas(), Rect(0, 0, 8, 4));
  for (int y = 0; y < 4; ++y)
    for (int x = 1; x < 9; ++x) ASSERT_EQ(b->Pixels()->Pixel(x, y), before->Pixel(x - 1, y));
}

TEST_P(Formats, SharedPicturesCopyOnWrite) {
  auto a = Noise(7, 5, 6);
  const auto original = Bytes(*a);
  TPicture picture;
  std::vector<TRect> reported;
  picture.OnChange = [&](const TRect& r) { reported.push_back(r); };
  picture.SetBitmap(a.get());
  ASSERT_NE(picture.Bitmap(), a.get());
  // Equal buffer pointers show the sharing, although the picture holds a TBitmap of its own.
  EXPECT_EQ(picture.Bitmap()->Pixels(), a->Pixels()) << "the image is shared, not copied";
  EXPECT_EQ(picture.Width(), 7);
  EXPECT_EQ(picture.Height(), 5);

  TCanvas* pc = picture.Bitmap()->Canvas();
  pc->Pen()->SetMode(TPenMode::pmNot);
  // Forgets whatever SetBitmap reported, so that what follows comes from the line alone.
  reported.clear();
  pc->MoveTo(0, 1);
  pc->LineTo(7, 1);
  // Drawing on the picture must first give its bitmap a buffer of its own, or the source would
  // change with it.
  EXPECT_EQ(Bytes(*a), original);
  EXPECT_NE(Bytes(*picture.Bitmap()), original);
  // A change to the picture's bitmap also reaches the picture's own OnChange, with the rectangle
  // unaltered.
  EXPECT_EQ(reported, std::vector<TRect>{Rect(0, 1, 7, 2)});

  // And the other way round, with a second picture sharing the first one's image.
  TPicture second;
  second.SetBitmap(picture.Bitmap());
  // The first picture's state while it shares its image with the second; drawing on either
  // neighbour must leave it as it is.
  const auto drawn = Bytes(*picture.Bitmap());
  TCanvas* ac = a->Canvas();
  ac->Pen()->SetMode(TPenMode::pmNot);
  ac->Rectangle(0, 0, 7, 5);
  second.Bitmap()->Canvas()->Pen()->SetMode(TPenMode::pmNot);
  second.Bitmap()->Canvas()->Rectangle(1, 1, 4, 4);
  EXPECT_EQ(Bytes(*picture.Bitmap()), drawn);

  // The picture's bitmap outlives the one it was given.
  a.reset();
  EXPECT_EQ(Bytes(*picture.Bitmap()), drawn);
}

TEST_P(Formats, WrapForDisplayShowsEveryPixelsColour) {
  auto b = Noise(13, 5, 7);
  const PixelBuffer& p = *b->Pixels();
  // Except at 4 bits a pixel, the image points into the bitmap's own memory, so the bitmap must
  // outlive it and stay undrawn while it is in use.
  const QImage image = WrapForDisplay(p);
  ASSERT_EQ(image.width(), 13);
  ASSERT_EQ(image.height(), 5);
  // QImage has no 4-bit format, so that depth has to be converted into a separate buffer.
  const bool wrapped = Format().BitsPerPixel != 4;
  if (wrapped) {
    EXPECT_EQ(image.constBits(), p.Data()) << "the pixels are shown where they are";
  }
  // QImage::pixel returns alpha in the top byte, which the mask removes before the colours are
  // compared.
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 13; ++x)
      ASSERT_EQ(image.pixel(x, y) & 0xFFFFFFu, Format().RgbFromPixel(p.Pixel(x, y)))
          << x << "," << y;
}

INSTANTIATE_TEST_SUITE_P(AllDepths, Formats, ::testing::ValuesIn(AllFormats()), CaseName);

TEST(Bitmap, TakesTheScreensFormatWhenBothSizesFirstBecomeNonZero) {
  ScreenScope screen(PixelFormat::Rgb32());
  TBitmap first;
  first.SetWidth(5);
  // The screen changes between the two size calls. The format comes from the screen at the second
  // call, when the bitmap first gets pixels.
  screen.SetFormat(PixelFormat::Rgb565());
  first.SetHeight(4);
  EXPECT_EQ(first.Format(), PixelFormat::Rgb565());

  screen.SetFormat(PixelFormat::Mono());
  TBitmap second;
  // Height first this time: either order of the two calls must work.
  second.SetHeight(3);
  second.SetWidth(2);
  EXPECT_EQ(second.Format(), PixelFormat::Mono());

  // A new size keeps the format, and the content where old and new overlap.
  PixelBuffer* p = first.BeginDraw();
  p->SetPixel(4, 3, 0x1234);
  p->SetPixel(0, 0, 0x0042);
  first.EndDraw(Rect(0, 0, 5, 4));
  // The screen is Mono by now, so keeping Rgb565 shows that a resize doesn't consult the screen
  // again.
  first.SetWidth(9);
  EXPECT_EQ(first.Format(), PixelFormat::Rgb565());
  EXPECT_EQ(first.Pixels()->Pixel(4, 3), 0x1234u);
  // Columns gained by widening are filled with white, which is 0xFFFF in this format.
  EXPECT_EQ(first.Pixels()->Pixel(8, 3), 0xFFFFu);
  first.SetHeight(2);
  EXPECT_EQ(first.Pixels()->Pixel(0, 0), 0x0042u);
  EXPECT_EQ(first.Width(), 9);
  EXPECT_EQ(first.Height(), 2);

  // A zero width empties the bitmap, yet the height is remembered.
  first.SetWidth(0);
  EXPECT_TRUE(first.Empty());
  EXPECT_EQ(first.Width(), 0);
  EXPECT_EQ(first.Height(), 2);
}

TEST(Bitmap, CopyConvertsBetweenFormatsThroughRgb) {
  ScreenScope screen(PixelFormat::Rgb32());
  TBitmap from;
  from.SetWidth(4);
  from.SetHeight(1);
  // Channels are either zero or full, so they survive the narrow fields of Rgb565 exactly and all
  // four are in the palette below.
  const std::uint32_t colours[] = {0xFF0000, 0x00FF00, 0x0000FF, 0x000000};
  PixelBuffer* p = from.BeginDraw();
  for (int x = 0; x < 4; ++x) p->SetPixel(x, 0, colours[x]);
  from.EndDraw(Rect(0, 0, 4, 1));

  for (const PixelFormat& format :
       {PixelFormat::Rgb565(), PixelFormat::Rgb24(),
        PixelFormat::Indexed(8, {0, 0xFF, 0xFF00, 0xFF0000, 0xFFFFFF})}) {
    // Affects just the bitmap made next; the source already has its pixels and stays Rgb32.
    screen.SetFormat(format);
    TBitmap to;
    to.SetWidth(4);
    to.SetHeight(1);
    to.Canvas()->CopyRect(Rect(0, 0, 4, 1), from.Canvas(), Rect(0, 0, 4, 1));
    for (int x = 0; x < 4; ++x)
      EXPECT_EQ(format.RgbFromPixel(to.Pixels()->Pixel(x, 0)), colours[x]);
  }
}

// Three bytes a pixel into four, between boxes at other places of each buffer: every channel
// where it was, the fourth byte zero, nothing outside the box touched.
TEST(PixelConvert, ThreeBytesIntoFourKeepTheChannelsAndTheBox) {
  // Neighbouring pixels differ, so a box read one column or row off gives wrong colours.
  const auto from = PixelBuffer::Allocate(5, 2, PixelFormat::Rgb24());
  const std::uint32_t colours[] = {0x123456, 0xFF0000, 0x00FF00, 0x0000FF, 0xFEDCBA};
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 5; ++x) from->SetPixel(x, y, colours[(x + y) % 5]);
  // The second format has red in the lowest byte, so copying the three bytes in their stored order
  // would swap red and blue.
  for (const PixelFormat& format :
       {PixelFormat::Rgb32(), PixelFormat::Masked(32, 24, 0x0000FF, 0x00FF00, 0xFF0000)}) {
    const auto to = PixelBuffer::Allocate(6, 3, format);
    // Filling with 0xAA reveals both writes outside the box and a fourth byte that was left as it
    // was instead of cleared.
    std::memset(to->Data(), 0xAA, PixelBuffer::SizeFor(6, 3, format));
    // Copies 3 by 2 pixels from (1, 0) to (2, 1). Both offsets are one, so destination (4, 2)
    // shows source (3, 1), colour index 4.
    pixels::Convert(*from, 1, 0, *to, 2, 1, 3, 2);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 6; ++x) {
        // No lower limit for the box needs checking in y, as it reaches the last of the three
        // rows.
        const bool inside = x >= 2 && x < 5 && y >= 1;
        const std::uint32_t pixel = to->Pixel(x, y);
        if (!inside) {
          EXPECT_EQ(pixel, 0xAAAAAAAAu) << x << "," << y;
          continue;
        }
        EXPECT_EQ(format.RgbFromPixel(pixel), colours[(x - 1 + y - 1) % 5]) << x << "," << y;
        EXPECT_EQ(pixel >> 24, 0u) << x << "," << y;
      }
  }
}

TEST(Bitmap, DeviceIndependentFormIsMadeOnceAndSharedUntilDrawnOn) {
  ScreenScope screen(PixelFormat::Rgb32());
  TBitmap b;
  b.SetWidth(3);
  b.SetHeight(2);
  TPicture one, two;
  one.SetBitmap(&b);
  two.SetBitmap(one.Bitmap());
  // Holding this reference keeps the first form alive, so a newly made one can't reuse its address
  // and compare equal by chance.
  const std::shared_ptr<const TDib> dib = one.Bitmap()->Dib();
  ASSERT_NE(dib, nullptr);
  EXPECT_EQ(one.Bitmap()->Dib(), dib);
  EXPECT_EQ(two.Bitmap()->Dib(), dib);
  // Drawing on the second picture separates it from the shared image: it needs a new form, while
  // the first picture keeps the old one.
  two.Bitmap()->Canvas()->MoveTo(0, 0);
  two.Bitmap()->Canvas()->LineTo(2, 0);
  EXPECT_NE(two.Bitmap()->Dib(), dib);
  EXPECT_EQ(one.Bitmap()->Dib(), dib);
}

TEST(Bitmap, AdoptedPixelsBecomeTheImage) {
  ScreenScope screen(PixelFormat::Rgb24());
  TBitmap b;
  b.SetWidth(4);
  b.SetHeight(3);
  auto pixels = PixelBuffer::Allocate(4, 3, PixelFormat::Rgb24());
  // Remembered so the test can tell that the buffer itself was taken, not copied.
  std::uint8_t* data = pixels->Data();
  std::vector<TRect> reported;
  b.OnChange = [&](const TRect& r) { reported.push_back(r); };
  b.AdoptPixels(pixels);
  EXPECT_EQ(b.Pixels()->Data(), data);
  EXPECT_EQ(reported, std::vector<TRect>{Rect(0, 0, 4, 3)});
  // A buffer of another size is refused: 5 by 3 against the bitmap's 4 by 3.
  EXPECT_THROW(b.AdoptPixels(PixelBuffer::Allocate(5, 3, PixelFormat::Rgb24())), EInvalidOperation);
}

TEST(Canvas, WithoutBitmapOrDeviceContextRefusesToDraw) {
  ScreenScope screen(PixelFormat::Rgb32());
  TCanvas none;
  TBitmap b;
  b.SetWidth(2);
  b.SetHeight(2);
  // Passes only if the call throws EInvalidOperation with this exact text; any other exception
  // escapes and fails the test.
  auto expectRefused = [](auto&& draw) {
    try {
      draw();
      ADD_FAILURE() << "no exception";
    } catch (const EInvalidOperation& e) {
      EXPECT_STREQ(e.what(), "Canvas does not allow drawing");
    }
  };
  expectRefused([&] { none.MoveTo(0, 0); });
  expectRefused([&] { none.LineTo(1, 1); });
  expectRefused([&] { none.Rectangle(0, 0, 1, 1); });
  // The destination can be drawn on; it is the source canvas that has no handle.
  expectRefused([&] { b.Canvas()->CopyRect(Rect(0, 0, 2, 2), &none, Rect(0, 0, 2, 2)); });
  // Even when there is nothing to copy: the missing handle is found first.
  TBitmap empty;
  expectRefused([&] { empty.Canvas()->CopyRect(Rect(0, 0, 0, 0), &none, Rect(0, 0, 0, 0)); });
  // An empty bitmap's canvas itself draws nothing, and says nothing.
  empty.Canvas()->Rectangle(0, 0, 5, 5);
  // A valid source with an empty destination is a silent no-op, unlike a missing source handle.
  empty.Canvas()->CopyRect(Rect(0, 0, 2, 2), b.Canvas(), Rect(0, 0, 2, 2));
  EXPECT_TRUE(empty.Empty());
}

TEST(PixelBuffer, AllocationFailureIsOutOfResources) {
  // The last: a row of 2^32 + 100 bytes, which an int would take for 100.
  for (auto [w, h] :
       {std::pair{1 << 20, 1 << 20}, std::pair{INT_MAX, INT_MAX}, std::pair{(1 << 30) + 25, 1}}) {
    try {
      // The requests are 2^42 bytes, nearly 2^64 bytes, and a single row of 4 * (2^30 + 25) = 2^32
      // + 100 bytes.
      PixelBuffer::Allocate(w, h, PixelFormat::Rgb32());
      ADD_FAILURE() << "allocated " << w << " x " << h;
    } catch (const EOutOfResources& e) {
      const std::string text = e.what();
      // Two messages are accepted: the library's own text or the system's text for ENOMEM.
      EXPECT_TRUE(text == SOutOfResources || text == std::strerror(ENOMEM)) << text;
    }
  }
}

// A bitmap whose rows no int can measure is refused when it would take its pixels, before a
// byte is written.
TEST(Bitmap, SizesBeyondWhatARowCanHoldAreOutOfResources) {
  ScreenScope screen(PixelFormat::Rgb32());
  // The second width gives rows of 4 * (2^29 + 1) = 2^31 + 4 bytes, just over what an int can
  // hold.
  for (auto [w, h] : {std::pair{(1 << 30) + 25, 1}, std::pair{(1 << 29) + 1, 2}}) {
    TBitmap b;
    // Succeeds, because no pixels are needed while the height is still zero; the exception is
    // expected from SetHeight.
    b.SetWidth(w);
    try {
      b.SetHeight(h);
      ADD_FAILURE() << "made " << w << " x " << h;
    } catch (const EOutOfResources& e) {
      const std::string text = e.what();
      EXPECT_TRUE(text == SOutOfResources || text == std::strerror(ENOMEM)) << text;
    }
    // After the failure the bitmap must still be in its empty state, without a buffer.
    EXPECT_TRUE(b.Empty()) << w << " x " << h;
    EXPECT_EQ(b.Pixels(), nullptr);
  }
}

TEST(PixelBuffer, StorageConventions) {
  struct Case {
    PixelFormat format;
    int x;
    std::uint32_t value;
    std::vector<std::uint8_t> bytes;  // the row's first bytes afterwards, from all zero
  };
  // The leftmost pixel sits in the highest bits of a byte: mono x = 9 is the second bit of byte 1,
  // 0x40, and 4-bit x = 3 is the low half of byte 1. Wider pixels are stored lowest byte first.
  const std::vector<Case> cases = {
      {PixelFormat::Mono(), 0, 1, {0x80, 0, 0, 0}},
      {PixelFormat::Mono(), 9, 1, {0, 0x40, 0, 0}},
      {PixelFormat::Indexed(4, Palette(16)), 0, 0xA, {0xA0, 0, 0, 0}},
      {PixelFormat::Indexed(4, Palette(16)), 3, 0xB, {0, 0x0B, 0, 0}},
      {PixelFormat::Indexed(8, Palette(256)), 2, 0x7F, {0, 0, 0x7F, 0}},
      {PixelFormat::Rgb565(), 1, 0xF81F, {0, 0, 0x1F, 0xF8}},
      {PixelFormat::Rgb24(), 1, 0x123456, {0, 0, 0, 0x56, 0x34, 0x12}},
      {PixelFormat::Rgb32(), 1, 0xAA123456, {0, 0, 0, 0, 0x56, 0x34, 0x12, 0xAA}},
  };
  for (const Case& c : cases) {
    auto p = Blank(16, 1, c.format);
    p->SetPixel(c.x, 0, c.value);
    EXPECT_EQ(std::vector<std::uint8_t>(p->Data(), p->Data() + c.bytes.size()), c.bytes);
    // Reading back returns all stored bits, including the top byte of Rgb32, which carries no
    // colour.
    EXPECT_EQ(p->Pixel(c.x, 0), c.value);
  }
}

TEST(PixelFormat, ChannelsAndPalettes) {
  EXPECT_EQ(PixelFormat::Rgb565().PixelFromRgb(0xFFFFFF), 0xFFFFu);
  EXPECT_EQ(PixelFormat::Rgb555().PixelFromRgb(0xFFFFFF), 0x7FFFu);
  EXPECT_EQ(PixelFormat::Rgb30().PixelFromRgb(0xFFFFFF), 0x3FFFFFFFu);
  // A full five-bit red widens to 0xFF. In the next case the six-bit green field is 32, and
  // repeating its top bits gives 32 * 4 + 32 / 16 = 130, which is 0x82.
  EXPECT_EQ(PixelFormat::Rgb565().RgbFromPixel(0xF800), 0xFF0000u);
  // Narrow channels repeat their bits, so that full scale stays full scale.
  EXPECT_EQ(PixelFormat::Rgb565().RgbFromPixel(0x0400), 0x008200u);
  // The top 8 of 10 bits.
  EXPECT_EQ(PixelFormat::Rgb30().RgbFromPixel(0x20000000), 0x800000u);
  // Blue is the low ten bits: 0x3FC / 4 = 0xFF, while 0x3FB / 4 drops to 0xFE, so the value is cut
  // and not rounded.
  EXPECT_EQ(PixelFormat::Rgb30().RgbFromPixel(0x000003FC), 0x0000FFu);
  EXPECT_EQ(PixelFormat::Rgb30().RgbFromPixel(0x000003FB), 0x0000FEu);
  // Both formats have at least eight bits per channel, so any RGB colour survives the round trip.
  for (std::uint32_t c : {0x000000u, 0xFFFFFFu, 0x123456u, 0xFEDCBAu}) {
    EXPECT_EQ(PixelFormat::Rgb32().RgbFromPixel(PixelFormat::Rgb32().PixelFromRgb(c)), c);
    EXPECT_EQ(PixelFormat::Rgb30().RgbFromPixel(PixelFormat::Rgb30().PixelFromRgb(c)), c);
  }
  // A mask that a broken visual reports as zero gives a zero channel, not a fault.
  PixelFormat noRed = PixelFormat::Rgb32();
  // The other channels must still work in both directions, with red reading as zero and being
  // written as nothing.
  noRed.RedMask = 0;
  EXPECT_EQ(noRed.RgbFromPixel(0xFFFFFF), 0x00FFFFu);
  EXPECT_EQ(noRed.PixelFromRgb(0xFFFFFF), 0x00FFFFu);

  const PixelFormat palette = PixelFormat::Indexed(8, {0x000000, 0x800000, 0xFFFFFF, 0x800000});
  // The nearest entry is 0x800000, which occurs at 1 and 3; the lower index wins.
  EXPECT_EQ(palette.PixelFromRgb(0x700000), 1u);
  EXPECT_EQ(palette.PixelFromRgb(0xF0F0F0), 2u);
  EXPECT_EQ(palette.RgbFromPixel(1), 0x800000u);
  // An index past the four entries reads as black, and a palette without entries yields index 0
  // for whatever colour is asked.
  EXPECT_EQ(palette.RgbFromPixel(200), 0u);
  EXPECT_EQ(PixelFormat::Indexed(8, {}).PixelFromRgb(0xFFFFFF), 0u);
}

TEST(Picture, ReportsReplacementAndEmptiness) {
  ScreenScope screen(PixelFormat::Rgb32());
  TPicture picture;
  std::vector<TRect> reported;
  picture.OnChange = [&](const TRect& r) { reported.push_back(r); };
  TBitmap big, none;
  big.SetWidth(6);
  big.SetHeight(4);
  picture.SetBitmap(&big);
  picture.SetBitmap(&none);  // an empty grab: the display must still forget the old picture
  ASSERT_NE(picture.Bitmap(), nullptr);
  EXPECT_TRUE(picture.Bitmap()->Empty());
  EXPECT_EQ(picture.Graphic(), picture.Bitmap());
  // The second report covers the area of the picture that was removed, 6 by 4, since the new one
  // has no area of its own to report.
  EXPECT_EQ(reported, (std::vector<TRect>{Rect(0, 0, 6, 4), Rect(0, 0, 6, 4)}));
}

}  // namespace

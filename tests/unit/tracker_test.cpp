// The region tracker on plain bitmaps in memory: what each mouse event leaves in the frozen
// picture, and the region that the second press cuts out of it. No display: the screen is a
// MemoryScreen (it gives the bitmaps their format and the crosshair its length), the windows are
// offscreen.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "src/Unit1.h"
#include "src/Unit2.h"
#include "vcl/core/ScreenDevice.h"

using namespace vcl;

namespace {

constexpr int kScreenW = 64, kScreenH = 48;

// The application and both windows live for the whole test program, as they do in the program.
class FormsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // The windows need no screen: started by hand, the program runs as under CTest.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    Application->Initialize();
    Application->CreateForm(Form1);
    Application->CreateForm(Form2);
    ASSERT_NE(Form1, nullptr);
    ASSERT_NE(Form2, nullptr);
  }
};
[[maybe_unused]] ::testing::Environment* const forms =
    ::testing::AddGlobalTestEnvironment(new FormsEnvironment);

struct FormatCase {
  const char* name;
  PixelFormat (*make)();
};

void PrintTo(const FormatCase& c, std::ostream* os) {
  *os << c.name;
}

PixelFormat Grey8() {
  std::vector<std::uint32_t> palette(256);
  for (std::uint32_t i = 0; i < 256; ++i) palette[i] = i * 0x010101u;
  return PixelFormat::Indexed(8, palette);
}

const FormatCase kFormats[] = {
    {"Bpp32", [] { return PixelFormat::Rgb32(); }},
    {"Bpp16", [] { return PixelFormat::Rgb565(); }},
    {"Bpp8", Grey8},
};

// What the picture should show besides the grab after an event.
struct Figure {
  enum Kind { None, Cross, Band } kind = None;
  int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};
Figure NoMark() {
  return {};
}
Figure CrossAt(int x, int y) {
  return {Figure::Cross, x, y};
}
Figure BandOf(int x1, int y1, int x2, int y2) {
  return {Figure::Band, x1, y1, x2, y2};
}

struct Event {
  enum Kind { Move, Press, Release } kind;
  int x, y;
  Figure after;
  TMouseButton button = TMouseButton::mbLeft;
  TShiftState shift = 0;
};

// The region the sequence ends with: none (still selecting), or its top-left pixel and size.
struct Region {
  bool taken = false;
  int left = 0, top = 0, width = 0, height = 0;
};
Region Open() {
  return {};
}
Region Taken(int left, int top, int width, int height) {
  return {true, left, top, width, height};
}

struct Sequence {
  const char* name;
  std::vector<Event> events;
  Region region;
};

constexpr TMouseButton kRight = TMouseButton::mbRight, kMiddle = TMouseButton::mbMiddle;

const std::vector<Sequence>& Sequences() {
  static const std::vector<Sequence> sequences = {
      {"first press without a move removes nothing", {{Event::Press, 10, 12, NoMark()}}, Open()},
      {"first move draws the crosshair only where the pointer is",
       {{Event::Move, 5, 7, CrossAt(5, 7)},
        {Event::Move, 0, 0, CrossAt(0, 0)},
        {Event::Move, 63, 47, CrossAt(63, 47)}},
       Open()},
      {"crosshair then band then region, top-left first",
       {{Event::Move, 3, 4, CrossAt(3, 4)},
        {Event::Move, 10, 8, CrossAt(10, 8)},
        {Event::Press, 10, 8, NoMark()},
        {Event::Move, 20, 15, BandOf(10, 8, 20, 15)},
        {Event::Move, 40, 30, BandOf(10, 8, 40, 30)},
        {Event::Press, 40, 30, NoMark()}},
       Taken(10, 8, 30, 22)},
      {"bottom-right first gives the same region",
       {{Event::Move, 40, 30, CrossAt(40, 30)},
        {Event::Press, 40, 30, NoMark()},
        {Event::Move, 10, 8, BandOf(40, 30, 10, 8)},
        {Event::Press, 10, 8, NoMark()}},
       Taken(10, 8, 30, 22)},
      {"top-right first gives the same region",
       {{Event::Press, 40, 8, NoMark()},
        {Event::Move, 10, 30, BandOf(40, 8, 10, 30)},
        {Event::Press, 10, 30, NoMark()}},
       Taken(10, 8, 30, 22)},
      {"bottom-left first gives the same region",
       {{Event::Press, 10, 30, NoMark()},
        {Event::Move, 40, 8, BandOf(10, 30, 40, 8)},
        {Event::Press, 40, 8, NoMark()}},
       Taken(10, 8, 30, 22)},
      {"second press away from the band's corner takes the press's point",
       {{Event::Press, 5, 5, NoMark()},
        {Event::Move, 20, 20, BandOf(5, 5, 20, 20)},
        {Event::Press, 30, 25, NoMark()}},
       Taken(5, 5, 25, 20)},
      {"two presses at one point give an empty region",
       {{Event::Move, 20, 20, CrossAt(20, 20)},
        {Event::Press, 20, 20, NoMark()},
        {Event::Press, 20, 20, NoMark()}},
       Taken(20, 20, 0, 0)},
      {"back to the first corner before the second press gives an empty region",
       {{Event::Press, 20, 20, NoMark()},
        {Event::Move, 30, 30, BandOf(20, 20, 30, 30)},
        {Event::Move, 20, 20, NoMark()},
        {Event::Press, 20, 20, NoMark()}},
       Taken(20, 20, 0, 0)},
      {"a zero-width band draws nothing and gives a zero-width region",
       {{Event::Press, 20, 10, NoMark()},
        {Event::Move, 20, 30, NoMark()},
        {Event::Press, 20, 30, NoMark()}},
       Taken(20, 10, 0, 20)},
      {"press, drag and release fix only the first corner",
       {{Event::Move, 5, 5, CrossAt(5, 5)},
        {Event::Press, 5, 5, NoMark()},
        {Event::Move, 10, 10, BandOf(5, 5, 10, 10), TMouseButton::mbLeft, ssLeft},
        {Event::Move, 20, 15, BandOf(5, 5, 20, 15), TMouseButton::mbLeft, ssLeft},
        {Event::Release, 20, 15, BandOf(5, 5, 20, 15)},
        {Event::Move, 25, 18, BandOf(5, 5, 25, 18)}},
       Open()},
      {"right and middle buttons fix corners",
       {{Event::Move, 3, 4, CrossAt(3, 4), TMouseButton::mbLeft},
        {Event::Press, 3, 4, NoMark(), kRight},
        {Event::Move, 33, 24, BandOf(3, 4, 33, 24)},
        {Event::Press, 33, 24, NoMark(), kMiddle}},
       Taken(3, 4, 30, 20)},
      {"a held button drags the band outside the picture, clipped",
       {{Event::Press, 10, 10, NoMark()},
        {Event::Move, -20, -5, BandOf(10, 10, -20, -5), TMouseButton::mbLeft, ssLeft},
        {Event::Move, 100, 70, BandOf(10, 10, 100, 70), TMouseButton::mbLeft, ssLeft},
        {Event::Move, 30, 20, BandOf(10, 10, 30, 20), TMouseButton::mbLeft, ssLeft},
        {Event::Press, 30, 20, NoMark()}},
       Taken(10, 10, 20, 10)},
      {"a corner outside the picture is cut out clipped",
       {{Event::Press, 50, 40, NoMark()},
        {Event::Move, 70, 60, BandOf(50, 40, 70, 60), TMouseButton::mbLeft, ssLeft},
        {Event::Press, 70, 60, NoMark()}},
       Taken(50, 40, 20, 20)},
      {"a crosshair partly or wholly off the picture is clipped",
       {{Event::Move, -3, 100, NoMark()},
        {Event::Move, 7, -1, CrossAt(7, -1)},
        {Event::Move, 70, 9, CrossAt(70, 9)},
        {Event::Move, 7, 9, CrossAt(7, 9)},
        {Event::Press, 7, 9, NoMark()}},
       Open()},
  };
  return sequences;
}

// Bytes of one pixel in the stored row, for the byte-sized formats used here.
int BytesPerPixel(const PixelBuffer& p) {
  return p.Format().BitsPerPixel / 8;
}

// The grab as a byte copy, independent of the bitmap's own bookkeeping.
std::vector<std::uint8_t> Snapshot(const PixelBuffer& p) {
  std::vector<std::uint8_t> bytes;
  for (int y = 0; y < p.Height(); ++y)
    bytes.insert(bytes.end(), p.Row(y), p.Row(y) + p.Width() * BytesPerPixel(p));
  return bytes;
}

// The inverting pen flips every stored bit of a pixel it covers.
void InvertAt(std::vector<std::uint8_t>& bytes, int w, int h, int bpp, int x, int y) {
  if (x < 0 || y < 0 || x >= w || y >= h) return;
  std::size_t at = (static_cast<std::size_t>(y) * w + x) * bpp;
  for (int i = 0; i < bpp; ++i) bytes[at + i] ^= 0xFF;
}

// The grab with `figure` drawn into it: a crosshair's lines of the screen's length (their crossing
// pixel inverted twice), or the outline of a band without its right column and bottom row.
std::vector<std::uint8_t> Expected(const std::vector<std::uint8_t>& grab, const Figure& f, int w,
                                   int h, int bpp) {
  std::vector<std::uint8_t> bytes = grab;
  if (f.kind == Figure::Cross) {
    for (int y = 0; y < kScreenH; ++y) InvertAt(bytes, w, h, bpp, f.x1, y);
    for (int x = 0; x < kScreenW; ++x) InvertAt(bytes, w, h, bpp, x, f.y1);
  } else if (f.kind == Figure::Band) {
    int l = std::min(f.x1, f.x2), r = std::max(f.x1, f.x2) - 1;
    int t = std::min(f.y1, f.y2), b = std::max(f.y1, f.y2) - 1;
    // Every band in the table is at least 2 x 2, so no outline pixel is covered twice.
    for (int x = l; x <= r; ++x) {
      InvertAt(bytes, w, h, bpp, x, t);
      InvertAt(bytes, w, h, bpp, x, b);
    }
    for (int y = t + 1; y < b; ++y) {
      InvertAt(bytes, w, h, bpp, l, y);
      InvertAt(bytes, w, h, bpp, r, y);
    }
  }
  return bytes;
}

// The first differing pixel, for a readable failure.
::testing::AssertionResult SameBytes(const std::vector<std::uint8_t>& actual,
                                     const std::vector<std::uint8_t>& expected, int w, int bpp) {
  if (actual.size() != expected.size()) return ::testing::AssertionFailure() << "size differs";
  int differing = 0;
  std::size_t first = 0;
  for (std::size_t i = 0; i < actual.size(); ++i)
    if (actual[i] != expected[i] && differing++ == 0) first = i;
  if (differing == 0) return ::testing::AssertionSuccess();
  std::size_t pixel = first / static_cast<std::size_t>(bpp);
  return ::testing::AssertionFailure()
         << differing << " bytes differ, first at pixel (" << pixel % static_cast<std::size_t>(w)
         << ", " << pixel / static_cast<std::size_t>(w) << ")";
}

class Tracker : public ::testing::TestWithParam<FormatCase> {
 protected:
  void SetUp() override {
    format_ = GetParam().make();
    auto screen = PixelBuffer::Allocate(kScreenW, kScreenH, format_);
    previous_ = SetScreenDevice(std::make_unique<MemoryScreen>(screen));
    Form1->Show();
    SetPreviousGrab();
  }
  // The current grab before a region capture: a size that no region here has.
  static void SetPreviousGrab() {
    TBitmap previous;
    previous.SetWidth(3);
    previous.SetHeight(2);
    Form1->Image1->Picture()->SetBitmap(&previous);
  }
  static bool PreviewHoldsPreviousGrab() {
    const TBitmap* b = Form1->Image1->Picture()->Bitmap();
    return b && b->Width() == 3 && b->Height() == 2;
  }
  void TearDown() override {
    CrossActive = Selecting = false;
    Form2->Hide();
    SetScreenDevice(std::move(previous_));
  }

  // A frozen picture of seeded noise in every stored bit, the window armed as at a region capture.
  void Freeze(unsigned seed) {
    TBitmap grab;
    grab.SetWidth(kScreenW);
    grab.SetHeight(kScreenH);
    ASSERT_EQ(grab.Format(), format_);
    PixelBuffer* p = grab.BeginDraw();
    std::mt19937 random(seed);
    for (int y = 0; y < p->Height(); ++y)
      for (int i = 0; i < p->Stride(); ++i) p->Row(y)[i] = static_cast<std::uint8_t>(random());
    grab.EndDraw(Rect(0, 0, kScreenW, kScreenH));
    Form2->Image1->Picture()->SetBitmap(&grab);
    grab_ = Snapshot(*Frozen());
    Form2->Show();
    Form2->ArmTracker();
  }

  const PixelBuffer* Frozen() const { return Form2->Image1->Picture()->Bitmap()->Pixels(); }
  int Bpp() const { return format_.BitsPerPixel / 8; }

  // Through the events the layout bound, as the image control delivers them.
  void Deliver(const Event& e) {
    TImage* image = Form2->Image1;
    switch (e.kind) {
      case Event::Move:
        image->OnMouseMove(image, e.shift, e.x, e.y);
        break;
      case Event::Press:
        image->OnMouseDown(image, e.button, e.shift, e.x, e.y);
        break;
      case Event::Release:
        if (image->OnMouseUp) image->OnMouseUp(image, e.button, e.shift, e.x, e.y);
        break;
    }
  }

  ::testing::AssertionResult Shows(const Figure& f) const {
    return SameBytes(Snapshot(*Frozen()), Expected(grab_, f, kScreenW, kScreenH, Bpp()), kScreenW,
                     Bpp());
  }

  PixelFormat format_;
  std::unique_ptr<ScreenDevice> previous_;
  std::vector<std::uint8_t> grab_;
};

TEST_P(Tracker, EachEventLeavesOnlyTheCurrentFigure) {
  unsigned seed = 1;
  for (const Sequence& s : Sequences()) {
    SCOPED_TRACE(s.name);
    SetPreviousGrab();
    Freeze(seed++);
    int step = 0;
    for (const Event& e : s.events) {
      SCOPED_TRACE("after event " + std::to_string(step++));
      Deliver(e);
      ASSERT_TRUE(Shows(e.after));
    }
    const bool pressed = std::any_of(s.events.begin(), s.events.end(),
                                     [](const Event& e) { return e.kind == Event::Press; });
    EXPECT_EQ(CrossActive, !pressed);
    EXPECT_EQ(Selecting, pressed && !s.region.taken);
    EXPECT_EQ(Form2->Visible(), !s.region.taken);
    EXPECT_TRUE(Form1->Visible());

    if (!s.region.taken) {
      EXPECT_TRUE(PreviewHoldsPreviousGrab()) << "no region before the second press";
      // Leave the window for the next sequence with the picture clean, as a user would.
      Form2->CancelSelection();
      continue;
    }
    TBitmap* region = Form1->Image1->Picture()->Bitmap();
    ASSERT_NE(region, nullptr);
    EXPECT_EQ(region->Width(), s.region.width);
    EXPECT_EQ(region->Height(), s.region.height);
    EXPECT_EQ(Form1->Image1->Width(), s.region.width);
    EXPECT_EQ(Form1->Image1->Height(), s.region.height);
    if (s.region.width == 0 || s.region.height == 0) {
      EXPECT_TRUE(region->Empty());
      continue;
    }
    ASSERT_FALSE(region->Empty());
    EXPECT_EQ(region->Format(), format_);
    // The region is the grab's block at its top-left pixel; outside the picture the copy is
    // clipped, so only the part inside is compared.
    const PixelBuffer* cut = region->Pixels();
    int w = std::min(s.region.width, kScreenW - s.region.left);
    int h = std::min(s.region.height, kScreenH - s.region.top);
    for (int y = 0; y < h; ++y) {
      const std::uint8_t* want =
          grab_.data() + ((s.region.top + y) * kScreenW + s.region.left) * Bpp();
      ASSERT_EQ(std::memcmp(cut->Row(y), want, static_cast<std::size_t>(w * Bpp())), 0)
          << "row " << y;
    }
  }
}

// The crosshair runs the length of the screen, not of the picture.
TEST_P(Tracker, CrosshairLinesHaveTheScreensLength) {
  TBitmap grab;
  grab.SetWidth(kScreenW + 16);
  grab.SetHeight(kScreenH + 12);
  Form2->Image1->Picture()->SetBitmap(&grab);
  Form2->ArmTracker();
  const std::uint32_t white = Form2->Image1->Picture()->Bitmap()->Pixels()->Pixel(0, 0);
  Form2->Image1MouseMove(Form2->Image1, 0, kScreenW + 4, kScreenH + 3);
  const PixelBuffer* p = Form2->Image1->Picture()->Bitmap()->Pixels();
  EXPECT_NE(p->Pixel(kScreenW + 4, kScreenH - 1), white);
  EXPECT_EQ(p->Pixel(kScreenW + 4, kScreenH), white);
  EXPECT_NE(p->Pixel(kScreenW - 1, kScreenH + 3), white);
  EXPECT_EQ(p->Pixel(kScreenW, kScreenH + 3), white);
  Form2->CancelSelection();
}

// Esc and closing the window give the selection up wherever it stands: the picture is clean again,
// the tracker is stopped, the main window is back and its grab untouched.
TEST_P(Tracker, CancelRestoresEverything) {
  struct Way {
    const char* name;
    void (*cancel)();
  };
  const Way ways[] = {
      {"Esc",
       [] {
         std::uint16_t key = VK_ESCAPE;
         Form2->OnKeyDown(Form2, key, 0);
       }},
      {"close", [] { Form2->Close(); }},
  };
  const std::vector<std::vector<Event>> stands = {
      {},
      {{Event::Move, 9, 9, CrossAt(9, 9)}},
      {{Event::Move, 9, 9, CrossAt(9, 9)}, {Event::Press, 9, 9, NoMark()}},
      {{Event::Press, 9, 9, NoMark()}, {Event::Move, 30, 20, BandOf(9, 9, 30, 20)}},
  };
  unsigned seed = 100;
  for (const Way& way : ways) {
    for (std::size_t i = 0; i < stands.size(); ++i) {
      SCOPED_TRACE(std::string(way.name) + " after " + std::to_string(stands[i].size()) +
                   " events");
      Form1->Hide();
      Freeze(seed++);
      for (const Event& e : stands[i]) Deliver(e);
      way.cancel();
      EXPECT_TRUE(Shows(NoMark()));
      EXPECT_FALSE(CrossActive);
      EXPECT_FALSE(Selecting);
      EXPECT_FALSE(Form2->Visible());
      EXPECT_TRUE(Form1->Visible());
      EXPECT_TRUE(PreviewHoldsPreviousGrab());
      // A press after a cancel starts a new selection from its first corner.
      Freeze(seed++);
      Deliver({Event::Press, 4, 4, NoMark()});
      Deliver({Event::Move, 14, 9, BandOf(4, 4, 14, 9)});
      Deliver({Event::Press, 14, 9, NoMark()});
      EXPECT_TRUE(Shows(NoMark()));
      ASSERT_NE(Form1->Image1->Picture()->Bitmap(), nullptr);
      EXPECT_EQ(Form1->Image1->Picture()->Bitmap()->Width(), 10);
      SetPreviousGrab();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, Tracker, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

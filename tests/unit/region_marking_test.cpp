// Marking a region on the overlay without a display: what each input does to the marking, where
// the loupe goes, and the overlay's pixels, composed whole or by the rectangles that changed.
#include "vcl/core/RegionMarking.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <vector>

using namespace vcl;

namespace {

using TState = TRegionMarking::TState;
constexpr int kW = 640, kH = 480;

struct Step {
  TMarkInput Input;
  TPoint At{};
  int By = 1;
};

TEST(RegionMarkingTest, InputsMarkTheBoxWithBothCornersInside) {
  using enum TMarkInput;
  struct Case {
    const char* name;
    std::vector<Step> steps;
    TState state;
    std::optional<TRect> box;
  };
  const Case cases[] = {
      {"click, move, click",
       {{Press, {100, 120}}, {Release, {100, 120}}, {Move, {301, 250}}, {Press, {301, 250}}},
       TState::Marked,
       Rect(100, 120, 302, 251)},
      {"the second corner above and left of the first",
       {{Press, {640 - 1, 300}}, {Release, {639, 300}}, {Press, {433, 7}}},
       TState::Marked,
       Rect(433, 7, 640, 301)},
      {"the whole output by its two corner pixels",
       {{Press, {0, 0}}, {Release, {0, 0}}, {Press, {kW - 1, kH - 1}}},
       TState::Marked,
       Rect(0, 0, kW, kH)},
      {"one pixel, clicked twice",
       {{Press, {5, 6}}, {Release, {5, 6}}, {Press, {5, 6}}},
       TState::Marked,
       Rect(5, 6, 6, 7)},
      {"a drag marks on the release",
       {{Press, {10, 20}}, {Move, {50, 60}}, {Release, {70, 80}}},
       TState::Marked,
       Rect(10, 20, 71, 81)},
      {"a drag still held shows the box so far",
       {{Press, {10, 20}}, {Move, {50, 60}}},
       TState::Pressed,
       Rect(10, 20, 51, 61)},
      {"a drag back to its start is a click",
       {{Press, {10, 20}}, {Move, {50, 60}}, {Release, {10, 20}}},
       TState::Anchored,
       Rect(10, 20, 11, 21)},
      {"the first click anchors the band to the pointer",
       {{Press, {10, 20}}, {Release, {10, 20}}, {Move, {5, 8}}},
       TState::Anchored,
       Rect(5, 8, 11, 21)},
      {"points off the output are its edge pixels",
       {{Press, {-40, -3}}, {Release, {-40, -3}}, {Press, {9000, 9000}}},
       TState::Marked,
       Rect(0, 0, kW, kH)},
      {"Esc before anything", {{Cancel}}, TState::Cancelled, std::nullopt},
      {"Esc with the band shown",
       {{Press, {10, 20}}, {Release, {10, 20}}, {Move, {50, 60}}, {Cancel}},
       TState::Cancelled,
       std::nullopt},
      {"a right press while dragging",
       {{Press, {10, 20}}, {RightPress, {30, 30}}},
       TState::Cancelled,
       std::nullopt},
      {"nothing after the end counts",
       {{Cancel}, {Press, {1, 1}}, {Release, {1, 1}}, {Press, {9, 9}}},
       TState::Cancelled,
       std::nullopt},
      {"keys: a pixel a press, ten with Shift, Enter twice",
       {{Move, {100, 100}}, {Mark}, {Right}, {Right}, {Down, {}, 10}, {Up}, {Left, {}, 10}, {Mark}},
       TState::Marked,
       Rect(92, 100, 101, 110)},
      {"keys stop at the output's edges",
       {{Move, {3, kH - 2}}, {Mark}, {Left, {}, 10}, {Down, {}, 10}, {Mark}},
       TState::Marked,
       Rect(0, kH - 2, 4, kH)},
      {"keys after a click, then a click",
       {{Press, {50, 50}}, {Release, {50, 50}}, {Down}, {Mark}},
       TState::Marked,
       Rect(50, 50, 51, 52)},
      {"Enter during a drag does not end it",
       {{Press, {10, 10}}, {Move, {20, 20}}, {Mark}},
       TState::Pressed,
       Rect(10, 10, 21, 21)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TRegionMarking marking(kW, kH);
    for (const Step& s : c.steps) marking.Feed(s.Input, s.At, s.By);
    EXPECT_EQ(marking.State(), c.state);
    ASSERT_EQ(marking.Box().has_value(), c.box.has_value());
    if (c.box) {
      const TRect box = *marking.Box();
      EXPECT_EQ(box, *c.box) << box.Left << "," << box.Top << " " << box.Width() << "x"
                             << box.Height();
    }
  }
}

TEST(RegionMarkingTest, TheCrosshairGivesWayToTheBandAtTheFirstCorner) {
  TRegionMarking marking(kW, kH);
  marking.Feed(TMarkInput::Move, {30, 40});
  EXPECT_TRUE(SceneOf(marking, kW, kH).Crosshair.has_value());
  EXPECT_FALSE(SceneOf(marking, kW, kH).Band.has_value());
  marking.Feed(TMarkInput::Press, {30, 40});
  EXPECT_FALSE(SceneOf(marking, kW, kH).Crosshair.has_value());
  EXPECT_EQ(SceneOf(marking, kW, kH).Text, "30,40  1x1");
}

TEST(RegionMarkingTest, TheLoupeStaysInsideTheOutputAndOffThePointer) {
  // Every pointer position on outputs of several shapes, the smallest that still hold it beside
  // the pointer among them.
  const struct {
    int w, h;
  } outputs[] = {{kW, kH},
                 {kLoupeWidth + 1, 400},
                 {300, kLoupeHeight + 1},
                 {2 * kLoupeWidth, 2 * kLoupeHeight}};
  for (const auto& o : outputs) {
    SCOPED_TRACE(std::to_string(o.w) + "x" + std::to_string(o.h));
    int failures = 0;
    for (int y = 0; y < o.h && failures < 5; ++y)
      for (int x = 0; x < o.w && failures < 5; ++x) {
        const std::optional<TRect> loupe = PlaceLoupe({x, y}, o.w, o.h);
        const bool ok = loupe && Intersect(*loupe, Rect(0, 0, o.w, o.h)) == *loupe &&
                        loupe->Width() == kLoupeWidth && loupe->Height() == kLoupeHeight &&
                        Intersect(*loupe, Rect(x, y, x + 1, y + 1)).IsEmpty();
        if (!ok) {
          ++failures;
          ADD_FAILURE() << "pointer at " << x << "," << y;
        }
      }
  }
  // Beside the pointer where there is room: below and right of it, else mirrored.
  EXPECT_EQ(PlaceLoupe({100, 100}, kW, kH)->Left, 100 + 1 + kLoupeGap);
  EXPECT_EQ(PlaceLoupe({100, 100}, kW, kH)->Top, 100 + 1 + kLoupeGap);
  EXPECT_EQ(PlaceLoupe({kW - 1, kH - 1}, kW, kH)->Right, kW - 1 - kLoupeGap);
  EXPECT_EQ(PlaceLoupe({kW - 1, kH - 1}, kW, kH)->Bottom, kH - 1 - kLoupeGap);
  // An output smaller than the loupe has none.
  EXPECT_FALSE(PlaceLoupe({5, 5}, kLoupeWidth - 1, 400));
  EXPECT_FALSE(PlaceLoupe({5, 5}, 400, kLoupeHeight - 1));
}

// A picture of several outputs (the whole desktop): the loupe stays on the output under the
// pointer, also at the edge where it meets another, and where the pointer is on none (a corner of
// the desktop that no output shows) it stays inside the picture.
TEST(RegionMarkingTest, OnSeveralOutputsTheLoupeStaysOnThePointersOne) {
  // Left: 300 x 480; right: 340 x 200, lower, so that below it is no output's.
  const std::vector<TRect> outputs = {Rect(0, 0, 300, 480), Rect(300, 100, 640, 300)};
  const struct {
    TPoint pointer;
    TRect within;
  } cases[] = {
      {{299, 120}, outputs[0]},  // the left one's last column, beside the right one
      {{300, 120}, outputs[1]},  // the right one's first column
      {{639, 299}, outputs[1]},  // the right one's last pixel
      {{500, 400}, Rect(0, 0, kW, kH)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.pointer.X) + "," + std::to_string(c.pointer.Y));
    TRegionMarking marking(kW, kH);
    marking.Feed(TMarkInput::Move, c.pointer);
    const TMarkScene scene = SceneOf(marking, kW, kH, outputs);
    ASSERT_TRUE(scene.Loupe);
    EXPECT_EQ(Intersect(*scene.Loupe, c.within), *scene.Loupe);
    EXPECT_TRUE(Intersect(*scene.Loupe, Rect(c.pointer.X, c.pointer.Y, c.pointer.X + 1,
                                             c.pointer.Y + 1))
                    .IsEmpty());
    EXPECT_EQ(scene.Crosshair, c.pointer);
  }
}

// Where an output lies in a picture of the desktop: at the picture's pixels, which are the layout's
// at one scale and more where the picture is drawn at a higher one.
TEST(RegionMarkingTest, AnOutputsPartOfTheDesktopPicture) {
  const struct {
    const char* name;
    TRect layout, area;
    int w, h;
    TRect want;
  } cases[] = {
      {"one scale, the layout starting left of 0", Rect(0, 0, 640, 480), Rect(-1280, 0, 640, 1024),
       1920, 1024, Rect(1280, 0, 1920, 480)},
      {"scale 2 for the whole desktop", Rect(960, 0, 1600, 512), Rect(0, 0, 1600, 540), 3200,
       1080, Rect(1920, 0, 3200, 1024)},
      {"the output itself", Rect(10, 20, 110, 70), Rect(10, 20, 110, 70), 200, 100,
       Rect(0, 0, 200, 100)},
      {"partly outside the area", Rect(-50, 0, 50, 10), Rect(0, 0, 100, 10), 100, 10,
       Rect(0, 0, 50, 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PictureRectOf(c.layout, c.area, c.w, c.h), c.want);
  }
}

TEST(RegionMarkingTest, TheLoupeTextIsThePositionAndTheBoxSize) {
  EXPECT_EQ(LoupeText({0, 0}, std::nullopt), "0,0");
  EXPECT_EQ(LoupeText({3839, 2159}, Rect(0, 0, 3840, 2160)), "3839,2159  3840x2160");
}

// A picture whose every pixel differs from its neighbours in every byte, so that a shift, a
// missed or doubled inversion, or a pixel from the wrong place shows.
std::shared_ptr<PixelBuffer> Frozen(const PixelFormat& format, int w, int h) {
  auto buffer = PixelBuffer::Allocate(w, h, format);
  std::mt19937 random(7);
  const int bytes = format.BitsPerPixel / 8;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w * bytes; ++x) buffer->Row(y)[x] = static_cast<std::uint8_t>(random());
  return buffer;
}

std::vector<std::uint8_t> PixelBytes(const PixelBuffer& b, int x, int y) {
  const int bytes = b.Format().BitsPerPixel / 8;
  return {b.Row(y) + x * bytes, b.Row(y) + (x + 1) * bytes};
}

std::vector<std::uint8_t> Inverted(std::vector<std::uint8_t> bytes) {
  for (auto& b : bytes) b = static_cast<std::uint8_t>(~b);
  return bytes;
}

std::shared_ptr<PixelBuffer> ComposeAll(const PixelBuffer& frozen, const TMarkScene& scene) {
  auto out = PixelBuffer::Allocate(frozen.Width(), frozen.Height(), frozen.Format());
  ComposeScene(frozen, scene, Rect(0, 0, frozen.Width(), frozen.Height()), *out);
  return out;
}

const PixelFormat kFormats[] = {
    PixelFormat::Masked(32, 24, 0xFF0000, 0x00FF00, 0x0000FF),
    PixelFormat::Masked(24, 24, 0xFF0000, 0x00FF00, 0x0000FF),
    PixelFormat::Masked(16, 16, 0xF800, 0x07E0, 0x001F),
};

TEST(RegionMarkingTest, TheCrosshairAndTheBandInvertEveryBitOfTheirPixelsOnce) {
  constexpr int w = 300, h = 200;
  for (const PixelFormat& format : kFormats) {
    SCOPED_TRACE(format.BitsPerPixel);
    const auto frozen = Frozen(format, w, h);
    struct Case {
      const char* name;
      TMarkScene scene;
      bool (*inverted)(int x, int y);
    };
    const Case cases[] = {
        {"crosshair",
         {.Crosshair = TPoint{40, 30}},
         [](int x, int y) { return (x == 40) != (y == 30); }},
        {"crosshair in the corner",
         {.Crosshair = TPoint{w - 1, h - 1}},
         [](int x, int y) { return (x == w - 1) != (y == h - 1); }},
        {"band",
         {.Band = Rect(10, 20, 60, 25)},
         [](int x, int y) {
           return x >= 10 && x < 60 && y >= 20 && y < 25 &&
                  (x == 10 || x == 59 || y == 20 || y == 24);
         }},
        {"band one pixel wide",
         {.Band = Rect(7, 3, 8, 40)},
         [](int x, int y) { return x == 7 && y >= 3 && y < 40; }},
        {"band one pixel high",
         {.Band = Rect(7, 3, 90, 4)},
         [](int x, int y) { return y == 3 && x >= 7 && x < 90; }},
        {"band of the whole output",
         {.Band = Rect(0, 0, w, h)},
         [](int x, int y) { return x == 0 || y == 0 || x == w - 1 || y == h - 1; }},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const auto out = ComposeAll(*frozen, c.scene);
      int wrong = 0;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const auto want =
              c.inverted(x, y) ? Inverted(PixelBytes(*frozen, x, y)) : PixelBytes(*frozen, x, y);
          if (PixelBytes(*out, x, y) != want && wrong++ < 3) ADD_FAILURE() << x << "," << y;
        }
    }
  }
}

TEST(RegionMarkingTest, TheLoupeEnlargesThePixelsAroundThePointer) {
  constexpr int w = 300, h = 200;
  const PixelFormat& format = kFormats[0];
  const auto frozen = Frozen(format, w, h);
  // Near the top-left corner: part of the enlarged area lies off the picture and is black.
  const TPoint pointer{3, 2};
  TMarkScene scene;
  scene.Loupe = PlaceLoupe(pointer, w, h);
  scene.LoupeCenter = pointer;
  ASSERT_TRUE(scene.Loupe);
  const auto out = ComposeAll(*frozen, scene);
  const TRect l = *scene.Loupe;
  const std::vector<std::uint8_t> white = {0xFF, 0xFF, 0xFF, 0}, none = {0, 0, 0, 0};
  EXPECT_EQ(PixelBytes(*out, l.Left, l.Top), white);         // the frame
  EXPECT_EQ(PixelBytes(*out, l.Left, l.Bottom - 1), none);   // the text's line
  EXPECT_EQ(PixelBytes(*out, l.Left + 1, l.Top + 1), none);  // (-4, -5): off the picture
  const int half = kLoupeCells / 2;
  for (int cy = 0; cy < kLoupeCells; ++cy)
    for (int cx = 0; cx < kLoupeCells; ++cx) {
      const int sx = pointer.X + cx - half, sy = pointer.Y + cy - half;
      if (sx < 0 || sy < 0) continue;
      // Each cell is its picture pixel, kLoupeZoom wide and high; the pointer's cell is framed
      // by its outermost ring inverted.
      const int x = l.Left + kLoupeFrame + cx * kLoupeZoom,
                y = l.Top + kLoupeFrame + cy * kLoupeZoom;
      const bool pointers = cx == half && cy == half;
      for (int ry = 0; ry < kLoupeZoom; ++ry)
        for (int rx = 0; rx < kLoupeZoom; ++rx) {
          const bool ring = rx == 0 || ry == 0 || rx == kLoupeZoom - 1 || ry == kLoupeZoom - 1;
          const auto want = pointers && ring ? Inverted(PixelBytes(*frozen, sx, sy))
                                             : PixelBytes(*frozen, sx, sy);
          if (PixelBytes(*out, x + rx, y + ry) != want)
            ADD_FAILURE() << "cell " << cx << "," << cy << " at " << rx << "," << ry;
        }
    }
  // The rest of the picture is untouched.
  EXPECT_EQ(PixelBytes(*out, w - 1, 0), PixelBytes(*frozen, w - 1, 0));
}

// The overlay puts only the changed rectangles: putting each of them, composed alone, over the
// previous picture must give the new picture whole, through a walk of every kind of input.
TEST(RegionMarkingTest, TheChangedRectanglesMakeTheNewPictureWhole) {
  constexpr int w = 400, h = 300;
  for (const PixelFormat& format : kFormats) {
    SCOPED_TRACE(format.BitsPerPixel);
    const auto frozen = Frozen(format, w, h);
    const int bytes = format.BitsPerPixel / 8;
    using enum TMarkInput;
    const Step walk[] = {
        {Move, {10, 10}},   {Move, {11, 10}},    {Move, {390, 290}}, {Right},
        {Down, {}, 10},     {Move, {200, 5}},    {Press, {200, 5}},  {Move, {250, 80}},
        {Move, {199, 299}}, {Release, {0, 299}}, {Move, {50, 50}}};
    TRegionMarking marking(w, h);
    TMarkScene shown = SceneOf(marking, w, h);
    auto screen = ComposeAll(*frozen, shown);
    for (const Step& s : walk) {
      marking.Feed(s.Input, s.At, s.By);
      const TMarkScene next = SceneOf(marking, w, h);
      for (const TRect& r : ChangedRects(shown, next, w, h)) {
        auto part = PixelBuffer::Allocate(r.Width(), r.Height(), format);
        ComposeScene(*frozen, next, r, *part);
        for (int y = 0; y < r.Height(); ++y)
          std::memcpy(screen->Row(r.Top + y) + r.Left * bytes, part->Row(y),
                      static_cast<std::size_t>(r.Width()) * bytes);
      }
      shown = next;
      const auto whole = ComposeAll(*frozen, next);
      bool same = true;
      for (int y = 0; y < h && same; ++y)
        same = std::memcmp(screen->Row(y), whole->Row(y), static_cast<std::size_t>(w) * bytes) == 0;
      EXPECT_TRUE(same) << "after the input at " << s.At.X << "," << s.At.Y;
    }
  }
}

}  // namespace

/*
 * Turns pointer and key input into a marked box, and draws the overlay that shows it over a frozen
 * picture. TRegionMarking holds the marking's state, SceneOf turns that state into a TMarkScene,
 * and the scene is then drawn for whichever rectangles are asked for. UpdatePart ties the drawing
 * together: it compares two scenes, clips the changed rectangles to its part, and has each
 * composed and its loupe text written straight into the surface's memory. Composing starts from
 * the frozen pixels each time, so rectangles may overlap or be redrawn without an inversion being
 * undone.
 */
#include "vcl/core/RegionMarking.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace vcl {
namespace {

// Right and Bottom are exclusive: a rectangle from 0 to 10 holds 9 but not 10.
bool Contains(const TRect& r, TPoint p) {
  return p.X >= r.Left && p.X < r.Right && p.Y >= r.Top && p.Y < r.Bottom;
}

TRect Inside(const TRect& r, int width, int height) {
  return Intersect(r, Rect(0, 0, width, height));
}

// A pixel's bytes, as PixelBuffer stores them (little-endian).
void StoreBytes(std::uint8_t* at, std::uint32_t value, int bytes) {
  // With 3 bytes, 0x112233 is stored as 33 22 11; higher bits that do not fit are dropped.
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Flips every bit, so a second pass over the same bytes restores them. Callers that want a visible
// line must therefore touch each pixel an odd number of times.
void InvertBytes(std::uint8_t* at, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) at[i] = static_cast<std::uint8_t>(~at[i]);
}

// The composition of one rectangle: `out`'s pixel (0, 0) is the output's (area.Left, area.Top).
class TComposer {
 public:
  // Keeps references, so `frozen` and `out` must outlive the composer. Rows are copied as raw
  // bytes, so both need the same pixel format.
  TComposer(const PixelBuffer& frozen, const TRect& area, PixelBuffer& out)
      : frozen_(frozen), area_(area), out_(out), bytes_(frozen.Format().BitsPerPixel / 8) {}

  // Has to run before any inversion, which works in place on what `out` holds. There is no
  // clipping here: `area` must lie inside the frozen picture.
  void CopyFrozen() {
    const std::size_t length = static_cast<std::size_t>(area_.Width()) * bytes_;
    for (int y = area_.Top; y < area_.Bottom; ++y)
      std::memcpy(out_.Row(y - area_.Top), frozen_.Row(y) + area_.Left * bytes_, length);
  }

  // The pixels of `r` (output coordinates), each inverted once.
  void Invert(const TRect& r) {
    // Clipping here lets callers pass lines that span the whole picture, whatever small rectangle
    // is being composed.
    const TRect hit = Intersect(r, area_);
    if (hit.IsEmpty()) return;
    const std::size_t length = static_cast<std::size_t>(hit.Width()) * bytes_;
    for (int y = hit.Top; y < hit.Bottom; ++y)
      InvertBytes(out_.Row(y - area_.Top) + (hit.Left - area_.Left) * bytes_, length);
  }

  void Crosshair(TPoint at) {
    // The arms run to the edges of the picture, not of `area`. With the pointer at X 0 the left
    // arm has no width and Invert drops it.
    const int w = frozen_.Width(), h = frozen_.Height();
    // The row and the column, each without their crossing, which stays as it is: the pixel
    // under the pointer is seen as it is.
    Invert(Rect(0, at.Y, at.X, at.Y + 1));
    Invert(Rect(at.X + 1, at.Y, w, at.Y + 1));
    Invert(Rect(at.X, 0, at.X + 1, at.Y));
    Invert(Rect(at.X, at.Y + 1, at.X + 1, h));
  }

  void Band(const TRect& box) {
    Invert(Rect(box.Left, box.Top, box.Right, box.Top + 1));
    // In a box one pixel high the top and bottom sides are the same row, and inverting it twice
    // would make it vanish.
    if (box.Height() > 1) Invert(Rect(box.Left, box.Bottom - 1, box.Right, box.Bottom));
    if (box.Height() > 2) {
      // The sides leave out the corner rows, which are done already. A 5 x 4 box inverts 5 + 5 + 2
      // + 2 = 14 pixels, each once; a box one pixel wide gets only this left side.
      Invert(Rect(box.Left, box.Top + 1, box.Left + 1, box.Bottom - 1));
      if (box.Width() > 1) Invert(Rect(box.Right - 1, box.Top + 1, box.Right, box.Bottom - 1));
    }
  }

  void Loupe(const TRect& loupe, TPoint center) {
    const TRect hit = Intersect(loupe, area_);
    if (hit.IsEmpty()) return;
    const std::vector<std::uint8_t> pixels = LoupePixels(center);
    const std::size_t line = static_cast<std::size_t>(kLoupeWidth) * bytes_;
    // The same pixel has two offsets: from `area`'s corner in `out`, and from the loupe's corner
    // in its own picture. This is what lets a rectangle cut through the loupe.
    for (int y = hit.Top; y < hit.Bottom; ++y)
      std::memcpy(out_.Row(y - area_.Top) + (hit.Left - area_.Left) * bytes_,
                  pixels.data() + (y - loupe.Top) * line + (hit.Left - loupe.Left) * bytes_,
                  static_cast<std::size_t>(hit.Width()) * bytes_);
  }

 private:
  // The loupe's own picture, kLoupeWidth × kLoupeHeight: each enlarged row made once and copied
  // for the rest of its cell's rows.
  std::vector<std::uint8_t> LoupePixels(TPoint center) const {
    const PixelFormat& format = frozen_.Format();
    const std::uint32_t white = format.PixelFromRgb(0xFFFFFF), black = format.PixelFromRgb(0);
    const std::size_t line = static_cast<std::size_t>(kLoupeWidth) * bytes_;
    std::vector<std::uint8_t> pixels(line * kLoupeHeight);
    const auto at = [&](int x, int y) { return pixels.data() + y * line + x * bytes_; };
    const auto fill = [&](int y, std::uint32_t value) {
      for (int x = 0; x < kLoupeWidth; ++x) StoreBytes(at(x, y), value, bytes_);
    };
    for (int y = 0; y < kLoupeFrame; ++y) {
      fill(y, white);
      fill(kLoupeWidth - 1 - y, white);
    }
    // The rows under the square part, 122 to 136, are the black line on which the text is written
    // later.
    for (int y = kLoupeWidth; y < kLoupeHeight; ++y) fill(y, black);
    // 15 / 2 gives 7, so the cell with index 7 shows `center` itself, with seven cells on each
    // side.
    const int half = kLoupeCells / 2;
    for (int cy = 0; cy < kLoupeCells; ++cy) {
      const int top = kLoupeFrame + cy * kLoupeZoom, sy = center.Y + cy - half;
      // The side frame goes into the cell's first row before that row is copied down, so the
      // copies carry it too.
      for (int x = 0; x < kLoupeFrame; ++x) {
        StoreBytes(at(x, top), white, bytes_);
        StoreBytes(at(kLoupeWidth - 1 - x, top), white, bytes_);
      }
      for (int cx = 0; cx < kLoupeCells; ++cx) {
        const int sx = center.X + cx - half;
        // Near an edge the loupe looks past the picture: with the pointer at X 0, cells 0 to 6 ask
        // for columns -7 to -1. They are drawn black, which also keeps the read below within the
        // frozen rows.
        const bool inside = sx >= 0 && sy >= 0 && sx < frozen_.Width() && sy < frozen_.Height();
        std::uint8_t* cell = at(kLoupeFrame + cx * kLoupeZoom, top);
        if (inside)
          std::memcpy(cell, frozen_.Row(sy) + sx * bytes_, bytes_);
        else
          StoreBytes(cell, black, bytes_);
        // Only the first pixel of the cell is fetched; the other seven are copied from it.
        for (int i = 1; i < kLoupeZoom; ++i) std::memcpy(cell + i * bytes_, cell, bytes_);
      }
      for (int i = 1; i < kLoupeZoom; ++i) std::memcpy(at(0, top + i), at(0, top), line);
    }
    // The pointer's own cell, framed by its outermost ring inverted.
    const int left = kLoupeFrame + half * kLoupeZoom, top = kLoupeFrame + half * kLoupeZoom;
    const std::size_t cellLine = static_cast<std::size_t>(kLoupeZoom) * bytes_;
    InvertBytes(at(left, top), cellLine);
    InvertBytes(at(left, top + kLoupeZoom - 1), cellLine);
    // Starts one row in and stops one row short, since the corners were inverted with the top and
    // bottom rows. The inner 6 x 6 pixels keep the true colour.
    for (int y = top + 1; y < top + kLoupeZoom - 1; ++y) {
      InvertBytes(at(left, y), bytes_);
      InvertBytes(at(left + kLoupeZoom - 1, y), bytes_);
    }
    return pixels;
  }

  const PixelBuffer& frozen_;
  const TRect area_;
  PixelBuffer& out_;
  const int bytes_;
};

}  // namespace

// Takes the first candidate that fits whole, in the order listed. On 1920 x 1080 with the pointer
// at (1900, 500), the right side would end at 2039, so the loupe goes left, to (1762, 517).
std::optional<TRect> PlaceLoupe(TPoint pointer, int width, int height) {
  const auto at = [](int x, int y) { return Rect(x, y, x + kLoupeWidth, y + kLoupeHeight); };
  const int right = pointer.X + 1 + kLoupeGap, left = pointer.X - kLoupeGap - kLoupeWidth;
  const int below = pointer.Y + 1 + kLoupeGap, above = pointer.Y - kLoupeGap - kLoupeHeight;
  const TRect candidates[] = {at(right, below), at(left, below), at(right, above), at(left, above)};
  const TRect output = Rect(0, 0, width, height);
  for (const TRect& c : candidates)
    if (Intersect(c, output) == c) return c;
  // No side has room for all of it: moved inside the output, where it still misses the pointer.
  if (kLoupeWidth > width || kLoupeHeight > height) return std::nullopt;
  // The size test above keeps each clamp's upper bound from being negative. On 200 x 140 with the
  // pointer at (30, 70), the first candidate (47, 87) moves up to (47, 3) and still misses the
  // pointer; with the pointer at (100, 70) every moved candidate covers it, and there is no loupe.
  for (const TRect& c : candidates) {
    const int x = std::clamp(c.Left, 0, width - kLoupeWidth);
    const int y = std::clamp(c.Top, 0, height - kLoupeHeight);
    const TRect moved = at(x, y);
    if (!Contains(moved, pointer)) return moved;
  }
  return std::nullopt;
}

std::string LoupeText(TPoint pointer, const std::optional<TRect>& box) {
  // Four ints of at most 11 characters, four separators and the NUL take 49 bytes, so the text is
  // not cut.
  char text[64];
  if (box)
    std::snprintf(text, sizeof text, "%d,%d  %dx%d", pointer.X, pointer.Y, box->Width(),
                  box->Height());
  else
    std::snprintf(text, sizeof text, "%d,%d", pointer.X, pointer.Y);
  return text;
}

// The inner max keeps the bounds in order for an output of no width or height, where std::clamp
// would otherwise be undefined; the result is then 0.
TPoint TRegionMarking::Clamped(TPoint p) const {
  return {std::clamp(p.X, 0, std::max(0, width_ - 1)),
          std::clamp(p.Y, 0, std::max(0, height_ - 1))};
}

// Goes through Feed as a Move, so that the keys get the same clamping as the pointer.
void TRegionMarking::MoveBy(int dx, int dy) {
  Feed(TMarkInput::Move, {pointer_.X + dx, pointer_.Y + dy});
}

// The state machine of the marking. Inputs that have no meaning in the current state still move
// the pointer if they carry a position, but change nothing else.
void TRegionMarking::Feed(TMarkInput input, TPoint at, int step) {
  // A finished marking is frozen: the release that follows the second click's press arrives here
  // and is ignored.
  if (Done()) return;
  switch (input) {
    case TMarkInput::Move:
      pointer_ = Clamped(at);
      return;
    case TMarkInput::Press:
      pointer_ = Clamped(at);
      // A press starts a drag or a click, and only the release tells which. After a first corner
      // is fixed, the press itself completes the box.
      if (state_ == TState::Pointing) {
        anchor_ = pointer_;
        state_ = TState::Pressed;
      } else if (state_ == TState::Anchored) {
        second_ = pointer_;
        state_ = TState::Marked;
      }
      return;
    case TMarkInput::Release:
      pointer_ = Clamped(at);
      // A release counts only after a press that set the anchor; one that arrives while Pointing
      // or Anchored just moves the pointer.
      if (state_ != TState::Pressed) return;
      // Released where it was pressed: a click, the first corner. Elsewhere: the end of a drag.
      if (pointer_ == anchor_) {
        state_ = TState::Anchored;
      } else {
        second_ = pointer_;
        state_ = TState::Marked;
      }
      return;
    case TMarkInput::RightPress:
    case TMarkInput::Cancel:
      state_ = TState::Cancelled;
      return;
    case TMarkInput::Left:
      // The keys use `step` and ignore `at`.
      return MoveBy(-step, 0);
    case TMarkInput::Right:
      return MoveBy(step, 0);
    case TMarkInput::Up:
      return MoveBy(0, -step);
    case TMarkInput::Down:
      return MoveBy(0, step);
    case TMarkInput::Mark:
      // A key has no release, so this goes straight to Anchored. Used twice on one pixel it marks
      // a 1 x 1 box; during a press it does nothing.
      if (state_ == TState::Pointing) {
        anchor_ = pointer_;
        state_ = TState::Anchored;
      } else if (state_ == TState::Anchored) {
        second_ = pointer_;
        state_ = TState::Marked;
      }
      return;
  }
}

std::optional<TRect> TRegionMarking::Box() const {
  if (state_ == TState::Pointing || state_ == TState::Cancelled) return std::nullopt;
  // Until the box is marked, its second corner follows the pointer. The corners may come in either
  // order: anchor (10, 20) and pointer (4, 25) give Left 4, Top 20, Right 11, Bottom 26, which is
  // 7 x 6 with both corner pixels inside.
  const TPoint other = state_ == TState::Marked ? second_ : pointer_;
  return Rect(std::min(anchor_.X, other.X), std::min(anchor_.Y, other.Y),
              std::max(anchor_.X, other.X) + 1, std::max(anchor_.Y, other.Y) + 1);
}

TMarkScene SceneOf(const TRegionMarking& marking, int width, int height,
                   const std::vector<TRect>& outputs) {
  TMarkScene scene;
  // An empty scene: comparing the last one with it yields every rectangle that has to go back to
  // the frozen pixels.
  if (marking.Done()) return scene;
  const TPoint pointer = marking.Pointer();
  if (marking.ShowsCrosshair()) scene.Crosshair = pointer;
  scene.Band = marking.Box();
  // Inside the pointer's output: a loupe across two outputs' edge is cut in two where they
  // differ in size or place, and over none where a corner of the desktop is no output's.
  TRect within = Rect(0, 0, width, height);
  const auto under = std::find_if(outputs.begin(), outputs.end(),
                                  [&](const TRect& o) { return Contains(o, pointer); });
  // With no output under the pointer, the whole picture stays the limit.
  if (under != outputs.end()) within = Intersect(*under, within);
  // PlaceLoupe works from an origin of (0, 0), so the pointer is moved into the output's
  // coordinates and the result moved back.
  if (const auto loupe =
          PlaceLoupe({pointer.X - within.Left, pointer.Y - within.Top}, within.Width(),
                     within.Height()))
    scene.Loupe = Rect(loupe->Left + within.Left, loupe->Top + within.Top,
                       loupe->Right + within.Left, loupe->Bottom + within.Top);
  scene.LoupeCenter = pointer;
  scene.Text = LoupeText(pointer, scene.Band);
  return scene;
}

std::vector<TRect> SceneRects(const TMarkScene& scene, int width, int height) {
  std::vector<TRect> rects;
  // Drops what is empty once clipped, so callers get no rectangles without pixels.
  const auto add = [&](const TRect& r) {
    const TRect inside = Inside(r, width, height);
    if (!inside.IsEmpty()) rects.push_back(inside);
  };
  if (scene.Crosshair) {
    const TPoint c = *scene.Crosshair;
    add(Rect(0, c.Y, width, c.Y + 1));
    add(Rect(c.X, 0, c.X + 1, height));
  }
  if (scene.Band) {
    // Unlike the drawing of the band, these sides may share corners: they only name what to
    // redraw.
    const TRect& b = *scene.Band;
    add(Rect(b.Left, b.Top, b.Right, b.Top + 1));
    add(Rect(b.Left, b.Bottom - 1, b.Right, b.Bottom));
    add(Rect(b.Left, b.Top, b.Left + 1, b.Bottom));
    add(Rect(b.Right - 1, b.Top, b.Right, b.Bottom));
  }
  if (scene.Loupe) add(*scene.Loupe);
  return rects;
}

std::vector<TRect> ChangedRects(const TMarkScene& before, const TMarkScene& after, int width,
                                int height) {
  // Rectangles found in both scenes stay in the list, because the same place can look different:
  // when the pointer moves along a row, that row's rectangle is unchanged but the uninverted
  // crossing has moved.
  std::vector<TRect> rects = SceneRects(before, width, height);
  for (const TRect& r : SceneRects(after, width, height))
    if (std::find(rects.begin(), rects.end(), r) == rects.end()) rects.push_back(r);
  return rects;
}

void ComposeScene(const PixelBuffer& frozen, const TMarkScene& scene, const TRect& area,
                  PixelBuffer& out) {
  TComposer composer(frozen, area, out);
  // The order matters: the inversions need the frozen pixels in place, and the loupe comes last so
  // that no line runs across it.
  composer.CopyFrozen();
  if (scene.Crosshair) composer.Crosshair(*scene.Crosshair);
  if (scene.Band) composer.Band(*scene.Band);
  if (scene.Loupe) composer.Loupe(*scene.Loupe, scene.LoupeCenter);
}

TRect PictureRectOf(const TRect& layout, const TRect& area, int pictureWidth, int pictureHeight) {
  if (area.IsEmpty()) return {};
  const double sx = static_cast<double>(pictureWidth) / area.Width(),
               sy = static_cast<double>(pictureHeight) / area.Height();
  const auto at = [](std::int64_t v, double scale) {
    return static_cast<int>(std::llround(static_cast<double>(v) * scale));
  };
  // The place and the size each rounded, as the desktop's picture puts its outputs.
  const int left = at(static_cast<std::int64_t>(layout.Left) - area.Left, sx);
  // Rounding the size apart from the edge can differ from rounding both edges: at scale 1.5, Top 1
  // and height 1 give 2 and 2, so the bottom is 4, where rounding the bottom edge itself would
  // give 3.
  const int top = at(static_cast<std::int64_t>(layout.Top) - area.Top, sy);
  const TRect r = Rect(left, top, left + at(layout.Width(), sx), top + at(layout.Height(), sy));
  return Intersect(r, Rect(0, 0, pictureWidth, pictureHeight));
}

TRect LoupeTextRect(const TRect& loupe) {
  return Rect(loupe.Left, loupe.Top + kLoupeWidth, loupe.Right, loupe.Bottom);
}

void WriteLoupeText(const std::string& text, const TRect& line, const TRect& area,
                    PixelBuffer& out) {
  static constexpr const char* kChars = "0123456789,x";
  // 3 x 5, a row a byte, its top three bits
  static constexpr std::uint8_t kGlyphs[][5] = {
      {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7},
      {5, 5, 7, 1, 1}, {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1},
      {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7}, {0, 0, 0, 2, 4}, {0, 5, 2, 5, 0}};
  const TRect hit = Intersect(line, area);
  if (hit.IsEmpty()) return;
  // Twice the size where the line has room.
  const int size = static_cast<int>(text.size()) * 8 + 4 <= line.Width() ? 2 : 1;
  const int top = line.Top + (line.Height() - 5 * size) / 2;
  const std::uint32_t white = out.Format().PixelFromRgb(0xFFFFFF);
  int left = line.Left + 2;
  for (const char c : text) {
    // strchr also finds the terminating NUL, hence the test for 0 below. A character without a
    // glyph, such as the space, draws nothing but still advances `left`.
    const char* at = std::strchr(kChars, c);
    if (c != 0 && at)
      for (int row = 0; row < 5 * size; ++row)
        for (int column = 0; column < 3 * size; ++column) {
          // Clipping is by pixel, so a glyph cut by the edge of `area` is drawn in part, and the
          // neighbouring rectangle draws the rest.
          const int x = left + column, y = top + row;
          if ((kGlyphs[at - kChars][row / size] >> (2 - column / size) & 1) && Contains(hit, {x, y}))
            out.SetPixel(x - area.Left, y - area.Top, white);
        }
    left += 4 * size;
  }
}

std::vector<TRect> RectsWithin(const std::vector<TRect>& rects, const TRect& within) {
  std::vector<TRect> inside;
  for (const TRect& r : rects)
    if (const TRect hit = Intersect(r, within); !hit.IsEmpty()) inside.push_back(hit);
  return inside;
}

void UpdatePart(const PixelBuffer& frozen, const std::optional<TMarkScene>& before,
                const TMarkScene& scene, const TRect& part, PixelBuffer& buffer) {
  // Without an earlier scene the buffer's contents are unknown, so the whole part is drawn. `part`
  // must lie inside the frozen picture.
  const std::vector<TRect> redraw =
      before ? RectsWithin(ChangedRects(*before, scene, frozen.Width(), frozen.Height()), part)
             : std::vector<TRect>{part};
  const int bytes = frozen.Format().BitsPerPixel / 8;
  for (const TRect& r : redraw) {
    // A view into `buffer`, not a copy: it starts at the byte of `r`'s first pixel and keeps the
    // whole buffer's stride, so row steps still land on the right lines. The function passed last
    // does nothing with the pointer, as the memory belongs to `buffer`.
    PixelBuffer area(r.Width(), r.Height(), buffer.Stride(), frozen.Format(),
                     buffer.Data() + static_cast<std::ptrdiff_t>(r.Top - part.Top) * buffer.Stride() +
                         static_cast<std::ptrdiff_t>(r.Left - part.Left) * bytes,
                     [](std::uint8_t*) {});
    ComposeScene(frozen, scene, r, area);
    // Must follow the composing, which paints the text's line black.
    if (scene.Loupe) WriteLoupeText(scene.Text, LoupeTextRect(*scene.Loupe), r, area);
  }
}

}  // namespace vcl

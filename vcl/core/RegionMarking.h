#pragma once
// Marking a region on a frozen picture of an output, apart from any window system: the marking
// itself (press-drag-release or click-move-click, the keys), where the loupe goes, its text, and
// the picture as the overlay shows it (the frozen pixels, the crosshair or the band inverted, the
// loupe over them), composed for any rectangle so that a window system's overlay puts only the
// rectangles that changed.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vcl/core/Graphics.h"
#include "vcl/core/Types.h"

namespace vcl {

// The loupe: kLoupeCells × kLoupeCells pixels around the pointer, each kLoupeZoom device pixels
// wide, in a one-pixel frame, with a line of text under it.
inline constexpr int kLoupeCells = 15;
inline constexpr int kLoupeZoom = 8;
inline constexpr int kLoupeFrame = 1;
inline constexpr int kLoupeTextHeight = 15;
inline constexpr int kLoupeGap = 16;  // between the pointer and the loupe
inline constexpr int kLoupeWidth = kLoupeCells * kLoupeZoom + 2 * kLoupeFrame;
inline constexpr int kLoupeHeight = kLoupeWidth + kLoupeTextHeight;

// Where the loupe (kLoupeWidth × kLoupeHeight) goes for the pointer at `pointer` on an output of
// `width` × `height`: below and right of it, else on whichever side has room, always inside the
// output and never over the pointer's pixel; nullopt on an output too small for that.
std::optional<TRect> PlaceLoupe(TPoint pointer, int width, int height);

// The text under the loupe: the pointer's position, and while a box is being marked its size, in
// device pixels ("812,340" or "812,340  101x57"). Plain ASCII, for any font.
std::string LoupeText(TPoint pointer, const std::optional<TRect>& box);

// What a user does on the overlay, in output pixels.
enum class TMarkInput { Move, Press, Release, RightPress, Cancel, Left, Right, Up, Down, Mark };

// The marking. A press and a release on one pixel is a click and fixes the first corner, a second
// click (press) the other; a press, a drag and a release marks the box on the release. Both
// corners' pixels are inside the box, so the whole output can be marked. Esc or a right press
// cancels. The arrow keys move the crosshair a pixel (ten with Shift), kept on the output; Enter
// or Space fixes a corner where it is.
class TRegionMarking {
 public:
  enum class TState { Pointing, Pressed, Dragging, Anchored, Marked, Cancelled };

  TRegionMarking(int width, int height) : width_(width), height_(height) {}

  // `at` is the pointer's pixel for the pointer's inputs; for the keys, `step` is how far.
  void Feed(TMarkInput input, TPoint at = {}, int step = 1);

  TState State() const { return state_; }
  bool Done() const { return state_ == TState::Marked || state_ == TState::Cancelled; }
  TPoint Pointer() const { return pointer_; }
  // The box between the first corner and the pointer (or the second corner), both inside; none
  // before the first corner.
  std::optional<TRect> Box() const;
  // Whether the crosshair is shown: until the first corner; the band takes its place then.
  bool ShowsCrosshair() const { return state_ == TState::Pointing; }

 private:
  TPoint Clamped(TPoint p) const;
  void MoveBy(int dx, int dy);

  int width_, height_;
  TState state_ = TState::Pointing;
  TPoint pointer_;
  TPoint anchor_;
  TPoint second_;
};

// What the overlay shows over the frozen picture at one moment.
struct TMarkScene {
  std::optional<TPoint> Crosshair;  // its row and column inverted, their crossing twice (itself)
  std::optional<TRect> Band;        // the box's outline, each pixel inverted once
  std::optional<TRect> Loupe;       // the loupe's place, over the rest
  TPoint LoupeCenter;               // the pixel the loupe enlarges
  std::string Text;
};

// `outputs`: where each output lies in the picture, when it shows several (the whole desktop);
// the loupe then stays inside the one under the pointer. None: the picture is one output.
TMarkScene SceneOf(const TRegionMarking& marking, int width, int height,
                   const std::vector<TRect>& outputs = {});

// One output that an overlay covers: its name, its place in the desktop's layout, and the part of
// the frozen picture that it shows.
struct TOverlayScreen {
  std::string Name;
  TRect Layout;
  TRect InPicture;
};

// The part of a picture of `area` (layout coordinates), `pictureWidth` × `pictureHeight` pixels,
// that shows `layout`: where the picture has more pixels than the layout (a desktop drawn at a
// scale above 1) the layout's rectangle grows by that ratio, rounded as the picture was drawn.
TRect PictureRectOf(const TRect& layout, const TRect& area, int pictureWidth, int pictureHeight);

// The rectangles of the output that `scene` draws on: the crosshair's row and column, the band's
// four sides, the loupe.
std::vector<TRect> SceneRects(const TMarkScene& scene, int width, int height);

// The rectangles to put again when the overlay goes from `before` to `after`: what either draws
// on, without repeats, inside the output.
std::vector<TRect> ChangedRects(const TMarkScene& before, const TMarkScene& after, int width,
                                int height);

// The overlay's pixels of `area` (inside the frozen picture) into `out`, which is `area`'s size
// and of the picture's format: the frozen pixels, every bit of those under the crosshair or the
// band inverted, the loupe's enlarged pixels and its frame over them, the text's line black (the
// window system writes the text on it). Pixels of any whole number of bytes.
void ComposeScene(const PixelBuffer& frozen, const TMarkScene& scene, const TRect& area,
                  PixelBuffer& out);

// The line of the loupe that holds the text.
TRect LoupeTextRect(const TRect& loupe);

// The loupe's text in white on its black line `line`, in a small font of the few characters it
// has (digits, the comma, the "x"), for a window system with no font of its own at hand: of it,
// what lies in `area`, whose pixels `out` holds.
void WriteLoupeText(const std::string& text, const TRect& line, const TRect& area,
                    PixelBuffer& out);

// Of `rects`, what lies in `within`; empty ones left out.
std::vector<TRect> RectsWithin(const std::vector<TRect>& rects, const TRect& within);

// A buffer of a window system's surface, which shows `part` of the picture (its pixel (0, 0) is
// the picture's (part.Left, part.Top)), brought from showing `before` (none: nothing yet) to
// showing `scene`, the loupe's text in the small font: only where the two differ.
void UpdatePart(const PixelBuffer& frozen, const std::optional<TMarkScene>& before,
                const TMarkScene& scene, const TRect& part, PixelBuffer& buffer);

}  // namespace vcl

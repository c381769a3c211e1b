#pragma once
// A picture shown on a Wayland surface of its own, one picture pixel per device pixel of the
// output at any scale, fractional ones included: a subsurface of a Qt window's surface whose
// buffer has the picture's size and which wp_viewporter lays over the window's logical box.
// Qt 6.4 draws at whole-number scales only (2 at 1.5, which the compositor then shrinks); this
// surface is never resampled, and its changes are put in place, only the changed rectangles,
// without Qt's backing store.
#include <chrono>
#include <memory>
#include <vector>

#include "vcl/core/Graphics.h"
#include "vcl/platform/Gui.h"

class QWindow;
class QWidget;

namespace vcl::platform::wayland {

class WaylandPresenter : public platform::TSurfacePresenter {
 public:
  // Whether Qt runs on a compositor that offers what this needs (subsurfaces, wp_viewporter,
  // wl_shm), so that presenters can be made at all.
  static bool Available();
  // Null when `window` (a top-level window, shown) has no surface yet or the compositor lacks
  // what it needs.
  static std::unique_ptr<WaylandPresenter> ForWindow(QWidget& window);
  ~WaylandPresenter() override;
  WaylandPresenter(const WaylandPresenter&) = delete;
  WaylandPresenter& operator=(const WaylandPresenter&) = delete;

  // The window whose surface this one hangs from; it must be made anew when Qt has made the
  // window's surface anew (hidden and shown).
  bool Serves(const QWidget& window) const override;
  // Device pixels per logical pixel of the window's output (1.5 at a scale of 150 %).
  double Scale() const override { return scale_; }

  // Shows `pixels` at (x, y) of the window's client area (below and inside any decorations Qt
  // draws), each on a device pixel, as far as they fit in width × height from there (logical
  // pixels).
  void Show(const PixelBuffer& pixels, int x, int y, int width, int height) override;
  TPoint Shift() const override { return shift_; }
  // Puts the rectangles of `pixels` changed since the last Show or Update on the screen: the
  // buffer the compositor does not read now is brought up to date in those rectangles and every
  // one that changed while it was in use (a rectangle inverted twice meanwhile is as it was), and
  // replaces the other. At most one picture a frame of the compositor's: before the compositor
  // has shown the last one, the changes wait (Pending), for an Update with no new changes to put
  // them later.
  void Update(const PixelBuffer& pixels, const std::vector<Change>& changed) override;
  // Changes wait for the compositor's next frame.
  bool Pending() const override { return !damage_.empty(); }
  // No presenter has changes waiting or a picture the compositor has not shown yet: the next
  // change of any goes on the screen at once (for benchmarks).
  static bool Settled();

  struct Buffer;

 private:
  WaylandPresenter() = default;
  Buffer* FreeBuffer(std::vector<std::unique_ptr<Buffer>>& buffers);
  // Shows on the overlay the band of device columns around `column`, as the picture has them
  // now, or (null) nothing.
  void ShowBand(Buffer* band, const PixelBuffer& pixels, const TRect* column);
  void CopyInto(Buffer& buffer, const PixelBuffer& pixels, const TRect& area) const;
  void Invert(Buffer& buffer, const TRect& area) const;
  void Commit(Buffer& buffer);
  void Recount();  // keeps Settled's count

  QWindow* window_ = nullptr;
  void* parent_ = nullptr;  // the window's wl_surface when this was made
  void* surface_ = nullptr;
  void* subsurface_ = nullptr;
  void* viewport_ = nullptr;
  double scale_ = 1;
  TPoint shift_;
  int width_ = 0, height_ = 0;  // of the buffers
  std::vector<std::unique_ptr<Buffer>> buffers_;
  // The overlay: a narrow surface above the picture's that shows one band of its columns.
  void* overlay_ = nullptr;
  void* overlaySubsurface_ = nullptr;
  void* overlayViewport_ = nullptr;
  int bandDevice_ = 0, bandLogical_ = 0;  // the band's width in device and in logical pixels
  int overlayHeight_ = 0;                 // logical
  bool bandShown_ = false;
  std::vector<std::unique_ptr<Buffer>> overlayBuffers_;
  std::vector<TRect> damage_;  // changed since the last commit
  void* frame_ = nullptr;      // the callback of the frame that shows the last commit
  std::chrono::steady_clock::time_point frameSince_;
  bool counted_ = false;  // among the unsettled
};

}  // namespace vcl::platform::wayland

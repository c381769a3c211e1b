#pragma once
// Pictures put straight into a native X window on Qt's own connection, bypassing Qt's backing
// store: what a control that shows a whole frozen screen needs to redraw a one-pixel line in a
// fraction of a millisecond.
#include <cstdint>
#include <memory>

#include "vcl/core/Graphics.h"
#include "vcl/platform/Gui.h"

namespace vcl::platform::x11 {

class XPresenter : public platform::TPresenter {
 public:
  // Whether Qt runs on an X server, so that presenters can be made at all.
  static bool Available();
  // Null when the window cannot be drawn into this way (not on X, or a depth other than the
  // screen's, whose graphics context the presenter uses). At palette depths the window takes the
  // screen's colour map, the one the pixels' values mean, and its top-level window (`topLevel`,
  // when it is another) asks the window manager to install it while the window has the focus.
  static std::unique_ptr<XPresenter> ForWindow(unsigned long window, unsigned long topLevel = 0);
  ~XPresenter() override;

  unsigned long Window() const { return window_; }
  bool Presents(const QWidget& widget) const override;
  // The layout of the window's pixels. Pictures in it are put without conversion.
  const PixelFormat& Format() const { return format_; }

  // Puts `area` of the pixels (clipped to them) at the same place in the window, moved by
  // (dx, dy). Pictures in another format are converted on the way.
  void Put(const PixelBuffer& pixels, const TRect& area, int dx = 0, int dy = 0) override;
  // Fills a rectangle of the window with a colour (0x00RRGGBB).
  void Fill(const TRect& area, std::uint32_t rgb) override;
  // Inverts every pixel of a rectangle of the window, as drawing with an inverting pen did to
  // the picture shown there: the server does it in place, no pixels are sent.
  void Invert(const TRect& area) override;
  // Sends what was put to the server; Sync also waits until the server has done it.
  void Flush() override;
  void Sync() override;

 private:
  XPresenter() = default;
  void* display_ = nullptr;
  unsigned long window_ = 0;
  int depth_ = 0;
  void* gc_ = nullptr;        // the screen's default graphics context: never freed
  void* invertGc_ = nullptr;  // ours, made at the first Invert
  PixelFormat format_;
};

// A presenter for the native window `widget` has now (its top-level window's colour map set at
// palette depths); null as ForWindow.
std::unique_ptr<XPresenter> MakeXPresenter(QWidget& widget);

}  // namespace vcl::platform::x11

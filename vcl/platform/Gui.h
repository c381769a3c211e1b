#pragma once
// The window system's services to the windows (Qt Widgets), beside those of Platform.h: how a
// control presents a picture, the watch on a window another client destroys, the bell, and what
// the windowing does differently. Chosen once, here, from the platform Qt actually draws with
// (which QT_QPA_PLATFORM may have set apart from the backend). The forms ask these functions and
// name no window system.
#include <cstdint>
#include <functional>
#include <memory>

#include "vcl/core/Graphics.h"

class QWidget;

namespace vcl::platform {

// Puts pictures into a widget's own native window directly, bypassing Qt's backing store: what a
// control that shows a whole frozen screen needs to redraw a one-pixel line in a fraction of a
// millisecond. The X11 one draws on Qt's own X connection; a window system without one leaves the
// control to Qt's paint path. Coordinates are the window's device pixels.
class TPresenter {
 public:
  virtual ~TPresenter() = default;
  // False once `widget` has another native window than the one this draws into.
  virtual bool Presents(const QWidget& widget) const = 0;
  // Puts `area` of the pixels (clipped to them) at the same place in the window, moved by
  // (dx, dy). Pictures in another format than the window's are converted on the way.
  virtual void Put(const PixelBuffer& pixels, const TRect& area, int dx = 0, int dy = 0) = 0;
  // Fills a rectangle of the window with a colour (0x00RRGGBB).
  virtual void Fill(const TRect& area, std::uint32_t rgb) = 0;
  // Inverts every pixel of a rectangle of the window, as drawing with an inverting pen did to
  // the picture shown there, without sending the pixels where the system can.
  virtual void Invert(const TRect& area) = 0;
  // Sends what was put; Sync also waits until it is on the screen's side.
  virtual void Flush() = 0;
  virtual void Sync() = 0;
};

// Whether presenters can be made at all on the platform Qt runs on.
bool PresentersAvailable();
// A presenter for the native window `widget` has now; null when it cannot be drawn into this way.
std::unique_ptr<TPresenter> MakePresenter(QWidget& widget);

// Calls `lost` (from the event loop) when the native window `widget` has at that moment is
// destroyed by another client (`xdotool windowclose`), which Qt does not notice. Nothing where
// the window system does not let other clients do that.
void WatchWindowLoss(QWidget* widget, std::function<void()> lost);

// Sounds the bell.
void Beep();

// Whether a window that Show maps appears in the window manager's own time (a real window
// system), so that Show waits for it; not on Qt's offscreen platform.
bool WindowsWaitForTheManager();
// Whether a window's buffer has an alpha channel that the padding byte of 32-bit pixels would
// fill (Wayland's ARGB surfaces), so that painted pictures must be made opaque.
bool WindowBuffersHaveAlpha();
// Whether ending Qt at exit hands the clipboard over to a clipboard manager (X11), so that the
// application object is deleted then.
bool QtHandsTheClipboardOverAtExit();

// The window program's start: Install() (Platform.h) and the devices that need Qt Gui (the
// desktop portal's).
void InstallWindowServices();

}  // namespace vcl::platform

#pragma once
// The window system's services to the windows (Qt Widgets), beside those of Platform.h: how a
// control presents a picture, the watch on a window another client destroys, the bell, and what
// the windowing does differently, as capabilities. One object, which each backend implements in
// its folder, made by the chooser for the platform Qt actually draws with (which QT_QPA_PLATFORM
// may have set apart from the backend) and owned by the platform object. The forms ask it and
// name no window system.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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

// Shows a whole unscaled picture on a surface of its own above a top-level window, one picture
// pixel per device pixel of the output at any scale, fractional ones too (Wayland: a subsurface
// laid out by wp_viewporter), and puts its changed rectangles there in place, at most one
// picture a frame of the compositor's. Coordinates are the picture's pixels.
class TSurfacePresenter {
 public:
  // A changed rectangle, and whether the change only inverted every bit of its pixels
  // (TBitmap::ChangeInvertsRect).
  struct Change {
    TRect Area;
    bool Inverts = false;
  };
  virtual ~TSurfacePresenter() = default;
  // False once `window` has another surface than the one this hangs from (hidden and shown).
  virtual bool Serves(const QWidget& window) const = 0;
  // Device pixels per logical pixel of the window's output (1.5 at 150 %).
  virtual double Scale() const = 0;
  // Shows `pixels` at (x, y) of the window, as far as they fit in width × height from there
  // (logical pixels).
  virtual void Show(const PixelBuffer& pixels, int x, int y, int width, int height) = 0;
  // How far right of and below (x, y) the picture starts, in logical pixels: (0, 0) but at a
  // fractional scale where (x, y) lies between device pixels, when the picture starts at the next
  // whole logical pixel that lies on one.
  virtual TPoint Shift() const = 0;
  // Puts what changed since the last Show or Update; before the compositor has shown the last
  // picture the changes wait (Pending) for a later Update, with or without new ones.
  virtual void Update(const PixelBuffer& pixels, const std::vector<Change>& changed) = 0;
  virtual bool Pending() const = 0;
};

class TWindowServices {
 public:
  // What the windowing does, or does differently, asked as Qt asks its platform
  // (QPlatformIntegration::hasCapability).
  enum TCapability {
    // Presenters (MakePresenter) can be made.
    Presenters,
    // Surface presenters (MakeSurfacePresenter) can be made.
    SurfacePresenters,
    // A window that Show maps appears in the window manager's own time (a real window system),
    // so that Show waits for it; not on Qt's offscreen platform.
    WindowsWaitForTheManager,
    // The window manager says when it has minimized a window, so that minimizing waits for
    // that: not on Wayland, whose compositors say no such thing (and sway does not minimize).
    WindowManagerReportsMinimized,
    // A window's buffer has an alpha channel that the padding byte of 32-bit pixels would fill
    // (Wayland's ARGB surfaces), so that painted pictures must be made opaque.
    WindowBuffersHaveAlpha,
    // Ending Qt at exit hands the clipboard over to a clipboard manager (X11), so that the
    // application object is deleted then.
    QtHandsTheClipboardOverAtExit,
  };

  virtual ~TWindowServices() = default;
  virtual bool HasCapability(TCapability capability) const = 0;

  // A presenter for the native window `widget` has now; null when it cannot be drawn into this
  // way.
  virtual std::unique_ptr<TPresenter> MakePresenter(QWidget& widget);
  // A surface presenter for the top-level `window`, shown; null when it has no surface yet or
  // the compositor lacks what it needs.
  virtual std::unique_ptr<TSurfacePresenter> MakeSurfacePresenter(QWidget& window);
  // No surface presenter has changes waiting or a picture the compositor has not shown yet: the
  // next change of any goes on the screen at once (for benchmarks).
  virtual bool SurfacePresentersSettled();
  // Device pixels per logical pixel of the output `widget` is on, as the compositor lays it out:
  // 1.5 on a Wayland output at 150 %, where Qt's device pixel ratio says 2; Qt's ratio elsewhere.
  virtual double DeviceScale(const QWidget& widget);
  // Calls `lost` (from the event loop) when the native window `widget` has at that moment is
  // destroyed by another client (`xdotool windowclose`), which Qt does not notice. Nothing where
  // the window system does not let other clients do that.
  virtual void WatchWindowLoss(QWidget* widget, std::function<void()> lost);
  // Sounds the bell: Qt's, where every kind of beep sounds the same.
  virtual void Beep();
  // Brings a window shown again to the front, where the window system prevents focus stealing
  // (KWin on Wayland): FrontToken, asked while the window has the user's input (before it leaves
  // the screen), and BringToFront with it once it is shown. Empty and nothing elsewhere.
  virtual std::string FrontToken(QWidget& window);
  virtual void BringToFront(QWidget& window, const std::string& token);
};

// The services for the platform Qt draws with now (before Qt is made: those of no platform,
// which watch nothing).
TWindowServices& Windows();

// The window program's start: Install() (Platform.h) with the devices that need Qt Gui (the
// desktop portal's).
void InstallWindowServices();

// The command's outcome is told: from here on Qt says nothing on standard error. The threads Qt
// keeps (the D-Bus reader) go on while the process ends and would complain, after the command's
// one line, of types that the ending has taken down.
void EndQuietly();

}  // namespace vcl::platform

namespace vcl {

// Sounds the system bell.
bool MessageBeep(unsigned type);

}  // namespace vcl

#pragma once
// What the widgets do on Qt's own Wayland connection, beside Qt: bring a window back to the
// front, and learn the real scale of the output a window is on. The objects live on an event
// queue of their own, so that Qt's dispatching never runs this code's listeners and this code
// never runs Qt's.
#include <string>

class QWindow;
struct wl_display;
struct wl_event_queue;
struct wl_compositor;
struct wl_subcompositor;
struct wl_shm;
struct wp_viewporter;
struct wl_surface;

namespace vcl::platform::wayland {

// Qt's connection and the globals bound on it for this code, once per process; null before Qt is
// made. Each global is null when the compositor does not offer it. Asked only by the Wayland
// window services and what they make, which the chooser makes for Qt's Wayland platform alone:
// Qt's native interface answers its "display" on any platform.
class QtConnection {
 public:
  static QtConnection* Get();
  wl_display* Display() const { return display_; }
  wl_event_queue* Queue() const { return queue_; }
  wl_compositor* Compositor() const { return compositor_; }
  wl_subcompositor* Subcompositor() const { return subcompositor_; }
  wl_shm* Shm() const { return shm_; }
  wp_viewporter* Viewporter() const { return viewporter_; }
  // The compositor has answered everything asked so far (events on this queue handled);
  // false when the connection is gone.
  bool Roundtrip();
  // Handles what has arrived for this queue, without waiting.
  void DispatchPending();

  // How many device pixels a logical pixel of the output named `output` (QScreen::name) covers,
  // in either layout of the compositor's (SurfaceScale). 0 when unknown.
  double ScaleOf(const std::string& output);

  // The token that lets `window` come to the front later (xdg_activation_v1), asked while it
  // has the user's input, before it leaves the screen: a compositor that prevents focus stealing
  // (KWin) grants it only to the client of the active window. Empty where not offered.
  std::string ActivationToken(QWindow* window);
  // Brings `window`, shown again, to the front with a token from ActivationToken.
  void Activate(QWindow* window, const std::string& token);

  struct State;

 private:
  QtConnection() = default;
  wl_display* display_ = nullptr;
  wl_event_queue* queue_ = nullptr;
  wl_compositor* compositor_ = nullptr;
  wl_subcompositor* subcompositor_ = nullptr;
  wl_shm* shm_ = nullptr;
  wp_viewporter* viewporter_ = nullptr;
  State* state_ = nullptr;  // the rest, known only to QtWayland.cpp; lives as long as the process
};

// The wl_surface of a shown window (Qt's), or null.
wl_surface* SurfaceOf(QWindow* window);

}  // namespace vcl::platform::wayland

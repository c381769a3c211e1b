#pragma once
// Another client may destroy a program's top-level window (`xdotool windowclose`, a session
// tool). Qt does not notice: the widget stays "visible" with a window that no longer exists, so a
// program waiting for input from it would wait for ever. This reports the loss, so that the form
// can treat it as a close and forget the dead window.
#include <functional>

class QWidget;

namespace vcl::platform::x11 {

// Calls `lost` (from the event loop, not inside Qt's event handling) when the X window that
// `widget` has at that moment is destroyed by anyone but the program, Qt running on X. Does
// nothing before Qt is made. The watch ends with the widget.
void WatchWindowLoss(QWidget* widget, std::function<void()> lost);

}  // namespace vcl::platform::x11

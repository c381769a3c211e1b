/*
 * Looks up a process's windows by running xdotool, xprop and xwininfo on the display and reading
 * their text output. The finders look once and return nullopt when the window is missing or not
 * ready, so a caller that expects it later has to ask again. Grabs go through Xlib instead: a
 * probe grab tells whether some other client has the input, and HeldInput plays such a client on a
 * connection of its own.
 */
#include "tests/support/SelectionWindow.h"

#include <cstdlib>
#include <sstream>

#include <X11/Xlib.h>

namespace quorvane::test {

std::optional<std::string> ManagedWindowOf(const XvfbDisplay& display, pid_t pid) {
  const CommandResult search =
      display.Run({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)});
  if (!search.Ok()) return std::nullopt;
  std::istringstream ids(search.Output);
  // One window id a line, in xdotool's order; the first whose WM_STATE is Normal wins, so inner
  // windows without that property are passed over.
  for (std::string id; std::getline(ids, id);)
    if (display.Run({"xprop", "-id", id, "WM_STATE"}).Output.find("Normal") != std::string::npos)
      return id;
  return std::nullopt;
}

std::optional<SelectionWindow> FindSelectionWindow(const XvfbDisplay& display, pid_t pid) {
  const std::optional<std::string> id = ManagedWindowOf(display, pid);
  if (!id) return std::nullopt;
  SelectionWindow w;
  w.id = *id;
  // xwininfo, not xdotool getwindowgeometry, which counts the frame twice under openbox.
  const CommandResult info = display.Run({"xwininfo", "-id", w.id});
  // atoi skips the blanks after the label and stops at the first non-digit, so "Width: 1920" gives
  // 1920. A missing label gives -1, which the size check below turns down.
  const auto field = [&](const std::string& name) {
    const auto at = info.Output.find(name);
    return at == std::string::npos ? -1 : std::atoi(info.Output.c_str() + at + name.size());
  };
  w.x = field("Absolute upper-left X:");
  w.y = field("Absolute upper-left Y:");
  w.width = field("Width:");
  w.height = field("Height:");
  const int width = display.RootWidth(), height = display.RootHeight();
  // On a 1920x1080 root, 1920x1050 passes and 1919x1080 does not; the height may fall short, but
  // not below 540.
  if (w.width != width || w.height < height / 2) return std::nullopt;  // not maximized yet
  return w;
}

namespace {

// Whether another client holds the pointer and the keyboard: each tried here, and let go at once
// where it could be had.
bool HeldByAnother(Display* x) {
  const Window root = DefaultRootWindow(x);
  const int pointer =
      XGrabPointer(x, root, False, 0, GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
  if (pointer == GrabSuccess) XUngrabPointer(x, CurrentTime);
  const int keyboard = XGrabKeyboard(x, root, False, GrabModeAsync, GrabModeAsync, CurrentTime);
  if (keyboard == GrabSuccess) XUngrabKeyboard(x, CurrentTime);
  // The ungrabs are only queued by Xlib; the round trip makes sure the server has dropped the
  // probe grabs before returning.
  XSync(x, False);
  return pointer == AlreadyGrabbed && keyboard == AlreadyGrabbed;
}

}  // namespace

std::optional<SelectionWindow> FindOverlay(const XvfbDisplay& display, pid_t pid) {
  const CommandResult search =
      display.Run({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)});
  if (!search.Ok()) return std::nullopt;
  std::istringstream ids(search.Output);
  for (std::string id; std::getline(ids, id);) {
    const CommandResult info = display.Run({"xwininfo", "-id", id});
    // Override-redirect windows bypass the window manager, so this flag picks the overlay out
    // instead of WM_STATE.
    if (info.Output.find("Override Redirect State: yes") == std::string::npos) continue;
    const auto field = [&](const std::string& name) {
      const auto at = info.Output.find(name);
      return at == std::string::npos ? -1 : std::atoi(info.Output.c_str() + at + name.size());
    };
    SelectionWindow w{id, field("Absolute upper-left X:"), field("Absolute upper-left Y:"),
                      field("Width:"), field("Height:")};
    // The first override-redirect window decides: without both grabs the search ends, and later
    // ids are not tried.
    if (!HeldByAnother(display.Connection())) return std::nullopt;
    return w;
  }
  return std::nullopt;
}

HeldInput::HeldInput(const XvfbDisplay& display, TWhat what)
    : x_(XOpenDisplay(display.Name().c_str())), what_(what) {
  if (!x_) return;
  const Window root = DefaultRootWindow(x_);
  held_ =
      (what == Pointer
           ? XGrabPointer(x_, root, False, 0, GrabModeAsync, GrabModeAsync, None, None, CurrentTime)
           : XGrabKeyboard(x_, root, False, GrabModeAsync, GrabModeAsync, CurrentTime)) ==
      GrabSuccess;
  XSync(x_, False);
}

// Closing the connection makes the server drop a grab still active on it, so Release() need not
// come first.
HeldInput::~HeldInput() {
  if (x_) XCloseDisplay(x_);
}

void HeldInput::Release() {
  if (!held_) return;
  if (what_ == Pointer)
    XUngrabPointer(x_, CurrentTime);
  else
    XUngrabKeyboard(x_, CurrentTime);
  XSync(x_, False);
  held_ = false;
}

bool ClickTwice(const XvfbDisplay& display, int x1, int y1, int x2, int y2) {
  return display
      .Run({"xdotool", "mousemove", std::to_string(x1), std::to_string(y1), "click", "1",
            "mousemove", std::to_string(x2), std::to_string(y2), "click", "1"})
      .Ok();
}

}  // namespace quorvane::test

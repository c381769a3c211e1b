#pragma once
// The X client libraries for the X11 backend: every X11 source reaches Xlib, xcb, MIT-SHM (Xlib's
// and xcb's), XRandR and XFixes through this header and nothing else. The libraries are not linked:
// they are opened at the first call of one of their functions
// (vcl/platform/support/SharedLibrary.h), so that a command that grabs nothing from X loads none of
// them. Every call goes through the pointer the loader filled, `x11::XLib().XOpenDisplay(...)`,
// with the type of the function the library's header declares; a function called without that
// prefix, or missing from the list, is a direct reference that the command line, which links none
// of these libraries, fails to link.
//
// Includes Xlib: keep it after the layer's headers, whose names Xlib's macros would break.
#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/keysym.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xproto.h>

// L(library, soname, needed), in the order they are opened. A library that is not needed holds
// an extension: without it the backend does what it does on a server without that extension
// (no MIT-SHM: GetImage; no RandR: the whole screen is the one monitor).
#define QUORVANE_XLIB_LIBRARIES(L)    \
  L(X11, "libX11.so.6", true)         \
  L(X11Xcb, "libX11-xcb.so.1", true)  \
  L(Xcb, "libxcb.so.1", true)         \
  L(Xext, "libXext.so.6", false)      \
  L(XcbShm, "libxcb-shm.so.0", false) \
  L(Xrandr, "libXrandr.so.2", false)  \
  L(Xfixes, "libXfixes.so.3", false)

// F(library, function)
#define QUORVANE_XLIB_FUNCTIONS(F)        \
  F(X11, XChangeProperty)                 \
  F(X11, XCloseDisplay)                   \
  F(X11, XCreateFontCursor)               \
  F(X11, XCreateGC)                       \
  F(X11, XCreatePixmap)                   \
  F(X11, XCreateWindow)                   \
  F(X11, XDrawString)                     \
  F(X11, XEventsQueued)                   \
  F(X11, XExtendedMaxRequestSize)         \
  F(X11, XFillRectangle)                  \
  F(X11, XFlush)                          \
  F(X11, XFree)                           \
  F(X11, XFreeFont)                       \
  F(X11, XFreeGC)                         \
  F(X11, XGetAtomName)                    \
  F(X11, XFreePixmap)                     \
  F(X11, XGetErrorText)                   \
  F(X11, XGetGeometry)                    \
  F(X11, XGetInputFocus)                  \
  F(X11, XGetSelectionOwner)              \
  F(X11, XGetWindowAttributes)            \
  F(X11, XGetWindowProperty)              \
  F(X11, XGrabKeyboard)                   \
  F(X11, XGrabPointer)                    \
  F(X11, XInitImage)                      \
  F(X11, XInternAtom)                     \
  F(X11, XListPixmapFormats)              \
  F(X11, XLoadQueryFont)                  \
  F(X11, XLookupKeysym)                   \
  F(X11, XMapRaised)                      \
  F(X11, XMaxRequestSize)                 \
  F(X11, XNextEvent)                      \
  F(X11, XOpenDisplay)                    \
  F(X11, XPeekEvent)                      \
  F(X11, XPending)                        \
  F(X11, XPutImage)                       \
  F(X11, XQueryColors)                    \
  F(X11, XQueryExtension)                 \
  F(X11, XQueryTree)                      \
  F(X11, XQueryPointer)                   \
  F(X11, XSelectInput)                    \
  F(X11, XSendEvent)                      \
  F(X11, XSetErrorHandler)                \
  F(X11, XSetFont)                        \
  F(X11, XSetForeground)                  \
  F(X11, XSetIOErrorExitHandler)          \
  F(X11, XSetIOErrorHandler)              \
  F(X11, XSetSelectionOwner)              \
  F(X11, XSetWMColormapWindows)           \
  F(X11, XSetWindowColormap)              \
  F(X11, XStoreName)                      \
  F(X11, XSync)                           \
  F(X11, XTranslateCoordinates)           \
  F(X11, XWarpPointer)                    \
  F(X11, XWindowEvent)                    \
  F(X11Xcb, XGetXCBConnection)            \
  F(Xcb, xcb_discard_reply)               \
  F(Xcb, xcb_flush)                       \
  F(Xcb, xcb_get_image)                   \
  F(Xcb, xcb_get_image_data)              \
  F(Xcb, xcb_get_image_data_length)       \
  F(Xcb, xcb_get_image_reply)             \
  F(Xcb, xcb_generate_id)                 \
  F(Xcb, xcb_request_check)               \
  F(Xext, XShmAttach)                     \
  F(Xext, XShmCreateImage)                \
  F(Xext, XShmDetach)                     \
  F(Xext, XShmGetImage)                   \
  F(Xext, XShmQueryExtension)             \
  F(Xext, XShmQueryVersion)               \
  F(XcbShm, xcb_shm_attach_fd_checked)    \
  F(XcbShm, xcb_shm_detach_checked)       \
  F(XcbShm, xcb_shm_get_image)            \
  F(XcbShm, xcb_shm_get_image_reply)      \
  F(Xrandr, XRRFreeMonitors)              \
  F(Xrandr, XRRFreeOutputInfo)            \
  F(Xrandr, XRRFreeScreenResources)       \
  F(Xrandr, XRRGetMonitors)               \
  F(Xrandr, XRRGetOutputInfo)             \
  F(Xrandr, XRRGetScreenResourcesCurrent) \
  F(Xrandr, XRRQueryExtension)            \
  F(Xrandr, XRRQueryVersion)              \
  F(Xrandr, XRRSelectInput)               \
  F(Xfixes, XFixesGetCursorImage)         \
  F(Xfixes, XFixesQueryExtension)

namespace vcl::platform::x11 {

struct TXLib {
#define QUORVANE_XLIB_POINTER(library, name) decltype(&::name) name = nullptr;
  QUORVANE_XLIB_FUNCTIONS(QUORVANE_XLIB_POINTER)
#undef QUORVANE_XLIB_POINTER
  // Whether each library was opened with all its functions; a needed one always was.
#define QUORVANE_XLIB_OPENED(library, soname, needed) bool library = false;
  QUORVANE_XLIB_LIBRARIES(QUORVANE_XLIB_OPENED)
#undef QUORVANE_XLIB_OPENED
};

// The functions; the first call opens the libraries and looks every function up, or throws an
// Exception naming what a needed library is missing (and the next call tries again). The
// functions of an extension's library that cannot be opened, or lacks one of them, stay null.
const TXLib& XLib();

}  // namespace vcl::platform::x11

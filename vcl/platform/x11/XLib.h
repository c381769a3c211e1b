#pragma once
// The X client libraries for the X11 backend: every X11 source reaches Xlib, xcb, MIT-SHM and
// XRandR through this header and nothing else. The libraries are not linked: they are opened at
// the first call of one of their functions (vcl/platform/support/SharedLibrary.h), so that a command that
// grabs nothing from X loads none of them. Each function's name below stands for a call through
// the pointer the loader filled, with the type of the function the library's header declares;
// a function called here and missing from the list is left as a direct reference that the
// command line, which links none of these libraries, fails to link.
//
// Includes Xlib: keep it after the layer's headers, whose names Xlib's macros would break.
#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/keysym.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <xcb/xcb.h>
#include <xcb/xproto.h>

// F(library, function), in the order the libraries are opened.
#define QUORVANE_XLIB_FUNCTIONS(F)                  \
  F("libX11.so.6", XChangeProperty)                 \
  F("libX11.so.6", XCloseDisplay)                   \
  F("libX11.so.6", XCreateFontCursor)               \
  F("libX11.so.6", XCreateGC)                       \
  F("libX11.so.6", XCreatePixmap)                   \
  F("libX11.so.6", XCreateWindow)                   \
  F("libX11.so.6", XDrawString)                     \
  F("libX11.so.6", XEventsQueued)                   \
  F("libX11.so.6", XExtendedMaxRequestSize)         \
  F("libX11.so.6", XFillRectangle)                  \
  F("libX11.so.6", XFlush)                          \
  F("libX11.so.6", XFree)                           \
  F("libX11.so.6", XFreeFont)                       \
  F("libX11.so.6", XFreeGC)                         \
  F("libX11.so.6", XFreePixmap)                     \
  F("libX11.so.6", XGetErrorText)                   \
  F("libX11.so.6", XGetGeometry)                    \
  F("libX11.so.6", XGetSelectionOwner)              \
  F("libX11.so.6", XGetWindowAttributes)            \
  F("libX11.so.6", XGrabKeyboard)                   \
  F("libX11.so.6", XGrabPointer)                    \
  F("libX11.so.6", XInitImage)                      \
  F("libX11.so.6", XInternAtom)                     \
  F("libX11.so.6", XListPixmapFormats)              \
  F("libX11.so.6", XLoadQueryFont)                  \
  F("libX11.so.6", XLookupKeysym)                   \
  F("libX11.so.6", XMapRaised)                      \
  F("libX11.so.6", XMaxRequestSize)                 \
  F("libX11.so.6", XNextEvent)                      \
  F("libX11.so.6", XOpenDisplay)                    \
  F("libX11.so.6", XPeekEvent)                      \
  F("libX11.so.6", XPending)                        \
  F("libX11.so.6", XPutImage)                       \
  F("libX11.so.6", XQueryColors)                    \
  F("libX11.so.6", XQueryExtension)                 \
  F("libX11.so.6", XQueryPointer)                   \
  F("libX11.so.6", XSelectInput)                    \
  F("libX11.so.6", XSendEvent)                      \
  F("libX11.so.6", XSetErrorHandler)                \
  F("libX11.so.6", XSetFont)                        \
  F("libX11.so.6", XSetForeground)                  \
  F("libX11.so.6", XSetIOErrorExitHandler)          \
  F("libX11.so.6", XSetIOErrorHandler)              \
  F("libX11.so.6", XSetSelectionOwner)              \
  F("libX11.so.6", XSetWMColormapWindows)           \
  F("libX11.so.6", XSetWindowColormap)              \
  F("libX11.so.6", XStoreName)                      \
  F("libX11.so.6", XSync)                           \
  F("libX11.so.6", XWarpPointer)                    \
  F("libX11.so.6", XWindowEvent)                    \
  F("libX11-xcb.so.1", XGetXCBConnection)           \
  F("libxcb.so.1", xcb_get_image)                   \
  F("libxcb.so.1", xcb_get_image_data)              \
  F("libxcb.so.1", xcb_get_image_data_length)       \
  F("libxcb.so.1", xcb_get_image_reply)             \
  F("libXext.so.6", XShmAttach)                     \
  F("libXext.so.6", XShmCreateImage)                \
  F("libXext.so.6", XShmDetach)                     \
  F("libXext.so.6", XShmGetImage)                   \
  F("libXext.so.6", XShmQueryExtension)             \
  F("libXrandr.so.2", XRRFreeMonitors)              \
  F("libXrandr.so.2", XRRFreeOutputInfo)            \
  F("libXrandr.so.2", XRRFreeScreenResources)       \
  F("libXrandr.so.2", XRRGetMonitors)               \
  F("libXrandr.so.2", XRRGetOutputInfo)             \
  F("libXrandr.so.2", XRRGetScreenResourcesCurrent) \
  F("libXrandr.so.2", XRRQueryExtension)            \
  F("libXrandr.so.2", XRRQueryVersion)              \
  F("libXrandr.so.2", XRRSelectInput)

namespace vcl::x11 {

struct TXLib {
#define QUORVANE_XLIB_POINTER(library, name) decltype(&::name) name;
  QUORVANE_XLIB_FUNCTIONS(QUORVANE_XLIB_POINTER)
#undef QUORVANE_XLIB_POINTER
};

// The functions; the first call opens the libraries and looks every function up, or throws an
// Exception naming what is missing (and the next call tries again).
const TXLib& XLib();

}  // namespace vcl::x11

#ifndef QUORVANE_XLIB_IMPLEMENTATION
#define XChangeProperty (::vcl::x11::XLib().XChangeProperty)
#define XCloseDisplay (::vcl::x11::XLib().XCloseDisplay)
#define XCreateFontCursor (::vcl::x11::XLib().XCreateFontCursor)
#define XCreateGC (::vcl::x11::XLib().XCreateGC)
#define XCreatePixmap (::vcl::x11::XLib().XCreatePixmap)
#define XCreateWindow (::vcl::x11::XLib().XCreateWindow)
#define XDrawString (::vcl::x11::XLib().XDrawString)
#define XEventsQueued (::vcl::x11::XLib().XEventsQueued)
#define XExtendedMaxRequestSize (::vcl::x11::XLib().XExtendedMaxRequestSize)
#define XFillRectangle (::vcl::x11::XLib().XFillRectangle)
#define XFlush (::vcl::x11::XLib().XFlush)
#define XFree (::vcl::x11::XLib().XFree)
#define XFreeFont (::vcl::x11::XLib().XFreeFont)
#define XFreeGC (::vcl::x11::XLib().XFreeGC)
#define XFreePixmap (::vcl::x11::XLib().XFreePixmap)
#define XGetErrorText (::vcl::x11::XLib().XGetErrorText)
#define XGetGeometry (::vcl::x11::XLib().XGetGeometry)
#define XGetSelectionOwner (::vcl::x11::XLib().XGetSelectionOwner)
#define XGetWindowAttributes (::vcl::x11::XLib().XGetWindowAttributes)
#define XGrabKeyboard (::vcl::x11::XLib().XGrabKeyboard)
#define XGrabPointer (::vcl::x11::XLib().XGrabPointer)
#define XInitImage (::vcl::x11::XLib().XInitImage)
#define XInternAtom (::vcl::x11::XLib().XInternAtom)
#define XListPixmapFormats (::vcl::x11::XLib().XListPixmapFormats)
#define XLoadQueryFont (::vcl::x11::XLib().XLoadQueryFont)
#define XLookupKeysym (::vcl::x11::XLib().XLookupKeysym)
#define XMapRaised (::vcl::x11::XLib().XMapRaised)
#define XMaxRequestSize (::vcl::x11::XLib().XMaxRequestSize)
#define XNextEvent (::vcl::x11::XLib().XNextEvent)
#define XOpenDisplay (::vcl::x11::XLib().XOpenDisplay)
#define XPeekEvent (::vcl::x11::XLib().XPeekEvent)
#define XPending (::vcl::x11::XLib().XPending)
#define XPutImage (::vcl::x11::XLib().XPutImage)
#define XQueryColors (::vcl::x11::XLib().XQueryColors)
#define XQueryExtension (::vcl::x11::XLib().XQueryExtension)
#define XQueryPointer (::vcl::x11::XLib().XQueryPointer)
#define XSelectInput (::vcl::x11::XLib().XSelectInput)
#define XSendEvent (::vcl::x11::XLib().XSendEvent)
#define XSetErrorHandler (::vcl::x11::XLib().XSetErrorHandler)
#define XSetFont (::vcl::x11::XLib().XSetFont)
#define XSetForeground (::vcl::x11::XLib().XSetForeground)
#define XSetIOErrorExitHandler (::vcl::x11::XLib().XSetIOErrorExitHandler)
#define XSetIOErrorHandler (::vcl::x11::XLib().XSetIOErrorHandler)
#define XSetSelectionOwner (::vcl::x11::XLib().XSetSelectionOwner)
#define XSetWMColormapWindows (::vcl::x11::XLib().XSetWMColormapWindows)
#define XSetWindowColormap (::vcl::x11::XLib().XSetWindowColormap)
#define XStoreName (::vcl::x11::XLib().XStoreName)
#define XSync (::vcl::x11::XLib().XSync)
#define XWarpPointer (::vcl::x11::XLib().XWarpPointer)
#define XWindowEvent (::vcl::x11::XLib().XWindowEvent)
#define XGetXCBConnection (::vcl::x11::XLib().XGetXCBConnection)
#define xcb_get_image (::vcl::x11::XLib().xcb_get_image)
#define xcb_get_image_data (::vcl::x11::XLib().xcb_get_image_data)
#define xcb_get_image_data_length (::vcl::x11::XLib().xcb_get_image_data_length)
#define xcb_get_image_reply (::vcl::x11::XLib().xcb_get_image_reply)
#define XShmAttach (::vcl::x11::XLib().XShmAttach)
#define XShmCreateImage (::vcl::x11::XLib().XShmCreateImage)
#define XShmDetach (::vcl::x11::XLib().XShmDetach)
#define XShmGetImage (::vcl::x11::XLib().XShmGetImage)
#define XShmQueryExtension (::vcl::x11::XLib().XShmQueryExtension)
#define XRRFreeMonitors (::vcl::x11::XLib().XRRFreeMonitors)
#define XRRFreeOutputInfo (::vcl::x11::XLib().XRRFreeOutputInfo)
#define XRRFreeScreenResources (::vcl::x11::XLib().XRRFreeScreenResources)
#define XRRGetMonitors (::vcl::x11::XLib().XRRGetMonitors)
#define XRRGetOutputInfo (::vcl::x11::XLib().XRRGetOutputInfo)
#define XRRGetScreenResourcesCurrent (::vcl::x11::XLib().XRRGetScreenResourcesCurrent)
#define XRRQueryExtension (::vcl::x11::XLib().XRRQueryExtension)
#define XRRQueryVersion (::vcl::x11::XLib().XRRQueryVersion)
#define XRRSelectInput (::vcl::x11::XLib().XRRSelectInput)
#endif

// Counts a program's calls of the three screen questions a grab asks the X server
// (XGetGeometry, XRRGetMonitors, XListPixmapFormats): preloaded into the program
// (LD_PRELOAD), it passes each call on to the real function and, at exit, writes the counts to
// the file named by QUORVANE_XCOUNT, one "name count" a line.
#define _GNU_SOURCE
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

static int geometry, monitors, formats;

static void Report(void) {
  const char* name = getenv("QUORVANE_XCOUNT");
  FILE* out = name ? fopen(name, "w") : NULL;
  if (!out) return;
  fprintf(out, "XGetGeometry %d\nXRRGetMonitors %d\nXListPixmapFormats %d\n", geometry, monitors,
          formats);
  fclose(out);
}

__attribute__((constructor)) static void Start(void) {
  atexit(Report);
}

static void* Real(const char* name) {
  void* f = dlsym(RTLD_NEXT, name);
  if (!f) abort();
  return f;
}

Status XGetGeometry(Display* d, Drawable w, Window* root, int* x, int* y, unsigned* width,
                    unsigned* height, unsigned* border, unsigned* depth) {
  static Status (*real)(Display*, Drawable, Window*, int*, int*, unsigned*, unsigned*, unsigned*,
                        unsigned*);
  if (!real) *(void**)&real = Real("XGetGeometry");
  ++geometry;
  return real(d, w, root, x, y, width, height, border, depth);
}

XRRMonitorInfo* XRRGetMonitors(Display* d, Window window, Bool active, int* count) {
  static XRRMonitorInfo* (*real)(Display*, Window, Bool, int*);
  if (!real) *(void**)&real = Real("XRRGetMonitors");
  ++monitors;
  return real(d, window, active, count);
}

XPixmapFormatValues* XListPixmapFormats(Display* d, int* count) {
  static XPixmapFormatValues* (*real)(Display*, int*);
  if (!real) *(void**)&real = Real("XListPixmapFormats");
  ++formats;
  return real(d, count);
}

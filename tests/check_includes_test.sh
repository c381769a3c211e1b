#!/usr/bin/env bash
# Each rule of scripts/check-includes fires on a bad include: a copy of the source tree (its
# tracked files, as a git work tree of its own) gets one bad line at a time, and the check must
# fail naming that file and rule; the unchanged copy passes.
#   tests/check_includes_test.sh SOURCE_DIR
set -euo pipefail
SOURCE=$(cd "${1:?source dir}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
git -C "$SOURCE" ls-files -co --exclude-standard -z -- vcl src scripts/check-includes |
  (cd "$SOURCE" && xargs -0 cp --parents -t "$work")
cd "$work"
git init -q .
git add -A

failures=0
"$work/scripts/check-includes" "$work" > /dev/null 2>&1 || { echo "the unchanged tree fails"; failures=1; }

# file | line added at its top | what the check must say
while IFS='|' read -r file line expected; do
  [[ -n "$file" ]] || continue
  cp "$file" "$file.orig" 2>/dev/null || touch "$file.orig"
  { echo "$line"; cat "$file.orig"; } > "$file"
  git add -A
  if output=$("$work/scripts/check-includes" "$work" 2>&1); then
    echo "FAIL: $file with '$line' passes"
    failures=$((failures + 1))
  elif ! grep -qF "$file" <<< "$output" || ! grep -qF "$expected" <<< "$output"; then
    echo "FAIL: $file with '$line' fails without naming '$expected':"
    echo "$output"
    failures=$((failures + 1))
  else
    echo "ok: $file: $line"
  fi
  if [[ -s "$file.orig" ]]; then mv "$file.orig" "$file"; else rm -f "$file" "$file.orig"; fi
  git add -A
done <<'TABLE'
src/Unit1.cpp|#include <wayland-client.h>|Wayland outside vcl/platform/wayland/
vcl/widgets/Forms.cpp|#include "screencopy-client-protocol.h"|Wayland outside vcl/platform/wayland/
src/Unit1.cpp|#include <X11/Xlib.h>|X11 outside vcl/platform/x11/
vcl/widgets/ExtCtrls.cpp|#include <xcb/xproto.h>|X11 outside vcl/platform/x11/
vcl/platform/wayland/WaylandScreen.cpp|#include <X11/Xlib.h>|X11 outside vcl/platform/x11/
vcl/widgets/Forms.cpp|#include "vcl/platform/x11/XVisual.h"|includes vcl/platform/x11/XVisual.h, which includes X11
vcl/widgets/Forms.cpp|#include <QDBusConnection>|Qt D-Bus outside vcl/platform/portal/
src/cli/CommandLine.cpp|#include <QtDBus/QDBusMessage>|Qt D-Bus outside vcl/platform/portal/
src/cli/CommandLine.cpp|#include <QtGui/QImage>|Qt in src/cli, which stands on the C++ library
src/cli/CommandLine.cpp|#include <QCoreApplication>|Qt in src/cli, which stands on the C++ library
src/cli/main.cpp|#include <qstring.h>|Qt in src/cli, which stands on the C++ library
vcl/core/Bitmap.cpp|#include <QWidget>|Qt in vcl/core, which stands on the C++ library
vcl/core/Png.cpp|#include <QtWidgets/QApplication>|Qt in vcl/core, which stands on the C++ library
vcl/core/ClipboardData.h|#include <QByteArray>|Qt in vcl/core, which stands on the C++ library
vcl/platform/Chooser.cpp|#include <QtCore/QString>|Qt in vcl/platform, which stands on the C++ library
vcl/platform/Platform.h|#include <QString>|Qt in vcl/platform, which stands on the C++ library
src/Unit2.cpp|#include <QString>|Qt in src/, which speaks the layer's units
src/cli/main.cpp|#include "vcl/platform/wayland/WaylandScreen.h"|a backend's header outside vcl/platform/
src/main.cpp|#include "vcl/platform/portal/PortalScreen.h"|a backend's header outside vcl/platform/
vcl/widgets/ExtCtrls.cpp|#include "vcl/platform/x11/XPresent.h"|a backend's header outside vcl/platform/
src/cli/CommandLine.cpp|#include "vcl/platform/Backend.h"|a backend's header outside vcl/platform/
vcl/widgets/Forms.cpp|bool x = QGuiApplication::platformName() == "xcb";|Qt's platform name outside vcl/platform/
vcl/platform/x11/XPresent.cpp|bool x = QGuiApplication::platformName() == "xcb";|Qt's platform name outside vcl/platform/Gui.cpp
vcl/platform/Gui.cpp|#if QUORVANE_HAVE_WAYLAND|which backends the build has, outside vcl/platform/Chooser.cpp
vcl/widgets/ExtCtrls.cpp|#ifdef QUORVANE_HAVE_X11|which backends the build has, outside vcl/platform/Chooser.cpp
src/NewUnit.cpp|#include <X11/Xutil.h>|X11 outside vcl/platform/x11/
vcl/platform/x11/XScreen.cpp|#include <X11/extensions/Xrandr.h>|an X library's header outside vcl/platform/x11/XLib.h
vcl/platform/x11/XNew.h|#include <xcb/xcb.h>|an X library's header outside vcl/platform/x11/XLib.h
vcl/widgets/Forms.cpp|#include "vcl/platform/x11/XLib.h"|includes vcl/platform/x11/XLib.h, which includes X11
vcl/platform/wayland/WaylandOutputs.cpp|#include <wayland-client-protocol.h>|libwayland's header outside vcl/platform/wayland/WaylandLib.h
src/cli/main.cpp|#include "vcl/platform/wayland/WaylandLib.h"|Wayland outside vcl/platform/wayland/
TABLE

exit $((failures > 0))

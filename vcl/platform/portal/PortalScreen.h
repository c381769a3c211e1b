#pragma once
// The screen device of desktops that let ordinary programs read the screen only through the
// desktop portal (GNOME, KDE Plasma): org.freedesktop.portal.Screenshot, without a dialog
// (interactive false). The portal writes the whole desktop as a PNG file; the device reads it,
// removes it, and cuts the primary screen out of it, at 24 bits a pixel.
//
// It needs Qt D-Bus and Qt Gui (the PNG decoder, the screens' layout): the window program has
// them, the command line does not, and hands a portal grab to the window program.
#include <QString>
#include <QVariantMap>
#include <memory>
#include <string>

#include "vcl/core/ScreenDevice.h"

namespace vcl {

std::unique_ptr<ScreenDevice> MakePortalScreenDevice();

namespace portal {

inline constexpr const char* kService = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPath = "/org/freedesktop/portal/desktop";
inline constexpr const char* kInterface = "org.freedesktop.portal.Screenshot";
inline constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";

// The object path the portal gives the request made with `token` by the connection with the
// unique name `sender` (":1.42" → "1_42"), known before the call so that its Response cannot
// be missed.
QString RequestPath(const QString& sender, const QString& token);
// The options of a screenshot without a dialog.
QVariantMap ScreenshotOptions(const QString& token);

// What a Response signal says: the picture's local file, or why there is none.
struct TResponse {
  std::string File;   // set on success
  std::string Error;  // set otherwise
};
TResponse ParseResponse(unsigned response, const QVariantMap& results);

// The primary screen's pixels in a picture of the whole desktop: `primary` and `desktop` are the
// screens' geometry and their union in Qt's logical coordinates, the picture `width` × `height`
// pixels of the union. Clipped to the picture.
TRect PrimaryInPicture(const TRect& primary, const TRect& desktop, int width, int height);

}  // namespace portal
}  // namespace vcl

#pragma once
// The screen device of desktops that let ordinary programs read the screen only through the
// desktop: KWin's own screenshot interface where KWin allows this program (its installed desktop
// file says so), else the desktop portal, org.freedesktop.portal.Screenshot, without a dialog of
// its own (interactive false). The portal writes the whole desktop as a PNG file; the device reads
// it, removes it, and cuts the primary screen out of it, at 24 bits a pixel.
//
// The primary screen and its place in the portal's picture come from the compositor's own layout:
// GNOME's org.gnome.Mutter.DisplayConfig, else the Wayland outputs (xdg-output, KDE's output
// order).
//
// It needs Qt D-Bus and Qt Gui (the PNG decoder): the window program has them, the command line
// does not, and hands a portal grab to the window program.
#include <QString>
#include <QVariantMap>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "vcl/core/ScreenDevice.h"
#include "vcl/platform/wayland/WaylandOutputs.h"

namespace vcl::platform::portal {

std::unique_ptr<ScreenDevice> MakePortalScreenDevice();

inline constexpr const char* kService = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPath = "/org/freedesktop/portal/desktop";
inline constexpr const char* kInterface = "org.freedesktop.portal.Screenshot";
inline constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";

// GNOME's portal gives up on its permission dialog after about 25 s (its own D-Bus call to the
// dialog times out) without ever answering the request: waiting longer only loses the user's time.
inline constexpr std::chrono::seconds kPermissionWait{25};
// After this long without an answer the user is told that the desktop's dialog is waited for.
inline constexpr std::chrono::seconds kWaitingLineAfter{2};

// The object path the portal gives the request made with `token` by the connection with the
// unique name `sender` (":1.42" → "1_42"), known before the call so that its Response cannot
// be missed.
QString RequestPath(const QString& sender, const QString& token);
// The options of a screenshot without a dialog.
QVariantMap ScreenshotOptions(const QString& token);

// What a Response signal says: the picture's local file (its bytes, as the file system names
// it), or why there is none. Cancelled: the user's cancel (response 1).
struct TResponse {
  std::string File;
  std::string Error;
  bool Cancelled = false;
};
TResponse ParseResponse(unsigned response, const QVariantMap& results);
// The local path of a file:// URI whose host is empty or "localhost", percent-decoded as bytes;
// empty for any other URI.
std::string LocalPathOfUri(const std::string& uri);

// The text of a refusal (response 2): that the desktop refused, and where the answer is kept.
extern const char* const SRefused;
// No answer within kPermissionWait.
std::string NoAnswerMessage();

// An output of the desktop's layout (vcl/platform/wayland/WaylandOutputs.h).
using TOutput = wayland::TLayoutOutput;

// Where the primary screen lies in a picture of the whole desktop, `width` × `height` pixels:
// the picture covers the layout's bounding box at one density. Area is in picture pixels; Step
// is 1, or the whole factor by which the picture enlarged a screen of lower density than the
// others (its pixels repeated Step × Step times). Error set when the picture cannot be mapped.
struct TPictureMap {
  TRect Area;
  int Step = 1;
  std::string Error;
};
TPictureMap MapPrimary(const std::vector<TOutput>& layout, int width, int height);
// The same for any output of the layout.
TPictureMap MapOutput(const std::vector<TOutput>& layout, const TOutput& output, int width,
                      int height);

// What a grab of `area` (layout coordinates) takes from a picture of the whole desktop, `width` ×
// `height` pixels: a picture Width × Height, black but where Parts put blocks of the desktop's
// picture. Where the outputs the area covers have one density, the picture has their device
// pixels: a block of an output that the desktop's picture enlarged is every Step-th pixel of it
// (the device must see that it is such a repetition); where they differ, the desktop's picture
// as it is, at its density. Error set when no such picture can be had.
struct TPicturePart {
  TRect From;  // in the desktop's picture
  int ToX = 0, ToY = 0;
  int Step = 1;
  std::string Output;
};
struct TDesktopCut {
  int Width = 0, Height = 0;
  std::vector<TPicturePart> Parts;
  std::string Error;
};
TDesktopCut CutDesktop(const std::vector<TOutput>& layout, const TRect& area, int width,
                       int height);

// GNOME's layout from org.gnome.Mutter.DisplayConfig.GetCurrentState's logical monitors: the
// layout mode (1 logical, 2 physical), and for each logical monitor its place, scale, transform,
// primary flag and its first monitor's current mode.
struct TMutterMonitor {
  int X = 0, Y = 0;
  double Scale = 1;
  unsigned Transform = 0;
  bool Primary = false;
  std::string Connector;
  int ModeWidth = 0, ModeHeight = 0;
};
std::vector<TOutput> MutterLayout(const std::vector<TMutterMonitor>& monitors, unsigned layoutMode);
// The outputs as GNOME's Settings show them: the connector's name, the scale chosen there (in the
// physical layout mode too, where a monitor takes its device pixels in the layout).
std::vector<TOutputInfo> MutterOutputs(const std::vector<TMutterMonitor>& monitors,
                                       unsigned layoutMode);

// A desktop grab that the portal cannot give: the pointer (GNOME's portal draws it only when the
// user asks for it in its own dialog). `desktop` is XDG_CURRENT_DESKTOP's value, or empty.
std::string NoPointerMessage(const std::string& desktop);
// The options of the screenshot in which the user picks the window in the desktop's own dialog.
QVariantMap WindowScreenshotOptions(const QString& token);

// The part of a window's picture that is on the desktop: `frame`, where the window (its frame)
// lies in the picture, holds the window at `place` in the layout, `scale` device pixels to a
// layout's pixel; `desktop` the layout's bounds. Empty when the window is wholly off the desktop.
TRect WindowOnTheDesktop(const TRect& frame, const TRect& place, const TRect& desktop,
                         double scale);

}  // namespace vcl::platform::portal

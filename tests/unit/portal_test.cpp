// The desktop portal's device without a portal: the request it makes, the answers it reads, the
// part of the desktop's picture it keeps.
#include <gtest/gtest.h>

#include "vcl/platform/portal/PortalScreen.h"

namespace {

using namespace vcl::platform::portal;
using vcl::Rect;

TEST(PortalRequest, ThePathIsKnownBeforeTheCallAndNoDialogIsAsked) {
  EXPECT_EQ(RequestPath(":1.42", "quorvane7_1"),
            "/org/freedesktop/portal/desktop/request/1_42/quorvane7_1");
  const QVariantMap options = ScreenshotOptions("quorvane7_1");
  EXPECT_EQ(options.value("handle_token").toString(), "quorvane7_1");
  EXPECT_EQ(options.value("interactive"), QVariant(false));
}

TEST(PortalResponse, AFileOnSuccessAndTheReasonOtherwise) {
  const TResponse ok = ParseResponse(0, {{"uri", "file:///home/u/Pictures/Screenshot%201.png"}});
  EXPECT_EQ(ok.File, "/home/u/Pictures/Screenshot 1.png");
  EXPECT_EQ(ok.Error, "");
  struct Case {
    unsigned response;
    QVariantMap results;
    std::string error;
    bool cancelled;
  };
  const Case cases[] = {
      {1, {}, "The screenshot was cancelled", true},
      {2, {}, SRefused, false},
      {3, {}, "The desktop portal refused the screenshot (response 3)", false},
      {0, {}, "The desktop portal answered without a picture file (uri \"\")", false},
      {0,
       {{"uri", "https://example.org/a.png"}},
       "The desktop portal answered without a picture file (uri \"https://example.org/a.png\")",
       false},
      {0,
       {{"uri", "file://otherhost/tmp/a.png"}},
       "The desktop portal answered without a picture file (uri \"file://otherhost/tmp/a.png\")",
       false},
  };
  for (const Case& c : cases) {
    const TResponse r = ParseResponse(c.response, c.results);
    EXPECT_EQ(r.File, "");
    EXPECT_EQ(r.Error, c.error);
    EXPECT_EQ(r.Cancelled, c.cancelled);
  }
}

TEST(PortalResponse, OnlyLocalFileUrisArePathsAndTheirEscapesAreBytes) {
  const std::pair<const char*, std::string> cases[] = {
      {"file:///tmp/a.png", "/tmp/a.png"},
      {"file://localhost/tmp/a.png", "/tmp/a.png"},
      {"FILE:///tmp/a.png", "/tmp/a.png"},
      // A Latin-1 name stays the bytes it is, not U+FFFD.
      {"file:///tmp/caf%E9.png", "/tmp/caf\xE9.png"},
      {"file:///tmp/%e2%82%ac%20x.png", "/tmp/\xE2\x82\xAC x.png"},
      {"file://example.org/tmp/a.png", ""},
      {"file:/tmp/a.png", ""},
      {"file:///tmp/a%2", ""},
      {"file:///tmp/a%00b", ""},
      {"file:///tmp/a.png?x", ""},
      {"http://localhost/tmp/a.png", ""},
  };
  for (const auto& [uri, path] : cases) EXPECT_EQ(LocalPathOfUri(uri), path) << uri;
}

TOutput Out(vcl::TRect logical, int deviceWidth, int deviceHeight, bool primary = false) {
  TOutput o;
  o.Logical = logical;
  o.DeviceWidth = deviceWidth;
  o.DeviceHeight = deviceHeight;
  o.Primary = primary;
  return o;
}

// Where the primary screen is in the portal's picture, for the desktops' layouts as they report
// them (GNOME through DisplayConfig, KDE and sway through xdg-output) and the pictures their
// portals hand out (measured: GNOME device pixels, KWin and grim the highest density).
TEST(PortalCrop, ThePrimaryScreenInPicturesOfEveryScaleAndMixOfScales) {
  const auto gnome = [](double scale, unsigned mode, int x = 0, bool primary = true) {
    TMutterMonitor m;
    m.X = x;
    m.Scale = scale;
    m.Primary = primary;
    m.ModeWidth = 1920;
    m.ModeHeight = 1080;
    return MutterLayout({m}, mode).front();
  };
  struct Case {
    const char* desktop;
    std::vector<TOutput> layout;
    int width, height;
    vcl::TRect area;
    int step;
  };
  const Case cases[] = {
      {"GNOME 1", {gnome(1, 2)}, 1920, 1080, Rect(0, 0, 1920, 1080), 1},
      // Without fractional scaling GNOME lays monitors out in device pixels.
      {"GNOME 2", {gnome(2, 2)}, 1920, 1080, Rect(0, 0, 1920, 1080), 1},
      {"GNOME 1.25 (fractional)", {gnome(1.25, 1)}, 1920, 1080, Rect(0, 0, 1920, 1080), 1},
      {"GNOME 1.5 (fractional)", {gnome(1.5, 1)}, 1920, 1080, Rect(0, 0, 1920, 1080), 1},
      {"GNOME 2 beside 1, primary right",
       {gnome(1, 2, 0, false), gnome(2, 2, 1920)},
       3840,
       1080,
       Rect(1920, 0, 3840, 1080),
       1},
      {"KDE 2",
       {Out(Rect(0, 0, 1920, 1080), 3840, 2160, true)},
       3840,
       2160,
       Rect(0, 0, 3840, 2160),
       1},
      {"KDE 1.5",
       {Out(Rect(0, 0, 1920, 1080), 2880, 1620, true)},
       2880,
       1620,
       Rect(0, 0, 2880, 1620),
       1},
      {"KDE 1.5, primary second",
       {Out(Rect(0, 0, 1280, 720), 1280, 720), Out(Rect(1280, 0, 3200, 1080), 2880, 1620, true)},
       4800,
       1620,
       Rect(1920, 0, 4800, 1620),
       1},
      // grim's picture of a scale-1 output beside a scale-2 one: each pixel twice in each
      // direction.
      {"sway 1 beside 2",
       {Out(Rect(0, 0, 1920, 1080), 1920, 1080, true), Out(Rect(1920, 0, 2880, 540), 1920, 1080)},
       5760,
       2160,
       Rect(0, 0, 3840, 2160),
       2},
      {"sway 2 beside 1, left of the origin",
       {Out(Rect(-1024, 0, 0, 768), 1024, 768), Out(Rect(0, 0, 960, 540), 1920, 1080, true)},
       3968,
       1536,
       Rect(2048, 0, 3968, 1080),
       1},
  };
  for (const Case& c : cases) {
    const TPictureMap map = MapPrimary(c.layout, c.width, c.height);
    EXPECT_EQ(map.Error, "") << c.desktop;
    EXPECT_EQ(map.Area, c.area) << c.desktop;
    EXPECT_EQ(map.Step, c.step) << c.desktop;
  }
}

TEST(PortalCrop, APictureThatDoesNotFitTheLayoutIsAnErrorNotAGuess) {
  const std::vector<TOutput> kde2 = {Out(Rect(0, 0, 1920, 1080), 3840, 2160, true)};
  struct Case {
    std::vector<TOutput> layout;
    int width, height;
  };
  const Case cases[] = {
      {kde2, 1920, 1080},  // fewer pixels than the screen has
      {kde2, 3840, 1080},  // another shape
      {kde2, 5000, 2813},  // a density that is no whole multiple
      {{Out(Rect(0, 0, 1920, 1080), 1920, 1080)}, 1920, 1080},  // no primary
  };
  for (const Case& c : cases) {
    const TPictureMap map = MapPrimary(c.layout, c.width, c.height);
    EXPECT_NE(map.Error, "") << c.width << "x" << c.height;
  }
  EXPECT_EQ(MapPrimary(kde2, 1920, 1080).Error,
            "The desktop portal's picture (1920x1080 pixels) does not fit the desktop's layout "
            "(1920x1080, the primary screen 3840x2160 pixels at 0,0)");
}

// The part of KWin's picture of a window (its frame at (40, 30) of the picture, inside a shadow)
// that is on a desktop of 1000 x 800 at (0, 0).
TEST(WindowOnTheDesktop, TheFrameCutWhereItLeavesTheDesktop) {
  const vcl::TRect desktop = Rect(0, 0, 1000, 800);
  struct Case {
    const char* what;
    vcl::TRect place;  // in the layout
    double scale;
    vcl::TRect part;  // in the picture
  };
  const Case cases[] = {
      {"inside", Rect(100, 100, 400, 337), 1, Rect(40, 30, 340, 267)},
      {"off the left and top", Rect(-100, -50, 200, 187), 1, Rect(140, 80, 340, 267)},
      {"off the right and bottom", Rect(900, 700, 1200, 937), 1, Rect(40, 30, 140, 130)},
      {"at scale 2, off the left", Rect(-100, 0, 200, 237), 2, Rect(240, 30, 640, 504)},
      {"at scale 2, off the bottom", Rect(0, 700, 300, 937), 2, Rect(40, 30, 640, 230)},
      {"wholly off", Rect(-400, 0, -100, 237), 1, vcl::TRect()},
  };
  for (const Case& c : cases) {
    const vcl::TRect frame = Rect(40, 30, 40 + static_cast<int>(c.place.Width() * c.scale),
                                  30 + static_cast<int>(c.place.Height() * c.scale));
    const vcl::TRect part = WindowOnTheDesktop(frame, c.place, desktop, c.scale);
    if (c.part.IsEmpty()) {
      EXPECT_TRUE(part.IsEmpty()) << c.what;
      continue;
    }
    EXPECT_EQ(part, c.part) << c.what;
  }
}

}  // namespace

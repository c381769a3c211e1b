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

// The place of each output in the portal's picture of the whole desktop, for --output, --all and
// boxes of either: GNOME's physical layout mode (monitors in device pixels, the picture too) and
// its logical one (the picture at the highest scale, a lower one drawn larger).
TEST(PortalCrop, OutputsAndBoxesOfTheDesktopInPicturesOfEveryLayoutMode) {
  const auto monitor = [](const char* name, int x, int y, int w, int h, double scale,
                          bool primary = false) {
    TMutterMonitor m;
    m.Connector = name;
    m.X = x;
    m.Y = y;
    m.Scale = scale;
    m.Primary = primary;
    m.ModeWidth = w;
    m.ModeHeight = h;
    return m;
  };
  // Primary on the right, lower than its neighbour is high: a black strip below the left one.
  const std::vector<TOutput> physical = MutterLayout(
      {monitor("Meta-0", 0, 0, 1280, 720, 1), monitor("Meta-1", 1280, 0, 1024, 768, 1, true)}, 2);
  const std::vector<TOutput> physicalMixed = MutterLayout(
      {monitor("Meta-0", 0, 0, 1280, 720, 2), monitor("Meta-1", 1280, 0, 1024, 768, 1, true)}, 2);
  // 1920x1080 at 1 beside 1920x1080 at 2 (960x540 logical pixels): the picture at 2.
  const std::vector<TOutput> logicalMixed = MutterLayout(
      {monitor("Meta-0", 0, 0, 1920, 1080, 1), monitor("Meta-1", 1920, 0, 1920, 1080, 2, true)}, 1);
  const std::vector<TOutput> fractional =
      MutterLayout({monitor("Meta-0", 0, 0, 1920, 1080, 1.5, true)}, 1);
  struct Part {
    vcl::TRect from;
    int toX, toY, step;
  };
  struct Case {
    const char* what;
    const std::vector<TOutput>& layout;
    vcl::TRect area;
    int width, height;  // the portal's picture
    int cutWidth, cutHeight;
    std::vector<Part> parts;
  };
  // clang-format off
  const Case cases[] = {
      {"physical, the left output", physical, Rect(0, 0, 1280, 720), 2304, 768, 1280, 720,
       {{Rect(0, 0, 1280, 720), 0, 0, 1}}},
      {"physical, the whole desktop", physical, Rect(0, 0, 2304, 768), 2304, 768, 2304, 768,
       {{Rect(0, 0, 1280, 720), 0, 0, 1}, {Rect(1280, 0, 2304, 768), 1280, 0, 1}}},
      {"physical, a box across both", physical, Rect(1200, 100, 1400, 200), 2304, 768, 200, 100,
       {{Rect(1200, 100, 1280, 200), 0, 0, 1}, {Rect(1280, 100, 1400, 200), 80, 0, 1}}},
      // Scales 2 and 1 in device pixels: one density, no notice, each output exactly.
      {"physical, mixed scales", physicalMixed, Rect(0, 0, 2304, 768), 2304, 768, 2304, 768,
       {{Rect(0, 0, 1280, 720), 0, 0, 1}, {Rect(1280, 0, 2304, 768), 1280, 0, 1}}},
      {"logical, the output at 1: every second pixel", logicalMixed, Rect(0, 0, 1920, 1080),
       5760, 2160, 1920, 1080, {{Rect(0, 0, 3840, 2160), 0, 0, 2}}},
      {"logical, the output at 2", logicalMixed, Rect(1920, 0, 2880, 540), 5760, 2160, 1920, 1080,
       {{Rect(3840, 0, 5760, 1080), 0, 0, 1}}},
      {"logical, a box of the output at 1", logicalMixed, Rect(10, 20, 110, 70), 5760, 2160,
       100, 50, {{Rect(20, 40, 220, 140), 0, 0, 2}}},
      {"logical, the whole desktop at the highest scale", logicalMixed, Rect(0, 0, 2880, 1080),
       5760, 2160, 5760, 2160,
       {{Rect(0, 0, 3840, 2160), 0, 0, 1}, {Rect(3840, 0, 5760, 1080), 3840, 0, 1}}},
      {"logical, 1.5", fractional, Rect(0, 0, 1280, 720), 1920, 1080, 1920, 1080,
       {{Rect(0, 0, 1920, 1080), 0, 0, 1}}},
      {"logical, a box at 1.5", fractional, Rect(100, 100, 200, 150), 1920, 1080, 150, 75,
       {{Rect(150, 150, 300, 225), 0, 0, 1}}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TDesktopCut cut = CutDesktop(c.layout, c.area, c.width, c.height);
    ASSERT_EQ(cut.Error, "");
    EXPECT_EQ(cut.Width, c.cutWidth);
    EXPECT_EQ(cut.Height, c.cutHeight);
    ASSERT_EQ(cut.Parts.size(), c.parts.size());
    for (std::size_t i = 0; i < c.parts.size(); ++i) {
      EXPECT_EQ(cut.Parts[i].From, c.parts[i].from) << i;
      EXPECT_EQ(cut.Parts[i].ToX, c.parts[i].toX) << i;
      EXPECT_EQ(cut.Parts[i].ToY, c.parts[i].toY) << i;
      EXPECT_EQ(cut.Parts[i].Step, c.parts[i].step) << i;
    }
  }

  // An output at 1.5 in a picture at 2 is smoothed, not repeated; a box beside the outputs shows
  // nothing; a picture of another shape is not guessed at.
  const std::vector<TOutput> smoothed = MutterLayout(
      {monitor("Meta-0", 0, 0, 1920, 1080, 1.5), monitor("Meta-1", 1280, 0, 1920, 1080, 2, true)},
      1);
  EXPECT_EQ(CutDesktop(smoothed, Rect(0, 0, 1280, 720), 4480, 1440).Error,
            "The desktop portal's picture (4480x1440 pixels) does not fit the desktop's layout "
            "(2240x720, the output Meta-0 1920x1080 pixels at 0,0)");
  EXPECT_EQ(CutDesktop(physical, Rect(0, 730, 100, 760), 2304, 768).Error,
            "No output shows the area of the desktop asked for");
  EXPECT_NE(CutDesktop(physical, Rect(0, 0, 2304, 768), 2304, 720).Error, "");
}

TEST(MutterOutputs, ConnectorNamesScalesAndTransformsAsGnomeSettingsShowThem) {
  TMutterMonitor turned;
  turned.Connector = "DP-2";
  turned.X = 1920;
  turned.Scale = 2;
  turned.Transform = 1;  // 90
  turned.ModeWidth = 2560;
  turned.ModeHeight = 1440;
  TMutterMonitor primary = turned;
  primary.Connector = "eDP-1";
  primary.X = 0;
  primary.Transform = 0;
  primary.Primary = true;
  primary.ModeWidth = 1920;
  primary.ModeHeight = 1080;
  struct Case {
    unsigned mode;
    vcl::TRect primaryLayout, turnedLayout;
  };
  // The physical mode lays monitors out in device pixels whatever their scale.
  const Case cases[] = {{2, Rect(0, 0, 1920, 1080), Rect(1920, 0, 3360, 2560)},
                        {1, Rect(0, 0, 960, 540), Rect(1920, 0, 2640, 1280)}};
  for (const Case& c : cases) {
    const std::vector<vcl::TOutputInfo> outputs = MutterOutputs({primary, turned}, c.mode);
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_EQ(outputs[0].Name, "eDP-1");
    EXPECT_EQ(outputs[0].Layout, c.primaryLayout);
    EXPECT_EQ(outputs[0].PixelWidth, 1920);
    EXPECT_TRUE(outputs[0].Primary);
    EXPECT_EQ(outputs[1].Name, "DP-2");
    EXPECT_EQ(outputs[1].Layout, c.turnedLayout);
    EXPECT_EQ(outputs[1].PixelWidth, 1440);
    EXPECT_EQ(outputs[1].PixelHeight, 2560);
    EXPECT_EQ(outputs[1].Scale, 2);
    EXPECT_EQ(outputs[1].Transform, 1);
    EXPECT_FALSE(outputs[1].Primary);
  }
}

TEST(PortalWindow, TheUserPicksTheWindowInTheDesktopsDialogAndThePointerIsRefusedByName) {
  EXPECT_EQ(WindowScreenshotOptions("t").value("interactive"), QVariant(true));
  EXPECT_EQ(WindowScreenshotOptions("t").value("handle_token").toString(), "t");
  EXPECT_EQ(NoPointerMessage("GNOME"),
            "The pointer cannot be had on GNOME: its desktop portal gives screenshots without it; "
            "with --window, its dialog offers to draw it in");
  EXPECT_EQ(NoPointerMessage("ubuntu:GNOME").substr(0, 32), "The pointer cannot be had on ubu");
  EXPECT_EQ(NoPointerMessage("").substr(0, 42), "The pointer cannot be had on this desktop:");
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

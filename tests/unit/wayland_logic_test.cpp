// The decisions of the Wayland backend that need no compositor: formats, row order, which output
// is primary, how many device pixels a surface's pixel covers, which backend runs, which pixel
// and which key the overlay's input means.
#include <gtest/gtest.h>
#include <wayland-client-protocol.h>

#include <cstring>
#include <optional>

#include "vcl/core/SysUtils.h"
#include "vcl/platform/Backend.h"
#include "vcl/platform/wayland/SwayIpc.h"
#include "vcl/platform/wayland/WaylandOutputs.h"
#include "vcl/platform/wayland/WaylandOverlay.h"
#include "vcl/platform/wayland/WaylandScreen.h"

namespace {

using vcl::platform::wayland::FormatOfShm;

// One pixel of each format, stored as the compositor stores it, reads as the colour it means.
TEST(WaylandFormats, EachFormatsPixelsMeanTheirColours) {
  struct Case {
    std::uint32_t format;
    int bits, depth;
    std::vector<std::uint8_t> bytes;  // one pixel, in memory order
    std::uint32_t rgb;                // what it shows
  };
  const Case cases[] = {
      {WL_SHM_FORMAT_XRGB8888, 32, 24, {0x30, 0x20, 0x10, 0x00}, 0x102030},
      {WL_SHM_FORMAT_ARGB8888, 32, 24, {0x30, 0x20, 0x10, 0x80}, 0x102030},
      {WL_SHM_FORMAT_XBGR8888, 32, 24, {0x10, 0x20, 0x30, 0x00}, 0x102030},
      {WL_SHM_FORMAT_ABGR8888, 32, 24, {0x10, 0x20, 0x30, 0xFF}, 0x102030},
      {WL_SHM_FORMAT_RGBX8888, 32, 24, {0x00, 0x30, 0x20, 0x10}, 0x102030},
      {WL_SHM_FORMAT_BGRX8888, 32, 24, {0x00, 0x10, 0x20, 0x30}, 0x102030},
      {WL_SHM_FORMAT_RGB888, 24, 24, {0x30, 0x20, 0x10}, 0x102030},
      {WL_SHM_FORMAT_BGR888, 24, 24, {0x10, 0x20, 0x30}, 0x102030},
      // 2-10-10-10: red 0x3FF, green 0, blue 0x200 (0x80 after narrowing to 8 bits).
      {WL_SHM_FORMAT_XRGB2101010, 32, 30, {0x00, 0x02, 0xF0, 0x3F}, 0xFF0080},
      {WL_SHM_FORMAT_XBGR2101010, 32, 30, {0xFF, 0x03, 0x00, 0x20}, 0xFF0080},
      // 5-6-5: red 31, green 0, blue 16.
      {WL_SHM_FORMAT_RGB565, 16, 16, {0x10, 0xF8}, 0xFF0084},
      {WL_SHM_FORMAT_BGR565, 16, 16, {0x1F, 0x80}, 0xFF0084},
      {WL_SHM_FORMAT_XRGB1555, 16, 15, {0x10, 0x7C}, 0xFF0084},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(vcl::platform::wayland::ShmFormatName(c.format));
    const auto format = FormatOfShm(c.format);
    ASSERT_TRUE(format);
    EXPECT_EQ(format->BitsPerPixel, c.bits);
    EXPECT_EQ(format->Depth, c.depth);
    auto pixels = vcl::PixelBuffer::Allocate(1, 1, *format);
    std::memcpy(pixels->Row(0), c.bytes.data(), c.bytes.size());
    EXPECT_EQ(format->RgbFromPixel(pixels->Pixel(0, 0)), c.rgb);
  }
  EXPECT_FALSE(FormatOfShm(WL_SHM_FORMAT_YUYV));
  EXPECT_EQ(vcl::platform::wayland::ShmFormatName(WL_SHM_FORMAT_XRGB8888), "XR24");
  EXPECT_EQ(vcl::platform::wayland::ShmFormatName(WL_SHM_FORMAT_NV12), "NV12");
}

// An image-copy-capture session lists the formats it takes: the first readable one in its order;
// where none is, the first, so that the error names the compositor's own.
TEST(WaylandFormats, TheSessionsFirstReadableFormatIsChosen) {
  using vcl::platform::wayland::ChosenShmFormat;
  EXPECT_EQ(
      ChosenShmFormat({WL_SHM_FORMAT_NV12, WL_SHM_FORMAT_XBGR2101010, WL_SHM_FORMAT_XRGB8888}),
      WL_SHM_FORMAT_XBGR2101010);
  EXPECT_EQ(ChosenShmFormat({WL_SHM_FORMAT_NV12, WL_SHM_FORMAT_YUYV}), WL_SHM_FORMAT_NV12);
  EXPECT_EQ(ChosenShmFormat({}), std::nullopt);
}

TEST(WaylandFrames, AnInvertedFrameIsTurnedTopDownWithItsPadding) {
  // Three rows of 2 bytes used and 4 stored, odd height: the middle row stays.
  std::vector<std::uint8_t> rows = {1, 1, 9, 9, 2, 2, 8, 8, 3, 3, 7, 7};
  vcl::platform::wayland::FlipRows(rows.data(), 3, 4);
  EXPECT_EQ(rows, (std::vector<std::uint8_t>{3, 3, 7, 7, 2, 2, 8, 8, 1, 1, 9, 9}));
}

// The frame of a 3 x 2 output whose pixels are a b c / d e f, as each of the eight transforms
// shows it (a quarter turn shows 2 x 3): "90" the buffer turned clockwise, "flipped-90" mirrored
// left to right and then turned counter-clockwise, at every pixel size a frame may have and with
// padded rows; stored bottom-up (y_invert), the same frame shows the same.
TEST(WaylandFrames, EachTransformShowsTheFrameAsTheOutputShowsIt) {
  struct Case {
    std::uint32_t transform;
    int width;          // of what is seen
    const char* shown;  // rows top-down
  };
  const Case cases[] = {
      {WL_OUTPUT_TRANSFORM_NORMAL, 3, "abcdef"},
      {WL_OUTPUT_TRANSFORM_90, 2, "daebfc"},
      {WL_OUTPUT_TRANSFORM_180, 3, "fedcba"},
      {WL_OUTPUT_TRANSFORM_270, 2, "cfbead"},
      {WL_OUTPUT_TRANSFORM_FLIPPED, 3, "cbafed"},
      {WL_OUTPUT_TRANSFORM_FLIPPED_90, 2, "adbecf"},
      {WL_OUTPUT_TRANSFORM_FLIPPED_180, 3, "defabc"},
      {WL_OUTPUT_TRANSFORM_FLIPPED_270, 2, "fcebda"},
  };
  const std::string frame = "abcdef";
  for (const Case& c : cases)
    for (int bytes : {1, 2, 3, 4, 8})
      for (bool inverted : {false, true}) {
        SCOPED_TRACE("transform " + std::to_string(c.transform) + ", " + std::to_string(bytes) +
                     " bytes a pixel" + (inverted ? ", bottom-up" : ""));
        const int stride = 3 * bytes + 5;
        // Each byte of a pixel differs, so that a pixel cut apart or shifted by a byte shows.
        std::vector<std::uint8_t> buffer(static_cast<std::size_t>(2 * stride), 0xEE);
        for (int y = 0; y < 2; ++y)
          for (int x = 0; x < 3; ++x)
            for (int k = 0; k < bytes; ++k)
              buffer[static_cast<std::size_t>((inverted ? 1 - y : y) * stride + x * bytes + k)] =
                  static_cast<std::uint8_t>(frame[static_cast<std::size_t>(3 * y + x)] + 16 * k);
        const vcl::platform::wayland::FrameLayout layout{3,     2,           stride,
                                                         bytes, c.transform, inverted};
        const vcl::platform::wayland::TSeenSize seen =
            vcl::platform::wayland::SeenSize(c.transform, 3, 2);
        ASSERT_EQ(seen, (vcl::platform::wayland::TSeenSize{c.width, 6 / c.width}));

        const int targetStride = seen.Width * bytes + 3;
        std::vector<std::uint8_t> target(static_cast<std::size_t>(seen.Height * targetStride));
        vcl::platform::wayland::CopySeen(buffer.data(), layout,
                                         vcl::Rect(0, 0, seen.Width, seen.Height), target.data(),
                                         targetStride);
        std::string shown;
        for (int y = 0; y < seen.Height; ++y)
          for (int x = 0; x < seen.Width; ++x) {
            const std::uint8_t* pixel =
                &target[static_cast<std::size_t>(y * targetStride + x * bytes)];
            for (int k = 1; k < bytes; ++k) ASSERT_EQ(pixel[k], pixel[0] + 16 * k);
            shown += static_cast<char>(pixel[0]);
          }
        EXPECT_EQ(shown, c.shown);

        // One pixel of the picture as seen, alone: its last row's last pixel.
        std::uint8_t corner[8] = {};
        vcl::platform::wayland::CopySeen(
            buffer.data(), layout,
            vcl::Rect(seen.Width - 1, seen.Height - 1, seen.Width, seen.Height), corner, 8);
        EXPECT_EQ(static_cast<char>(corner[0]), c.shown[5]);
      }
}

TEST(WaylandOutputs, ThePrimaryIsTheFirstAnnouncedThatIsReady) {
  using vcl::platform::wayland::Output;
  EXPECT_EQ(vcl::platform::wayland::PrimaryOutput({}), nullptr);
  // Announced 7, then 3: the order of announcement counts, not the registry's numbers or names.
  std::vector<Output> outputs = {{7, "DP-2", 1280, 1024, false}, {3, "DP-1", 1920, 1080, true}};
  EXPECT_EQ(vcl::platform::wayland::PrimaryOutput(outputs)->Name, "DP-1");
  outputs[0].Ready = true;
  EXPECT_EQ(vcl::platform::wayland::PrimaryOutput(outputs)->Name, "DP-2");
}

// The overlay goes over the output the picture was grabbed from where the device named it and
// the picture fits it; else where the picture fits: the primary, else (GNOME, whose primary need
// not be announced first) the first output of the picture's size, turned or not.
TEST(WaylandOverlayOutput, TheGrabbedOutputElseThePrimaryWhereThePictureFitsElseTheFirstOfItsSize) {
  using vcl::platform::wayland::Output;
  const std::vector<Output> outputs = {{4, "Meta-0", 1280, 720, true},
                                       {5, "Meta-1", 1024, 768, true},
                                       {6, "Meta-2", 1024, 768, true},
                                       {7, "Meta-3", 1920, 1080, false},
                                       {8, "Meta-4", 1280, 720, true}};
  struct Case {
    int width, height;
    const char* grabbed;
    const char* output;
  };
  for (const Case& c :
       {Case{1280, 720, "", "Meta-0"}, Case{720, 1280, "", "Meta-0"}, Case{1024, 768, "", "Meta-1"},
        Case{768, 1024, "", "Meta-1"}, Case{1920, 1080, "", "Meta-0"}, Case{640, 480, "", "Meta-0"},
        // Of two of one size, the one named, though another comes first.
        Case{1024, 768, "Meta-2", "Meta-2"}, Case{768, 1024, "Meta-2", "Meta-2"},
        Case{1280, 720, "Meta-4", "Meta-4"}, Case{1024, 768, "Meta-1", "Meta-1"},
        // A name the picture does not fit, one not ready, one unknown.
        Case{1024, 768, "Meta-0", "Meta-1"}, Case{1920, 1080, "Meta-3", "Meta-0"},
        Case{1024, 768, "DP-9", "Meta-1"}})
    EXPECT_EQ(vcl::platform::wayland::OverlayOutput(outputs, c.width, c.height, c.grabbed)->Name,
              c.output)
        << c.width << "x" << c.height << " grabbed from " << c.grabbed;
  EXPECT_EQ(vcl::platform::wayland::OverlayOutput({}, 1280, 720), nullptr);
  EXPECT_EQ(vcl::platform::wayland::OverlayOutput({}, 1280, 720, "Meta-0"), nullptr);
}

// What compositors say of an output in each of their layouts, as measured (mutter 43, KWin 5.27,
// sway 1.7), and the device pixels a surface's logical pixel covers there.
TEST(WaylandOutputs, ASurfacesScaleIsTheModeAgainstTheLogicalSizeInEitherLayout) {
  struct Case {
    const char* what;
    int mode, logical, outputScale;
    double scale;
  } cases[] = {
      {"scale 1", 1920, 1920, 1, 1.0},
      {"logical layout at 2 (sway, KWin)", 3840, 1920, 2, 2.0},
      {"fractional 1.5: wl_output rounds up", 3840, 2560, 2, 1.5},
      {"fractional 1.25", 2400, 1920, 2, 1.25},
      {"mutter's physical layout at 2: logical size in device pixels", 3840, 3840, 2, 2.0},
      {"physical layout at 3", 5760, 5760, 3, 3.0},
      {"no xdg-output size yet", 1920, 0, 2, 0.0},
      {"no mode yet", 0, 1920, 1, 0.0},
  };
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(vcl::platform::wayland::SurfaceScale(c.mode, c.logical, c.outputScale),
                     c.scale)
        << c.what;
}

// The overlay's buffers carry the grab's own pixels: each format read from the compositor has a
// name to give back, the same one; a palette has none.
TEST(WaylandOverlayFormats, EachReadableFormatIsNamedAsItWasRead) {
  for (std::uint32_t shm :
       {WL_SHM_FORMAT_XRGB8888, WL_SHM_FORMAT_XBGR8888, WL_SHM_FORMAT_RGBX8888,
        WL_SHM_FORMAT_BGRX8888, WL_SHM_FORMAT_XRGB2101010, WL_SHM_FORMAT_XBGR2101010,
        WL_SHM_FORMAT_RGB888, WL_SHM_FORMAT_BGR888, WL_SHM_FORMAT_RGB565, WL_SHM_FORMAT_BGR565,
        WL_SHM_FORMAT_XRGB1555, WL_SHM_FORMAT_XBGR1555}) {
    SCOPED_TRACE(vcl::platform::wayland::ShmFormatName(shm));
    EXPECT_EQ(vcl::platform::wayland::ShmOfFormat(*FormatOfShm(shm)), shm);
  }
  // ARGB reads as XRGB (no transparency on an output): shown back as XRGB.
  EXPECT_EQ(vcl::platform::wayland::ShmOfFormat(*FormatOfShm(WL_SHM_FORMAT_ARGB8888)),
            WL_SHM_FORMAT_XRGB8888);
  EXPECT_FALSE(vcl::platform::wayland::ShmOfFormat(vcl::PixelFormat::Indexed(8, {0, 0xFFFFFF})));
}

// A pointer's logical position marks the device pixel under it, whichever part of a logical
// pixel it lies in, and the far edge (one past the last pixel) is the last pixel.
TEST(WaylandOverlayPointer, ALogicalPositionMarksTheDevicePixelUnderIt) {
  struct Case {
    double logical;
    int logicalSize, deviceSize, device;
  };
  const Case cases[] = {
      {0, 1280, 1280, 0},         {10.5, 1280, 1280, 10},   {1279.99, 1280, 1280, 1279},
      {1280, 1280, 1280, 1279},   {-0.25, 1280, 1280, 0},   {500.75, 640, 1280, 1001},
      {500.25, 640, 1280, 1000},  {640, 640, 1280, 1279},   {200.34, 1280, 1920, 300},
      {200.67, 1280, 1920, 301},  {200.99, 1280, 1920, 301}, {1280, 1280, 1920, 1919},
  };
  for (const Case& c : cases)
    EXPECT_EQ(vcl::platform::wayland::DevicePixel(c.logical, c.logicalSize, c.deviceSize), c.device)
        << c.logical << " of " << c.logicalSize << " on " << c.deviceSize;
}

// A keymap as the compositor serializes it: a keyboard's usual codes, the form with a type and
// groups, and a virtual keyboard's (wtype's) that numbers only the keys it types, from 1 on,
// where Escape's usual code means another key, with its keysyms named or numbered.
constexpr const char* kUsualKeymap = R"km(xkb_keymap {
xkb_keycodes "(unnamed)" {
	minimum = 8;
	maximum = 255;
	<ESC>                = 9;
	<RTRN>               = 36;
	<LFSH>               = 50;
	<SPCE>               = 65;
	<UP>                 = 111;
	<LEFT>               = 113;
	<RGHT>               = 114;
	<DOWN>               = 116;
	<AC01>               = 38;
	alias <ALT>          = <LALT>;
};
xkb_types "(unnamed)" {
	virtual_modifiers NumLock;
	type "ONE_LEVEL" { modifiers= none; level_name[Level1]= "Any"; };
};
xkb_symbols "(unnamed)" {
	name[Group1]="English (US)";
	key <ESC>                {	[          Escape ] };
	key <RTRN>               {	[          Return ] };
	key <LFSH>               {	[         Shift_L ] };
	key <SPCE>               {	[           space ] };
	key <UP>                 {	[              Up ] };
	key <LEFT>               {	[            Left ] };
	key <RGHT>               {	[           Right ] };
	key <DOWN>               {	[            Down ] };
	key <AC01>               {	type= "ALPHABETIC", symbols[Group1]= [ a, A ] };
};
};
)km";
constexpr const char* kTypedKeymap = R"km(xkb_keymap {
xkb_keycodes "(unnamed)" {
	minimum = 8;
	maximum = 255;
	<K1>                 = 9;
	<K2>                 = 10;
	<K3>                 = 11;
};
xkb_symbols "(unnamed)" {
	key <K1>                 {	type= "ONE_LEVEL", symbols[Group1]= [ Right ] };
	key <K2>                 {	[ KP_Enter ] };
	key <K3>                 {	[ Escape, NoSymbol ] };
};
};
)km";
// The same as a newer libxkbcommon writes it: keysyms as their numbers.
constexpr const char* kNumberedKeymap = R"km(xkb_keymap {
xkb_keycodes "(unnamed)" {
	<K1> = 9;
	<K2> = 10;
	indicator 1 = "Caps Lock";
};
xkb_symbols "(unnamed)" {
	key <K1> {	[ 0xff53 ] };
	key <K2> {	[ 65307 ] };
};
};
)km";

TEST(WaylandOverlayKeys, TheKeymapSaysWhichCodeIsWhichKey) {
  using vcl::platform::wayland::TOverlayKey;
  struct Case {
    const char* keymap;  // null: none sent
    std::uint32_t code;
    TOverlayKey key;
  };
  const Case cases[] = {
      // evdev's numbering without a keymap, and with one that names none of the keys
      {nullptr, 1, TOverlayKey::Escape},
      {nullptr, 105, TOverlayKey::Left},
      {nullptr, 28, TOverlayKey::Mark},
      {nullptr, 57, TOverlayKey::Mark},
      {nullptr, 54, TOverlayKey::Shift},
      {nullptr, 30, TOverlayKey::None},
      {"xkb_keymap { xkb_keycodes { <AC01> = 38; }; xkb_symbols { key <AC01> { [ a ] }; }; };", 1,
       TOverlayKey::Escape},
      // a keyboard's usual keymap: the same codes
      {kUsualKeymap, 1, TOverlayKey::Escape},
      {kUsualKeymap, 28, TOverlayKey::Mark},
      {kUsualKeymap, 42, TOverlayKey::Shift},
      {kUsualKeymap, 57, TOverlayKey::Mark},
      {kUsualKeymap, 103, TOverlayKey::Up},
      {kUsualKeymap, 105, TOverlayKey::Left},
      {kUsualKeymap, 106, TOverlayKey::Right},
      {kUsualKeymap, 108, TOverlayKey::Down},
      {kUsualKeymap, 30, TOverlayKey::None},
      // a virtual keyboard's: code 1 is Right there, not Escape; evdev's Escape is no key
      {kTypedKeymap, 1, TOverlayKey::Right},
      {kTypedKeymap, 2, TOverlayKey::Mark},
      {kTypedKeymap, 3, TOverlayKey::Escape},
      {kTypedKeymap, 106, TOverlayKey::None},
      {kNumberedKeymap, 1, TOverlayKey::Right},
      {kNumberedKeymap, 2, TOverlayKey::Escape},
  };
  for (const Case& c : cases) {
    vcl::platform::wayland::TKeyCodes keys;
    if (c.keymap) keys.Read(c.keymap);
    EXPECT_EQ(keys.KeyOf(c.code), c.key)
        << "code " << c.code << " with " << (c.keymap ? c.keymap : "no keymap");
  }
}

TEST(Backends, TheEnvironmentChoosesAndQuorvanePlatformOverrides) {
  using vcl::platform::ChooseBackend;
  using vcl::platform::TBackend;
  struct Case {
    const char *platform, *waylandDisplay, *sessionType;
    TBackend expected;
    bool warns;
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, TBackend::X11, false},
      {nullptr, "wayland-0", nullptr, TBackend::Wayland, false},
      {nullptr, "", "x11", TBackend::X11, false},
      {nullptr, nullptr, "wayland", TBackend::Wayland, false},
      {"x11", "wayland-0", "wayland", TBackend::X11, false},
      {"wayland", nullptr, "x11", TBackend::Wayland, false},
      {"", "wayland-1", nullptr, TBackend::Wayland, false},
      {"mir", nullptr, nullptr, TBackend::X11, true},
      {"Wayland", "wayland-0", nullptr, TBackend::Wayland, true},
  };
  for (const Case& c : cases) {
    std::string warning;
    SCOPED_TRACE(std::string(c.platform ? c.platform : "-") + " " +
                 (c.waylandDisplay ? c.waylandDisplay : "-") + " " +
                 (c.sessionType ? c.sessionType : "-"));
    EXPECT_EQ(ChooseBackend({c.platform, c.waylandDisplay, c.sessionType}, &warning), c.expected);
    EXPECT_EQ(!warning.empty(), c.warns) << warning;
  }
  EXPECT_STREQ(vcl::platform::QtPlatformName(TBackend::Wayland), "wayland");
  EXPECT_STREQ(vcl::platform::QtPlatformName(TBackend::X11), "xcb");
}

}  // namespace

namespace {

// A picture of whole outputs: a scale-1 output enlarged by repeating its pixels beside a scale-2
// one copied as it is, at their places, and black where neither is.
TEST(ComposeDesktop, RepeatsWholeRatiosCopiesTheSameAndLeavesTheRestBlack) {
  using vcl::PixelBuffer;
  using vcl::PixelFormat;
  using vcl::Rect;
  const PixelFormat format = PixelFormat::Rgb32();
  auto low = PixelBuffer::Allocate(2, 1, format);  // logical 2 x 1 at (0, 0), scale 1
  low->SetPixel(0, 0, 0x102030);
  low->SetPixel(1, 0, 0x405060);
  auto high = PixelBuffer::Allocate(2, 2, format);  // logical 1 x 1 at (2, 0), scale 2
  for (int i = 0; i < 4; ++i) high->SetPixel(i % 2, i / 2, 0x010101u * (i + 1));
  const auto picture = vcl::platform::wayland::ComposeDesktop(
      {{low, Rect(0, 0, 2, 1)}, {high, Rect(2, 0, 3, 1)}}, Rect(0, 0, 3, 2), 2);
  ASSERT_EQ(picture->Width(), 6);
  ASSERT_EQ(picture->Height(), 4);
  const std::uint32_t expected[4][6] = {
      {0x102030, 0x102030, 0x405060, 0x405060, 0x010101, 0x020202},
      {0x102030, 0x102030, 0x405060, 0x405060, 0x030303, 0x040404},
      {0, 0, 0, 0, 0, 0},
      {0, 0, 0, 0, 0, 0}};
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 6; ++x) EXPECT_EQ(picture->Pixel(x, y), expected[y][x]) << x << "," << y;
}

// At a ratio that is not whole (1 to 1.5) the pixels between two source pixels are mixed of
// both, and those at the edges stay what they were.
TEST(ComposeDesktop, SmoothsAFractionalRatio) {
  using vcl::PixelBuffer;
  using vcl::Rect;
  auto source = PixelBuffer::Allocate(2, 1, vcl::PixelFormat::Rgb32());
  source->SetPixel(0, 0, 0x000000);
  source->SetPixel(1, 0, 0xF0F0F0);
  const auto picture =
      vcl::platform::wayland::ComposeDesktop({{source, Rect(0, 0, 2, 1)}}, Rect(0, 0, 2, 1), 1.5);
  ASSERT_EQ(picture->Width(), 3);
  EXPECT_EQ(picture->Pixel(0, 0), 0x000000u);
  EXPECT_EQ(picture->Pixel(1, 0), 0x787878u);
  EXPECT_EQ(picture->Pixel(2, 0), 0xF0F0F0u);
}

}  // namespace

namespace {

// The focused node of sway's tree: a tiled or a floating window gives its whole rectangle, a
// focused workspace gives none, and what is not JSON is refused.
TEST(FocusedRectInTree, TheFocusedWindowsRectangle) {
  using vcl::platform::wayland::FocusedRectInTree;
  const std::string tiled =
      R"({"type":"root","focused":false,"rect":{"x":0,"y":0,"width":1920,"height":1080},
          "nodes":[{"type":"output","name":"HEADLESS-1","focused":false,"nodes":[
            {"type":"workspace","focused":false,"nodes":[
              {"type":"con","focused":false,"name":"a \"quoted\" title","nodes":[]},
              {"type":"con","focused":true,"rect":{"x":960,"y":0,"width":960,"height":1080},
               "window_rect":{"x":2,"y":25,"width":956,"height":1053},"nodes":[]}],
             "floating_nodes":[]}]}]})";
  EXPECT_EQ(FocusedRectInTree(tiled), vcl::Rect(960, 0, 1920, 1080));
  const std::string floating =
      R"({"type":"root","focused":false,"nodes":[{"type":"workspace","focused":false,
          "nodes":[],"floating_nodes":[{"type":"floating_con","focused":true,
          "rect":{"x":-20,"y":40,"width":300,"height":200}}]}]})";
  EXPECT_EQ(FocusedRectInTree(floating), vcl::Rect(-20, 40, 280, 240));
  const std::string empty =
      R"({"type":"root","focused":false,"nodes":[{"type":"workspace","focused":true,
          "rect":{"x":0,"y":0,"width":640,"height":480},"nodes":[]}]})";
  EXPECT_EQ(FocusedRectInTree(empty), std::nullopt);
  for (const char* broken : {"", "{", R"({"focused":tru})", R"({"nodes":[}]})", "[1,2] x"})
    EXPECT_THROW(FocusedRectInTree(broken), vcl::Exception) << broken;
}

}  // namespace

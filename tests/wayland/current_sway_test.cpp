// The command line on a current wlroots compositor (sway 1.12), which offers the standard
// protocols beside wlroots' own: the newer image-copy-capture is taken, one session and frame a
// grab, with grim's picture at scale 2 too, and QUORVANE_WAYLAND_PROTOCOLS=wlr takes the older
// screencopy, with the same bytes; the clipboard is pasted by a reader on each data-control
// protocol. (The screencopy, command-line and clipboard suites run on this sway as well, under
// the prefix CurrentSway.)
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "tests/support/SwayDisplay.h"
#include "tests/support/bmp_readers.h"
#include "vcl/core/Graphics.h"
#include "vcl/core/SysUtils.h"
#include "vcl/platform/wayland/WaylandScreen.h"

namespace quorvane::test {
namespace {

class CurrentSwayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    sway_ = CurrentSway(&why);
    if (sway_.empty()) GTEST_SKIP() << "no current sway to test on: " << why;
  }
  SwayOptions Options(int width, int height, double scale = 1) const {
    return {.Width = width, .Height = height, .Scale = scale, .Sway = sway_};
  }
  std::string sway_;
};

// The requests a run sent, as libwayland logs them (WAYLAND_DEBUG=1).
struct Logged {
  CommandResult Result;
  std::size_t Count(const std::string& what) const {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = Result.Errors.find(what, at)) != std::string::npos; ++at) ++n;
    return n;
  }
  // Whether a global of `interface` was bound: a line "wl_registry@N.bind(name, "interface", ...".
  bool Bound(const std::string& interface) const {
    std::size_t start = 0;
    for (std::size_t end; (end = Result.Errors.find('\n', start)) != std::string::npos;
         start = end + 1) {
      const std::string line = Result.Errors.substr(start, end - start);
      if (line.find(".bind(") != std::string::npos &&
          line.find("\"" + interface + "\"") != std::string::npos)
        return true;
    }
    return false;
  }
};

Logged Quorvane(const std::vector<std::string>& args, bool older = false) {
  std::vector<std::string> argv = {"env", "WAYLAND_DEBUG=1"};
  if (older) argv.push_back("QUORVANE_WAYLAND_PROTOCOLS=wlr");
  argv.push_back(QUORVANE_BINARY);
  argv.insert(argv.end(), args.begin(), args.end());
  return {RunCommand(argv)};
}

void ExpectShows(const std::string& file, const Ppm& reference, int left = 0, int top = 0) {
  const RgbImage image = ReadBmp(BmpReader::Pillow, file);
  ASSERT_TRUE(image.Error.empty()) << image.Error;
  if (left == 0 && top == 0) {
    EXPECT_EQ(image.Width, reference.Width);
    EXPECT_EQ(image.Height, reference.Height);
  }
  EXPECT_EQ(DifferingPixels(image, reference, left, top), 0);
}

TEST_F(CurrentSwayTest, TheStandardProtocolIsTakenAndTheOlderOneGivesTheSameBytes) {
  SwayDisplay sway(Options(1280, 720));
  const Ppm reference = sway.Grim();
  const std::string newer = sway.File("newer.bmp"), older = sway.File("older.bmp");

  const Logged a = Quorvane({"--full", newer});
  ASSERT_EQ(a.Result.ExitCode, 0) << a.Result.Errors.substr(a.Result.Errors.size() - 2000);
  EXPECT_TRUE(a.Bound("ext_image_copy_capture_manager_v1"));
  EXPECT_EQ(a.Count(".capture_output("), 0u) << "screencopy used as well";
  EXPECT_EQ(a.Count(".create_session("), 1u);  // one frame per grab
  EXPECT_EQ(a.Count(".capture()"), 1u);
  ExpectShows(newer, reference);

  const Logged b = Quorvane({"--full", older}, true);
  ASSERT_EQ(b.Result.ExitCode, 0) << b.Result.Errors.substr(b.Result.Errors.size() - 2000);
  EXPECT_EQ(b.Count(".create_session("), 0u);
  EXPECT_EQ(b.Count(".capture_output("), 1u);
  EXPECT_EQ(ReadBinaryFile(newer), ReadBinaryFile(older));

  const std::string box = sway.File("box.bmp");
  const Logged c = Quorvane({"--geometry", "300x200+1000+600", box});
  ASSERT_EQ(c.Result.ExitCode, 0);
  const RgbImage image = ReadBmp(BmpReader::Pillow, box);
  ASSERT_TRUE(image.Error.empty()) << image.Error;
  EXPECT_EQ(image.Width, 280);  // clipped at the output's right and bottom edges
  EXPECT_EQ(image.Height, 120);
  EXPECT_EQ(DifferingPixels(image, reference, 1000, 600), 0);
}

TEST_F(CurrentSwayTest, AtScaleTwoTheGrabIsTheOutputsDevicePixels) {
  SwayDisplay sway(Options(1600, 1000, 2));
  const std::string file = sway.File("scaled.bmp");
  const Logged r = Quorvane({"--full", file});
  ASSERT_EQ(r.Result.ExitCode, 0) << r.Result.Errors.substr(r.Result.Errors.size() - 2000);
  ASSERT_EQ(r.Count(".create_session("), 1u);
  ExpectShows(file, sway.Grim());
}

// A window of the toplevel list, copied alone, is what the output shows of it: a terminal floating
// at a place of its own, full of text, against grim's picture of the output.
TEST_F(CurrentSwayTest, AListedWindowIsCopiedAsTheOutputShowsIt) {
  SwayDisplay sway(Options(800, 600));
  // Floating at its place from the moment it maps: a rule, not a command that races the mapping.
  sway.Msg({"for_window", "[app_id=quorvane-test-window]",
            "\"floating enable, resize set 400 300, move position 150 90\""});
  ChildProcess terminal({"env", "LC_ALL=C.UTF-8", "foot", "--app-id=quorvane-test-window", "sh",
                         "-c", "ls -l /usr/bin | head -n 60; exec sleep 600"},
                        ChildProcess::Options{sway.File("foot.log")});
  auto device = vcl::platform::wayland::MakeWaylandScreenDevice();
  vcl::platform::wayland::TToplevel window;
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& t : vcl::platform::wayland::WaylandToplevels(*device))
      if (t.AppId == "quorvane-test-window") return window = t, true;
    return false;
  })) << ReadTextFile(sway.File("foot.log"));
  EXPECT_FALSE(window.Identifier.empty());
  // The text is drawn and the window has its final size and place: two copies of it, and two
  // pictures of the output around them, agree.
  std::shared_ptr<vcl::PixelBuffer> pixels;
  Ppm output;
  const auto same = [](const vcl::PixelBuffer& a, const vcl::PixelBuffer& b) {
    if (a.Width() != b.Width() || a.Height() != b.Height()) return false;
    for (int y = 0; y < a.Height(); ++y)
      if (std::memcmp(a.Row(y), b.Row(y), static_cast<std::size_t>(a.Width()) * 4) != 0)
        return false;
    return true;
  };
  std::string last;
  ASSERT_TRUE(WaitFor(
      [&] {
        output = sway.Grim();
        auto first = vcl::platform::wayland::ReadWaylandToplevel(*device, window.Identifier);
        pixels = vcl::platform::wayland::ReadWaylandToplevel(*device, window.Identifier);
        const bool sized = pixels->Width() == 400 && pixels->Height() == 300;
        const bool steady = same(*first, *pixels), drawn = output.Pixel(150, 90) != 0;
        const bool still = sway.Grim().Rgb == output.Rgb;
        last = "size " + std::to_string(pixels->Width()) + "x" + std::to_string(pixels->Height()) +
               (steady ? "" : ", copies differ") + (drawn ? "" : ", not drawn") +
               (still ? "" : ", output changing");
        return sized && steady && drawn && still;
      },
      std::chrono::seconds(30)))
      << last << "\n"
      << sway.Msg({"-t", "get_tree"}).substr(0, 3000);
  int differing = 0, colours = 0;
  std::uint32_t first = output.Pixel(150, 90);
  for (int y = 0; y < 300; ++y)
    for (int x = 0; x < 400; ++x) {
      const std::uint32_t seen = output.Pixel(150 + x, 90 + y);
      differing += pixels->Format().RgbFromPixel(pixels->Pixel(x, y)) != seen;
      colours += seen != first;
    }
  EXPECT_EQ(differing, 0);
  EXPECT_GT(colours, 1000) << "the window shows too little to tell a shift";
  EXPECT_THROW(vcl::platform::wayland::ReadWaylandToplevel(*device, "no-such-window"),
               vcl::Exception);
}

// Whichever data-control protocol the server speaks, a paster on either reads the same bytes: the
// compositor hands the one selection to both.
TEST_F(CurrentSwayTest, TheClipboardIsPastedOnBothDataControlProtocols) {
  SwayDisplay sway(Options(640, 480));
  for (const bool older : {false, true}) {
    SCOPED_TRACE(older ? "wlr data-control" : "ext data-control");
    const std::string file = sway.File("grab.png");
    std::vector<std::string> command = {"env"};
    if (older) command.push_back("QUORVANE_WAYLAND_PROTOCOLS=wlr");
    for (const char* a : {QUORVANE_BINARY, "--geometry", "64x48+5+6", "--clipboard"})
      command.push_back(a);
    command.push_back(file);
    const CommandResult served = RunCommand(command);
    ASSERT_EQ(served.ExitCode, 0) << served.Errors;
    const CommandResult types = RunCommand({QUORVANE_TEST_EXT_PASTE, "--list-types"});
    EXPECT_EQ(types.Output, "image/png\nimage/bmp\n") << types.Errors;
    const std::vector<std::uint8_t> png = ReadBinaryFile(file);
    const std::string written(png.begin(), png.end());
    const CommandResult ext = RunCommand({QUORVANE_TEST_EXT_PASTE, "image/png"});
    ASSERT_EQ(ext.ExitCode, 0) << ext.Errors;
    EXPECT_TRUE(ext.Output == written);
    const CommandResult wlr = RunCommand({"wl-paste", "--no-newline", "-t", "image/png"});
    ASSERT_EQ(wlr.ExitCode, 0) << wlr.Errors;
    EXPECT_TRUE(wlr.Output == written);
  }
  // Another client's selection ends the last server.
  ASSERT_TRUE(RunShell("echo text | wl-copy >/dev/null 2>&1").Ok());
  EXPECT_TRUE(WaitFor([] {
    return RunCommand({QUORVANE_TEST_EXT_PASTE, "--list-types"}).Output.find("text/plain") !=
           std::string::npos;
  }));
}

}  // namespace
}  // namespace quorvane::test

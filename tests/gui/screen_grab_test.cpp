// The X screen device on a private display, checked against the server's own copy of the screen.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "src/capture/ScreenGrab.h"
#include "tests/support/TcpRelay.h"
#include "tests/support/XvfbDisplay.h"
#include "vcl/core/SysUtils.h"
#include "vcl/platform/x11/XScreen.h"

namespace quorvane::test {
namespace {

using vcl::Rect;

// The three ways the device reads, and the one each takes on a local server with MIT-SHM.
struct ReadWay {
  const char* Name;
  vcl::platform::x11::XScreenOptions Options;
  vcl::platform::x11::XRead Expected;
};
const ReadWay kKeptSegment{"kept segment", {}, vcl::platform::x11::XRead::KeptSegment};
const ReadWay kFreshSegment{"fresh segment", {.OneShot = true}, vcl::platform::x11::XRead::FreshSegment};
const ReadWay kGetImage{"GetImage", {.UseShm = false}, vcl::platform::x11::XRead::GetImage};
const ReadWay kWays[] = {kKeptSegment, kFreshSegment, kGetImage};

// `used`, when given, is where the device notes the way each read went.
std::unique_ptr<vcl::ScreenDevice> Device(const ReadWay& way, vcl::platform::x11::XRead* used = nullptr) {
  vcl::platform::x11::XScreenOptions options = way.Options;
  options.Used = used;
  return vcl::platform::x11::MakeXScreenDevice(options);
}

std::shared_ptr<vcl::PixelBuffer> ReadAll(vcl::ScreenDevice& device) {
  return device.Read(Rect(0, 0, device.Width(), device.Height()));
}

// What the grab needs of an image control, and nothing else.
struct ImageStandIn {
  vcl::TPicture picture;
  int width = 0, height = 0;
  vcl::TPicture* Picture() { return &picture; }
  void SetWidth(int w) { width = w; }
  void SetHeight(int h) { height = h; }
};

// The program's own screen grab through the component layer, with the device read one way, is
// the reference's area at (left, top) of the given size.
::testing::AssertionResult GrabEquals(const XwdImage& reference, int left, int top, int width,
                                      int height, const ReadWay& way) {
  auto previous = vcl::SetScreenDevice(Device(way));
  ImageStandIn target;
  GrabScreen(target);
  vcl::SetScreenDevice(std::move(previous));
  const vcl::TBitmap* bitmap = target.picture.Bitmap();
  if (!bitmap || !bitmap->Pixels())
    return ::testing::AssertionFailure() << "the grab left no bitmap";
  if (target.width != width || target.height != height || bitmap->Width() != width ||
      bitmap->Height() != height)
    return ::testing::AssertionFailure()
           << "the grab is " << bitmap->Width() << "x" << bitmap->Height() << ", the target "
           << target.width << "x" << target.height << ", not " << width << "x" << height;
  if (auto format = SameFormat(bitmap->Format(), reference); !format) return format;
  return SamePixels(*bitmap->Pixels(), reference, left, top);
}

// The bytes of the pixels proper (not the row padding) are the same in both.
::testing::AssertionResult SameBytes(const vcl::PixelBuffer& a, const vcl::PixelBuffer& b) {
  if (a.Width() != b.Width() || a.Height() != b.Height() || a.Format() != b.Format())
    return ::testing::AssertionFailure() << "sizes or formats differ";
  const std::size_t rowBytes =
      (static_cast<std::size_t>(a.Width()) * a.Format().BitsPerPixel + 7) / 8;
  for (int y = 0; y < a.Height(); ++y)
    if (std::memcmp(a.Row(y), b.Row(y), rowBytes) != 0)
      return ::testing::AssertionFailure() << "row " << y << " differs";
  return ::testing::AssertionSuccess();
}

// System V segments made by `pid`, with their permission bits, from the kernel's table.
struct Segment {
  int Id;
  unsigned Mode;
  unsigned long Attached;
};
std::vector<Segment> SegmentsCreatedBy(pid_t pid) {
  std::ifstream table("/proc/sysvipc/shm");
  std::string line;
  std::getline(table, line);  // column names
  std::vector<Segment> found;
  while (std::getline(table, line)) {
    std::istringstream in(line);
    long key;
    int id;
    std::string perms;
    unsigned long size, attached;
    pid_t creator, last;
    in >> key >> id >> perms >> size >> creator >> last >> attached;
    if (in && creator == pid)
      found.push_back({id, static_cast<unsigned>(std::stoul(perms, nullptr, 8)) & 0777u, attached});
  }
  return found;
}

// Sets or unsets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (had_)
      setenv(name_.c_str(), old_.c_str(), 1);
    else
      unsetenv(name_.c_str());
  }

 private:
  std::string name_, old_;
  bool had_ = false;
};

struct DepthCase {
  const char* Name;
  int Depth;
  int VisualClass;            // -1: the server's default for the depth
  bool WindowManager = true;  // openbox refuses DirectColor
};

void PrintTo(const DepthCase& c, std::ostream* out) {
  *out << c.Name;
}

class ScreenAtDepth : public ::testing::TestWithParam<DepthCase> {};

// An odd width makes rows end in padding at every depth below 32 bits.
TEST_P(ScreenAtDepth, ReadEqualsTheServersCopyInBothWays) {
  XvfbDisplay display({.Width = 637,
                       .Height = 479,
                       .Depth = GetParam().Depth,
                       .VisualClass = GetParam().VisualClass,
                       .WindowManager = GetParam().WindowManager});
  const XwdImage reference = display.Reference();
  ASSERT_EQ(reference.Depth, GetParam().Depth);
  // The reference must show the picture, or comparing two blank screens would prove nothing.
  for (int y = 0; y < reference.Height; y += 3)
    for (int x = 0; x < reference.Width; x += 3)
      ASSERT_EQ(reference.Pixel(x, y),
                display.Picture()[static_cast<std::size_t>(y) * reference.Width + x])
          << "test picture not on screen at " << x << "," << y;

  std::shared_ptr<vcl::PixelBuffer> grabs[std::size(kWays)];
  for (std::size_t i = 0; i < std::size(kWays); ++i) {
    const ReadWay& way = kWays[i];
    SCOPED_TRACE(way.Name);
    vcl::platform::x11::XRead used = vcl::platform::x11::XRead::NotYet;
    auto device = Device(way, &used);
    ASSERT_TRUE(device->Available());
    EXPECT_EQ(device->Width(), 637);
    EXPECT_EQ(device->Height(), 479);
    EXPECT_TRUE(SameFormat(device->Format(), reference));

    auto whole = ReadAll(*device);
    EXPECT_EQ(whole->Width(), 637);
    EXPECT_EQ(whole->Height(), 479);
    EXPECT_TRUE(SameFormat(whole->Format(), reference));
    EXPECT_GE(whole->Stride(), whole->Format().StrideFor(637));
    EXPECT_TRUE(SamePixels(*whole, reference));
    EXPECT_EQ(used, way.Expected);
    grabs[i] = whole;

    // Odd offsets and sizes catch a part read from the wrong place or with the wrong stride.
    auto part = device->Read(Rect(13, 7, 13 + 101, 7 + 37));
    EXPECT_EQ(part->Width(), 101);
    EXPECT_EQ(part->Height(), 37);
    EXPECT_TRUE(SamePixels(*part, reference, 13, 7));
    // A second read reuses what the first one set up.
    EXPECT_TRUE(SamePixels(*ReadAll(*device), reference));
    EXPECT_TRUE(GrabEquals(reference, 0, 0, 637, 479, way));
  }
  // Byte for byte what the socket brought, padding apart.
  EXPECT_TRUE(SameBytes(*grabs[0], *grabs[2]));
  EXPECT_TRUE(SameBytes(*grabs[1], *grabs[2]));
  if (reference.IsPalette() && !display.PicturePixels().empty()) {
    const auto& palette = grabs[0]->Format().Palette;
    for (std::size_t i = 0; i < display.PicturePixels().size(); ++i)
      ASSERT_EQ(palette.at(display.PicturePixels()[i]), display.PictureColors()[i])
          << "cell " << display.PicturePixels()[i];
  }
}

INSTANTIATE_TEST_SUITE_P(
    Depths, ScreenAtDepth,
    ::testing::Values(DepthCase{"TrueColor24", 24, -1}, DepthCase{"TrueColor16", 16, -1},
                      DepthCase{"TrueColor15", 15, -1}, DepthCase{"TrueColor30", 30, -1},
                      DepthCase{"DirectColor24", 24, 5, false}, DepthCase{"PseudoColor8", 8, -1},
                      DepthCase{"StaticColor8", 8, 2}, DepthCase{"GrayScale8", 8, 1}),
    [](const auto& info) { return std::string(info.param.Name); });

class ScreenOnDisplay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { display_ = new XvfbDisplay({.Width = 1024, .Height = 768}); }
  static void TearDownTestSuite() {
    delete display_;
    display_ = nullptr;
  }
  static XvfbDisplay* display_;
};
XvfbDisplay* ScreenOnDisplay::display_ = nullptr;

TEST_F(ScreenOnDisplay, OnlyThePrimaryMonitorIsReadFromItsTopLeftCorner) {
  auto device = Device(kKeptSegment);
  EXPECT_EQ(device->Width(), 1024);  // the one monitor of the whole screen
  display_->SetMonitor("left", 0, 0, 400, 768);
  display_->SetMonitor("right", 400, 100, 500, 300, true);
  const XwdImage reference = display_->Reference();
  for (const ReadWay& way : kWays) {
    SCOPED_TRACE(way.Name);
    auto reader = Device(way);
    EXPECT_EQ(reader->Width(), 500);
    EXPECT_EQ(reader->Height(), 300);
    EXPECT_TRUE(SamePixels(*ReadAll(*reader), reference, 400, 100));
    EXPECT_TRUE(SamePixels(*reader->Read(Rect(3, 5, 20, 9)), reference, 403, 105));
    EXPECT_TRUE(GrabEquals(reference, 400, 100, 500, 300, way));
  }
  // The device that was open before follows the new primary at once, and again when it moves.
  EXPECT_EQ(device->Width(), 500);
  display_->SetMonitor("lower", 130, 450, 321, 211, true);
  EXPECT_EQ(device->Width(), 321);
  EXPECT_EQ(device->Height(), 211);
  EXPECT_TRUE(SamePixels(*ReadAll(*device), reference, 130, 450));
  display_->DeleteMonitor("left");
  display_->DeleteMonitor("right");
  display_->DeleteMonitor("lower");
}

TEST_F(ScreenOnDisplay, AReadOutsideTheScreenIsAnExceptionAndTheDeviceGoesOn) {
  for (const ReadWay& way : kWays) {
    SCOPED_TRACE(way.Name);
    auto device = Device(way);
    EXPECT_THROW(device->Read(Rect(0, 0, device->Width() + 1, device->Height())), vcl::Exception);
    EXPECT_THROW(device->Read(Rect(-5, 0, 10, 10)), vcl::Exception);
    EXPECT_TRUE(SamePixels(*device->Read(Rect(1, 2, 50, 60)), display_->Reference(), 1, 2));
  }
}

// How many mappings of the one-shot read's memfd a process has.
std::size_t GrabMappings(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  std::size_t found = 0;
  while (std::getline(maps, line))
    if (line.find("/memfd:quorvane-grab") != std::string::npos) ++found;
  return found;
}

TEST_F(ScreenOnDisplay, SharedMemoryIsPrivateAndGoneWithTheDevice) {
  struct Case {
    const char* Name;
    ReadWay Way;
    const char* Environment;
    vcl::platform::x11::XRead Went;
    std::size_t Segments;  // System V ones, while two grabs are held
  };
  const Case cases[] = {
      {"shared memory", kKeptSegment, nullptr, vcl::platform::x11::XRead::KeptSegment, 2},
      {"turned off by the caller", kGetImage, nullptr, vcl::platform::x11::XRead::GetImage, 0},
      {"turned off by QUORVANE_XSHM=0", kKeptSegment, "0", vcl::platform::x11::XRead::GetImage, 0},
      {"QUORVANE_XSHM=1 changes nothing", kKeptSegment, "1", vcl::platform::x11::XRead::KeptSegment, 2},
      {"one-shot: a memfd each", kFreshSegment, nullptr, vcl::platform::x11::XRead::FreshSegment, 0},
      {"one-shot turned off by QUORVANE_XSHM=0", kFreshSegment, "0", vcl::platform::x11::XRead::GetImage, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ScopedEnv env("QUORVANE_XSHM", c.Environment);
    {
      vcl::platform::x11::XRead used = vcl::platform::x11::XRead::NotYet;
      auto device = Device(c.Way, &used);
      auto first = ReadAll(*device);
      auto second = ReadAll(*device);
      EXPECT_EQ(used, c.Went);
      const auto segments = SegmentsCreatedBy(getpid());
      ASSERT_EQ(segments.size(), c.Segments);
      for (const Segment& s : segments) EXPECT_EQ(s.Mode, 0600u);
      // A one-shot segment is the server's only for its read: each grab's pages are its own.
      EXPECT_EQ(GrabMappings(display_->ServerPid()), 0u);
      EXPECT_EQ(GrabMappings(getpid()), c.Went == vcl::platform::x11::XRead::FreshSegment ? 2u : 0u);
      EXPECT_TRUE(SamePixels(*first, display_->Reference()));
      // A grab let go of gives its segment to the next read, which makes none.
      first.reset();
      second = ReadAll(*device);
      EXPECT_EQ(SegmentsCreatedBy(getpid()).size(), c.Segments);
      EXPECT_TRUE(SamePixels(*second, display_->Reference()));
    }
    EXPECT_EQ(GrabMappings(getpid()), 0u) << "the pixels' pages outlived them";
    // The server lets go of a detached segment when it handles the request; poll, do not guess.
    EXPECT_TRUE(
        WaitFor([] { return SegmentsCreatedBy(getpid()).empty(); }, std::chrono::seconds(5)));
  }
}

// Where a segment cannot be shared the reads go through the socket, and the connection survives
// having tried: a server without the extension, and one reached over TCP, to which no file
// descriptor can travel (a System V segment of this machine still can, the server being local).
TEST(ScreenWithoutSharing, EveryWayFallsBackToTheSocketAndReadsTheSame) {
  struct Case {
    const char* Name;
    bool ServerShm;
    bool OverTcp;
    vcl::platform::x11::XRead Kept, Fresh;
  };
  const Case cases[] = {
      {"no MIT-SHM", false, false, vcl::platform::x11::XRead::GetImage, vcl::platform::x11::XRead::GetImage},
      {"over TCP", true, true, vcl::platform::x11::XRead::KeptSegment, vcl::platform::x11::XRead::GetImage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    XvfbDisplay display(
        {.Width = 333, .Height = 251, .WindowManager = false, .SharedMemory = c.ServerShm});
    const XwdImage reference = display.Reference();
    std::optional<TcpRelay> relay;
    if (c.OverTcp) relay.emplace(display.Number());
    ScopedEnv name("DISPLAY", relay ? relay->Name().c_str() : display.Name().c_str());
    for (const auto& [way, expected] :
         {std::pair{kKeptSegment, c.Kept}, std::pair{kFreshSegment, c.Fresh},
          std::pair{kGetImage, vcl::platform::x11::XRead::GetImage}}) {
      SCOPED_TRACE(way.Name);
      vcl::platform::x11::XRead used = vcl::platform::x11::XRead::NotYet;
      auto device = Device(way, &used);
      ASSERT_TRUE(device->Available());
      EXPECT_TRUE(SamePixels(*ReadAll(*device), reference));
      EXPECT_EQ(used, expected);
      EXPECT_TRUE(SamePixels(*device->Read(Rect(5, 3, 5 + 71, 3 + 29)), reference, 5, 3));
      EXPECT_TRUE(GrabEquals(reference, 0, 0, 333, 251, way));
    }
  }
}

// A kept segment is the grab's pixels, and a grab may outlive the device that read it (a picture
// kept while the display changes): it stays whole, and its segment goes with it.
TEST_F(ScreenOnDisplay, AGrabOutlivesItsDeviceAndTakesItsSegmentAlong) {
  std::shared_ptr<vcl::PixelBuffer> grab;
  {
    auto device = Device(kKeptSegment);
    grab = ReadAll(*device);
    auto unheld = ReadAll(*device);
  }
  // The server lets go of the other one as it handles the detach, after the device is gone.
  EXPECT_TRUE(
      WaitFor([] { return SegmentsCreatedBy(getpid()).size() == 1; }, std::chrono::seconds(5)));
  EXPECT_TRUE(SamePixels(*grab, display_->Reference()));
  grab.reset();
  EXPECT_TRUE(WaitFor([] { return SegmentsCreatedBy(getpid()).empty(); }, std::chrono::seconds(5)));
}

TEST_F(ScreenOnDisplay, NoSegmentOutlivesAKilledProcess) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    auto device = Device(kKeptSegment);
    ReadAll(*device);
    const char ok = SegmentsCreatedBy(getpid()).size() == 1 ? 'y' : 'n';
    if (write(ready[1], &ok, 1) != 1) _exit(1);
    raise(SIGKILL);  // no destructor, no exit handler: only what the kernel and the server do
  }
  close(ready[1]);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  close(ready[0]);
  EXPECT_EQ(ok, 'y') << "the child read without a shared segment";
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(
      WaitFor([child] { return SegmentsCreatedBy(child).empty(); }, std::chrono::seconds(5)))
      << "a segment of the killed process stayed behind";
}

TEST(ScreenWithoutDisplay, IsUnavailableAndReadsNothing) {
  for (const char* name : {static_cast<const char*>(nullptr), "/nonexistent/quorvane/socket:0"}) {
    SCOPED_TRACE(name ? name : "no DISPLAY");
    ScopedEnv env("DISPLAY", name);
    auto device = Device(kKeptSegment);
    EXPECT_FALSE(device->Available());
    EXPECT_EQ(device->Width(), 0);
    EXPECT_EQ(device->Height(), 0);
    EXPECT_EQ(device->Format(), vcl::PixelFormat::Rgb32());  // bitmaps can still be made
    EXPECT_THROW(device->Read(Rect(0, 0, 1, 1)), vcl::Exception);
  }
}

// One grab asks the size once: a change between its width and its height is the next grab's, and
// a read that the changed screen no longer holds says what happened instead of Xlib's BadMatch.
TEST(ScreenSize, AChangeDuringAGrabIsOneSizeOrSaysSo) {
  XvfbDisplay display({.Width = 800, .Height = 600, .WindowManager = false});
  // Narrower: nothing of the read is left. Only shorter: the read's upper rows still are, and a
  // read in parts gets some of them before the refusal.
  const struct { int Width, Height; } changes[] = {{640, 480}, {800, 300}};
  for (const ReadWay& way : kWays) {
    for (const auto& change : changes) {
      const std::string size = std::to_string(change.Width) + "x" + std::to_string(change.Height);
      SCOPED_TRACE(std::string(way.Name) + " to " + size);
      auto device = Device(way);
      EXPECT_EQ(device->Width(), 800);
      display.Resize(change.Width, change.Height);
      EXPECT_EQ(device->Height(), 600);
      try {
        device->Read(Rect(0, 0, 800, 600));
        ADD_FAILURE() << "a read of 800x600 on a " << size << " screen succeeded";
      } catch (const vcl::Exception& e) {
        EXPECT_EQ(e.Message(),
                  "The screen changed its size during the grab (it is now " + size + ")");
      }
      // The next grab is of the new size, in either order of the questions.
      EXPECT_EQ(device->Height(), change.Height);
      EXPECT_EQ(device->Width(), change.Width);
      EXPECT_TRUE(SamePixels(*ReadAll(*device), display.Reference()));
      display.Resize(800, 600);
    }
  }
}

// A read for a caller that works on the rows as they come: the picture is handed over once, its
// rows all there by the end; a read that the screen's change refuses says so to the rows too, so
// that nobody waits for them for ever.
TEST(ScreenSize, AReadAsItArrivesHandsOverItsRowsOrItsFailure) {
  XvfbDisplay display({.Width = 800, .Height = 600, .WindowManager = false});
  for (const ReadWay& way : kWays) {
    SCOPED_TRACE(way.Name);
    auto device = Device(way);
    int handedOver = 0;
    std::shared_ptr<vcl::PixelBuffer> seen;
    vcl::TArrivingRows rows;
    auto pixels = device->ReadArriving(Rect(0, 0, device->Width(), device->Height()), rows,
                                       [&](const std::shared_ptr<vcl::PixelBuffer>& p) {
                                         ++handedOver;
                                         seen = p;
                                       });
    EXPECT_EQ(handedOver, 1);
    EXPECT_EQ(seen, pixels);
    EXPECT_TRUE(rows.WaitFor(600));
    EXPECT_TRUE(SamePixels(*pixels, display.Reference()));

    EXPECT_EQ(device->Width(), 800);
    display.Resize(800, 300);
    EXPECT_EQ(device->Height(), 600);
    vcl::TArrivingRows refused;
    EXPECT_THROW(device->ReadArriving(Rect(0, 0, 800, 600), refused,
                                      [](const std::shared_ptr<vcl::PixelBuffer>&) {}),
                 vcl::Exception);
    EXPECT_FALSE(refused.WaitFor(600));
    display.Resize(800, 600);
  }
}

TEST(ScreenSize, AChangeBetweenTwoReadsIsFollowed) {
  XvfbDisplay display({.Width = 800, .Height = 600});
  for (const ReadWay& way : kWays) {
    SCOPED_TRACE(way.Name);
    auto device = Device(way);
    display.Resize(640, 480);
    EXPECT_EQ(device->Width(), 640);
    EXPECT_EQ(device->Height(), 480);
    auto small = ReadAll(*device);
    EXPECT_EQ(small->Width(), 640);
    const XwdImage smallReference = display.Reference();
    EXPECT_TRUE(SamePixels(*small, smallReference));
    // Larger than the first read: the shared segment has to grow.
    display.Resize(800, 600);
    EXPECT_EQ(device->Width(), 800);
    EXPECT_EQ(device->Height(), 600);
    auto large = ReadAll(*device);
    EXPECT_EQ(large->Height(), 600);
    EXPECT_TRUE(SamePixels(*large, display.Reference()));
    display.Resize(700, 500);
    EXPECT_TRUE(GrabEquals(display.Reference(), 0, 0, 700, 500, way));
    // A grab still held is not the memory of a later read.
    display.PaintTestPicture(9);
    EXPECT_TRUE(SamePixels(*ReadAll(*device), display.Reference()));
    EXPECT_TRUE(SamePixels(*small, smallReference));
    display.Resize(800, 600);
  }
}

TEST(ScreenDisplayChange, TheDeviceFollowsDisplayAndOutlivesItsServer) {
  ScopedEnv none("DISPLAY", nullptr);
  auto device = Device(kKeptSegment);
  EXPECT_FALSE(device->Available());
  XvfbDisplay first({.Width = 320, .Height = 200, .WindowManager = false});
  EXPECT_TRUE(device->Available());
  EXPECT_EQ(device->Width(), 320);
  {
    XvfbDisplay second(
        {.Width = 300, .Height = 220, .Depth = 16, .WindowManager = false, .Seed = 7});
    EXPECT_EQ(device->Width(), 300);
    EXPECT_EQ(device->Format().Depth, 16);
    EXPECT_TRUE(SamePixels(*ReadAll(*device), second.Reference()));
  }
  // DISPLAY names the first one again; the second one's server is gone.
  EXPECT_EQ(device->Width(), 320);
  EXPECT_TRUE(SamePixels(*ReadAll(*device), first.Reference()));

  // A server that dies under an open device: the read fails as an exception (Xlib would end the
  // process), and the device has no screen until there is one again. The number stays taken, so
  // that no other test's server starts on it meanwhile.
  first.HoldNumber();
  ASSERT_EQ(kill(first.ServerPid(), SIGKILL), 0);
  ASSERT_TRUE(WaitFor([&] { return ProcessEnded(first.ServerPid()); }));
  EXPECT_THROW(device->Read(Rect(0, 0, 10, 10)), vcl::Exception);
  EXPECT_FALSE(device->Available());
  // A neighbour's server that starts now, as under `ctest -j`, takes another number.
  XvfbDisplay neighbour({.Width = 64, .Height = 64, .WindowManager = false, .Picture = false});
  EXPECT_NE(neighbour.Number(), first.Number());
  setenv("DISPLAY", first.Name().c_str(), 1);
  EXPECT_FALSE(device->Available());
}

}  // namespace
}  // namespace quorvane::test

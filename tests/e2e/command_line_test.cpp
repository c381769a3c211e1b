// The `quorvane` command line, run as a user runs it, on a private display with the test picture.
// Every file it writes is checked against the X server's own copy of the screen.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/SelectionWindow.h"
#include "tests/support/XvfbDisplay.h"
#include "tests/support/bmp_readers.h"
#include "vcl/core/RegionMarking.h"

namespace quorvane::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr int kWidth = 1024, kHeight = 768;

// The file is a 32-bit BMP of the box (left, top, right, bottom) of the screen: headers field by
// field, then every pixel against the server's copy, bottom row first, fourth byte 0.
::testing::AssertionResult IsBoxOf(const XwdImage& reference, const std::string& path, int left,
                                   int top, int right, int bottom) {
  const std::vector<std::uint8_t> file = ReadBinaryFile(path);
  BmpHeaders h;
  std::string error;
  if (!ParseBmpHeaders(file, h, error))
    return ::testing::AssertionFailure() << path << ": " << error;
  const int width = right - left, height = bottom - top;
  const std::uint32_t stride = static_cast<std::uint32_t>(width) * 4,
                      size = stride * static_cast<std::uint32_t>(height);
  if (h.Type != 0x4D42 || h.FileSize != file.size() || h.FileSize != 54 + size || h.Reserved1 ||
      h.Reserved2 || h.OffBits != 54 || h.InfoSize != 40 || h.Width != width ||
      h.Height != height || h.Planes != 1 || h.BitCount != 32 || h.Compression != 0 ||
      h.SizeImage != size || h.XPelsPerMeter || h.YPelsPerMeter || h.ClrUsed || h.ClrImportant)
    return ::testing::AssertionFailure()
           << "headers: type " << h.Type << ", size " << h.FileSize << " of " << file.size()
           << ", offset " << h.OffBits << ", " << h.Width << "x" << h.Height << "x" << h.BitCount
           << ", compression " << h.Compression << ", image " << h.SizeImage << "; expected "
           << width << "x" << height << "x32";
  int differing = 0;
  std::string first;
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* row = file.data() + 54 + static_cast<std::size_t>(height - 1 - y) * stride;
    for (int x = 0; x < width; ++x) {
      const std::uint8_t* p = row + 4 * x;
      const std::uint32_t got =
          p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
      const std::uint32_t want = reference.Pixel(left + x, top + y) & 0xFFFFFF;
      if (got != want && differing++ == 0) {
        first = '(';  // not "(" + the number: GCC 12 sees a false overlap there (-Wrestrict)
        first += std::to_string(x) + ", " + std::to_string(y) + "): " + std::to_string(got) +
                 " instead of " + std::to_string(want);
      }
    }
  }
  if (differing)
    return ::testing::AssertionFailure() << differing << " pixels differ, the first at " << first;
  return ::testing::AssertionSuccess();
}

class CommandLineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    display_ = new XvfbDisplay({.Width = kWidth, .Height = kHeight});
    reference_ = new XwdImage(display_->Reference());
  }
  static void TearDownTestSuite() {
    delete reference_;
    delete display_;
  }
  void SetUp() override { setenv("DISPLAY", display_->Name().c_str(), 1); }

  static ::testing::AssertionResult IsGrabOf(const std::string& path, int left, int top, int right,
                                             int bottom) {
    return IsBoxOf(*reference_, path, left, top, right, bottom);
  }

  static XvfbDisplay* display_;
  static XwdImage* reference_;
  TempDir dir_;
};
XvfbDisplay* CommandLineTest::display_ = nullptr;
XwdImage* CommandLineTest::reference_ = nullptr;

struct GrabCase {
  const char* name;
  std::vector<std::string> args;  // FILE follows
  int left, top, right, bottom;   // the box of the screen expected in the file
};

TEST_F(CommandLineTest, WritesTheScreenOrTheBoxOfIt) {
  const GrabCase cases[] = {
      {"full", {"--full"}, 0, 0, kWidth, kHeight},
      {"geometry inside", {"--geometry", "101x50+7+9"}, 7, 9, 108, 59},
      {"geometry over the right and bottom edges",
       {"--geometry", "100x90+1000+700"},
       1000,
       700,
       kWidth,
       kHeight},
      {"geometry larger than the screen", {"--geometry", "5000x5000+0+0"}, 0, 0, kWidth, kHeight},
      {"one pixel in the corner", {"-g", "1x1+1023+767"}, 1023, 767, kWidth, kHeight},
      {"short options with a delay", {"-d", "0.3", "-f"}, 0, 0, kWidth, kHeight},
  };
  for (const GrabCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir_.File("grab.bmp");
    std::vector<std::string> args = c.args;
    args.push_back(file);
    const CommandResult r = RunCommand(Command(args));
    ASSERT_EQ(r.ExitCode, 0) << r.Errors;
    EXPECT_EQ(r.Errors, "");
    EXPECT_TRUE(IsGrabOf(file, c.left, c.top, c.right, c.bottom));
    EXPECT_EQ(FilesIn(dir_.Path()), std::vector<std::string>{"grab.bmp"});
    fs::remove(file);
  }
}

// One grab asks the server each of its screen questions once: the primary's area (the root
// window's geometry and the monitors) and the pixel format, counted in the command itself.
TEST_F(CommandLineTest, AGrabAsksTheScreenEachQuestionOnce) {
  for (const char* mode : {"--full", "--geometry=64x32+5+5"}) {
    SCOPED_TRACE(mode);
    const std::string counts = dir_.File("counts");
    std::vector<std::string> args = {"env", "QUORVANE_XCOUNT=" + counts};
    for (std::string& e : Preloading(QUORVANE_TEST_XCOUNT)) args.push_back(std::move(e));
    for (std::string& a : Command({mode, dir_.File("grab.bmp")})) args.push_back(std::move(a));
    const CommandResult r = RunCommand(args);
    ASSERT_EQ(r.ExitCode, 0) << r.Errors;
    const std::vector<std::uint8_t> bytes = ReadBinaryFile(counts);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
              "XGetGeometry 1\nXRRGetMonitors 1\nXListPixmapFormats 1\n");
    fs::remove(dir_.File("grab.bmp"));
  }
}

TEST_F(CommandLineTest, ReplacesAnExistingFile) {
  const std::string file = dir_.File("old.bmp");
  std::FILE* f = std::fopen(file.c_str(), "w");
  std::fputs("not a bitmap", f);
  std::fclose(f);
  ASSERT_EQ(RunCommand(Command({"--geometry", "3x2+0+0", file})).ExitCode, 0);
  EXPECT_TRUE(IsGrabOf(file, 0, 0, 3, 2));
}

TEST_F(CommandLineTest, DelayWaitsBeforeGrabbing) {
  const auto start = std::chrono::steady_clock::now();
  const CommandResult r =
      RunCommand(Command({"--delay", "0.3", "--geometry", "2x2+0+0", dir_.File("d.bmp")}));
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(r.ExitCode, 0) << r.Errors;
  EXPECT_GE(waited, milliseconds(300));
  EXPECT_TRUE(IsGrabOf(dir_.File("d.bmp"), 0, 0, 2, 2));
}

TEST_F(CommandLineTest, DashWritesTheSameBytesToStandardOutput) {
  const std::string file = dir_.File("full.bmp");
  ASSERT_EQ(RunCommand(Command({"--full", file})).ExitCode, 0);
  const CommandResult r = RunCommand(Command({"--full", "-"}));
  ASSERT_EQ(r.ExitCode, 0) << r.Errors;
  EXPECT_EQ(r.Errors, "");
  const std::vector<std::uint8_t> bytes = ReadBinaryFile(file);
  EXPECT_TRUE(r.Output == std::string(bytes.begin(), bytes.end()))
      << r.Output.size() << " bytes on stdout";
  EXPECT_EQ(FilesIn(dir_.Path()), std::vector<std::string>{"full.bmp"});
}

// The name the command gives a grab of this moment's second, n after it unless 0.
std::string OwnName(std::time_t when, int n, const char* extension) {
  std::tm local{};
  localtime_r(&when, &local);
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "Screenshot_%Y%m%d_%H%M%S", &local);
  return stamp + (n ? "-" + std::to_string(n) : std::string()) + extension;
}

// Whether `path` is `folder`/Screenshot_YYYYMMDD_HHMMSS[-N].`extension`; N (0 for none) in `n`.
bool IsOwnName(const std::string& path, const std::string& folder, const char* extension, int& n) {
  static const std::regex kName(R"(Screenshot_\d{8}_\d{6}(-([1-9]\d*))?)");
  const std::string prefix = folder + "/";
  if (path.rfind(prefix, 0) != 0 || !path.ends_with(extension)) return false;
  const std::string name = path.substr(prefix.size(), path.size() - prefix.size() -
                                                          std::strlen(extension));
  std::smatch match;
  if (!std::regex_match(name, match, kName)) return false;
  n = match[2].matched ? std::stoi(match[2].str()) : 0;
  return true;
}

// Without FILE (and without --clipboard) the command names the file itself, in the folder that
// the user's configuration gives pictures, and says the path on standard output. Each case is a
// fresh HOME.
TEST_F(CommandLineTest, WithoutFileTheGrabGoesToThePicturesFolderUnderANameOfItsOwn) {
  const struct {
    const char* name;
    const char* dirs;  // ~/.config/user-dirs.dirs; null for none
    bool pictures;     // ~/Pictures exists
    const char* folder;  // where the file goes, below HOME
  } cases[] = {
      {"no configuration, no ~/Pictures: the working folder", nullptr, false, "work"},
      {"~/Pictures", nullptr, true, "Pictures"},
      {"user-dirs.dirs as xdg-user-dirs writes it",
       "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_PICTURES_DIR=\"$HOME/Bilder\"\n", true, "Bilder"},
      {"user-dirs.dirs naming a folder that is not there", "XDG_PICTURES_DIR=\"$HOME/Gone\"\n",
       true, "Pictures"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir home;
    fs::create_directories(home.File("work"));
    fs::create_directories(home.File("Bilder"));
    fs::create_directories(home.File(".config"));
    if (c.pictures) fs::create_directories(home.File("Pictures"));
    if (c.dirs) std::ofstream(home.File(".config/user-dirs.dirs")) << c.dirs;
    const std::string folder = home.File(c.folder);
    for (const char* extension : {".bmp", ".png"}) {
      SCOPED_TRACE(extension);
      std::string command = "cd " + home.File("work") + " && exec env -u XDG_CONFIG_HOME HOME=" +
                            home.Path() + " " + QUORVANE_BINARY + " --full";
      if (std::string(extension) == ".bmp") command += " --format bmp";
      const CommandResult r = RunShell(command);
      ASSERT_EQ(r.ExitCode, 0) << r.Errors;
      EXPECT_EQ(r.Errors, "");
      ASSERT_TRUE(r.Output.ends_with("\n")) << r.Output;
      const std::string path = r.Output.substr(0, r.Output.size() - 1);
      int n = -1;
      EXPECT_TRUE(IsOwnName(path, folder, extension, n)) << path;
      EXPECT_EQ(n, 0);
      if (std::string(extension) == ".bmp") {
        EXPECT_TRUE(IsGrabOf(path, 0, 0, kWidth, kHeight));
      } else {
        const RgbImage png = ReadPng(BmpReader::Pillow, path);
        ASSERT_EQ(png.Error, "");
        ASSERT_EQ(png.Width, kWidth);
        int differing = 0;
        for (int y = 0; y < kHeight; ++y)
          for (int x = 0; x < kWidth; ++x)
            differing += png.At(x, y) != (reference_->Pixel(x, y) & 0xFFFFFF);
        EXPECT_EQ(differing, 0);
      }
      EXPECT_EQ(FilesIn(folder), std::vector<std::string>{fs::path(path).filename().string()});
      fs::remove(path);
    }
  }
}

// Names that are taken are skipped (-1, -2 after the second), never replaced: here every name of
// the next two minutes is taken, and two commands start at once. Each claims its name as it puts
// the file in place, so that two in one second get two names.
TEST_F(CommandLineTest, AnOwnNameNeverReplacesAFileNorClashesWithAnotherCommand) {
  const TempDir home;
  const std::string pictures = home.File("Pictures");
  fs::create_directories(pictures);
  const std::time_t now = std::time(nullptr);
  std::vector<std::string> taken;
  for (std::time_t t = now - 2; t < now + 120; ++t) {
    taken.push_back(OwnName(t, 0, ".bmp"));
    std::ofstream(pictures + "/" + taken.back()) << "taken\n";
  }
  const std::string q = "env -u XDG_CONFIG_HOME HOME=" + home.Path() + " " + QUORVANE_BINARY +
                        " --full --format bmp";
  const CommandResult r = RunShell(q + " >" + home.File("one") + " & " + q + " >" +
                                   home.File("two") + " & wait");
  ASSERT_EQ(r.ExitCode, 0) << r.Errors;
  EXPECT_EQ(r.Errors, "");
  std::vector<std::string> paths;
  std::vector<int> suffixes;
  for (const char* out : {"one", "two"}) {
    const std::string line = ReadTextFile(home.File(out));
    ASSERT_TRUE(line.ends_with("\n")) << line;
    paths.push_back(line.substr(0, line.size() - 1));
    int n = -1;
    EXPECT_TRUE(IsOwnName(paths.back(), pictures, ".bmp", n)) << paths.back();
    suffixes.push_back(n);
    EXPECT_TRUE(IsGrabOf(paths.back(), 0, 0, kWidth, kHeight));
  }
  ASSERT_NE(paths[0], paths[1]);
  // In one second: -1 and -2; in two: -1 each.
  const auto stem = [](const std::string& path) { return path.substr(0, path.rfind('-')); };
  std::sort(suffixes.begin(), suffixes.end());
  if (stem(paths[0]) == stem(paths[1]))
    EXPECT_EQ(suffixes, (std::vector<int>{1, 2}));
  else
    EXPECT_EQ(suffixes, (std::vector<int>{1, 1}));
  for (const std::string& name : taken) EXPECT_EQ(ReadTextFile(pictures + "/" + name), "taken\n");
  EXPECT_EQ(FilesIn(pictures).size(), taken.size() + 2);
}

struct ErrorCase {
  const char* name;
  std::vector<std::string> argv;  // "%d" is replaced by the test's folder
  std::string line;               // stderr, without the newline; "%d" as above
};

std::string Expand(std::string text, const std::string& dir) {
  for (auto at = text.find("%d"); at != std::string::npos; at = text.find("%d"))
    text.replace(at, 2, dir);
  return text;
}

// Each error: one line on stderr, the error box's text after the program's name, status 2, and
// nothing left in the folder.
TEST_F(CommandLineTest, ErrorsAreOneLineAStatusAndNoFile) {
  const std::string q = QUORVANE_BINARY;
  const ErrorCase cases[] = {
      {"malformed geometry",
       {q, "--geometry", "10x", "%d/f.bmp"},
       "quorvane: Invalid geometry \"10x\": expected WxH+X+Y, such as 640x480+0+0."},
      {"negative offset",
       {q, "-g", "10x10-5+0", "%d/f.bmp"},
       "quorvane: Invalid geometry \"10x10-5+0\": expected WxH+X+Y, such as 640x480+0+0."},
      {"empty geometry",
       {q, "--geometry", "0x10+0+0", "%d/f.bmp"},
       "quorvane: Invalid geometry \"0x10+0+0\": expected WxH+X+Y, such as 640x480+0+0."},
      {"geometry beside the screen",
       {q, "--geometry", "10x10+1024+0", "%d/f.bmp"},
       "quorvane: The geometry 10x10+1024+0 has no pixel on the primary screen (1024x768)."},
      {"folder missing",
       {q, "--full", "%d/missing/f.bmp"},
       "quorvane: Cannot create file %d/missing/f.bmp."},
      {"relative path in a missing folder",
       {"sh", "-c", "cd %d && exec " + q + " --full missing/f.bmp"},
       "quorvane: Cannot create file %d/missing/f.bmp."},
      {"DISPLAY unset",
       {"env", "-u", "DISPLAY", q, "--full", "%d/f.bmp"},
       "quorvane: cannot open display: DISPLAY is not set."},
      {"no server there",
       {"env", "DISPLAY=:99999", q, "--full", "%d/f.bmp"},
       "quorvane: cannot open display \":99999\""},
      {"bad delay",
       {q, "--delay", "-1", "--full", "%d/f.bmp"},
       "quorvane: Invalid delay \"-1\": expected seconds, such as 2 or 0.5."},
      {"delay beyond a day",
       {q, "-d", "86401", "--full", "%d/f.bmp"},
       "quorvane: Invalid delay \"86401\": the longest is 86,400 seconds, a day."},
      {"a folder for FILE",
       {q, "-f", "%d"},
       "quorvane: %d is a folder: name the file to write in it."},
      {"the root folder for FILE",
       {q, "--full", "/"},
       "quorvane: / is a folder: name the file to write in it."},
      {"another image format's name",
       {q, "--full", "%d/shot.gif"},
       "quorvane: Cannot write GIF: \"%d/shot.gif\" names that format; the formats are BMP, PNG "
       "and JPEG, chosen by the name's extension or by --format bmp, png or jpeg."},
      {"a quality for a PNG",
       {q, "--quality", "80", "--full", "%d/f.png"},
       "quorvane: --quality is for JPEG files, and this grab is written as PNG: name the file "
       ".jpg or add --format jpeg."},
      {"a quality for a BMP",
       {q, "-q90", "--full", "%d/f.bmp"},
       "quorvane: --quality is for JPEG files, and this grab is written as BMP: name the file "
       ".jpg or add --format jpeg."},
      {"a quality for a PNG of the command's own name",
       {"sh", "-c", "cd %d && exec " + q + " -q 50 --full"},
       "quorvane: --quality is for JPEG files, and this grab is written as PNG: name the file "
       ".jpg or add --format jpeg."},
      {"a quality for the clipboard only",
       {q, "--quality=50", "--full", "--clipboard"},
       "quorvane: --quality is for JPEG files, and the clipboard holds PNG and BMP."},
      {"a quality out of range",
       {q, "--quality", "101", "--full", "%d/f.jpg"},
       "quorvane: Invalid quality \"101\": expected a whole number from 1 to 100."},
      {"a quality that is no number",
       {q, "--quality", "high", "--full", "%d/f.jpg"},
       "quorvane: Invalid quality \"high\": expected a whole number from 1 to 100."},
      {"a value after an unknown letter",
       {q, "-x=5", "--full", "%d/f.bmp"},
       "quorvane: Unexpected value after '-x'. Try quorvane --help."},
      {"no mode",
       {q, "%d/f.bmp"},
       "quorvane: Choose one of --full, --geometry, --select, --window and --all. Try quorvane "
       "--help."},
      {"two modes",
       {q, "--full", "--select", "%d/f.bmp"},
       "quorvane: Choose one of --full, --geometry, --select, --window and --all. Try quorvane "
       "--help."},
      {"an empty FILE",
       {q, "--full", ""},
       "quorvane: Missing FILE: the file to write, or - for standard output."},
      // script(1) gives the command a terminal; its errors go past it, to the test.
      {"standard output a terminal",
       {"sh", "-c", "script -qec '" + q + " --format png --full - 2>&3' /dev/null 3>&2 >/dev/null"},
       "quorvane: Standard output is a terminal: redirect it to a file or a pipe to write the "
       "picture there."},
      {"unknown option",
       {q, "--full", "--png", "%d/f.bmp"},
       "quorvane: Unknown option 'png'. Try quorvane --help."},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv;
    for (const std::string& a : c.argv) argv.push_back(Expand(a, dir_.Path()));
    const CommandResult r = RunCommand(argv);
    EXPECT_EQ(r.ExitCode, 2);
    EXPECT_EQ(r.Errors, Expand(c.line, dir_.Path()) + "\n");
    EXPECT_EQ(r.Output, "");
    EXPECT_TRUE(FilesIn(dir_.Path()).empty());
  }
}

// `quorvane --select` on its overlay, which lies over the whole screen: a click marks the pixel
// under it, and both corners' pixels are inside the box.
TEST_F(CommandLineTest, SelectWritesTheMarkedRegionInEitherOrder) {
  struct Case {
    const char* name;
    int x1, y1, x2, y2;  // the two clicks, in screen coordinates
  };
  const Case cases[] = {
      {"top-left first", 100, 120, 301, 250},
      {"bottom-right first", 640, 500, 433, 377},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir_.File("region.bmp");
    auto program = display_->Start(Command({"--select", file}), "select.log");
    std::optional<SelectionWindow> window;
    ASSERT_TRUE(
        WaitFor([&] { return (window = FindOverlay(*display_, program->Pid())).has_value(); },
                std::chrono::seconds(20)))
        << ReadTextFile(display_->Dir().File("select.log"));
    EXPECT_EQ(window->x, 0);
    EXPECT_EQ(window->y, 0);
    ASSERT_TRUE(ClickTwice(*display_, c.x1, c.y1, c.x2, c.y2));
    ASSERT_TRUE(program->Wait(std::chrono::seconds(20)));
    EXPECT_EQ(program->ExitCode(), 0) << ReadTextFile(display_->Dir().File("select.log"));
    EXPECT_TRUE(IsGrabOf(file, std::min(c.x1, c.x2), std::min(c.y1, c.y2), std::max(c.x1, c.x2) + 1,
                         std::max(c.y1, c.y2) + 1));
    fs::remove(file);
  }
}

TEST_F(CommandLineTest, EscapeCancelsTheSelectionWithStatusOneAndNoFile) {
  auto program = display_->Start(Command({"--select", dir_.File("region.bmp")}), "cancel.log");
  ASSERT_TRUE(WaitFor([&] { return FindOverlay(*display_, program->Pid()).has_value(); },
                      std::chrono::seconds(20)));
  // After the first corner, so that the band is drawn when the selection is given up. The
  // overlay holds the keyboard: Escape reaches it whatever window had the focus.
  ASSERT_TRUE(
      display_->Run({"xdotool", "mousemove", "200", "200", "click", "1", "mousemove", "250", "260"})
          .Ok());
  const CommandResult escape = display_->Run({"xdotool", "key", "Escape"});
  ASSERT_TRUE(escape.Ok()) << escape.Errors;
  ASSERT_TRUE(program->Wait(std::chrono::seconds(20)));
  EXPECT_EQ(program->ExitCode(), 1);
  EXPECT_TRUE(FilesIn(dir_.Path()).empty());
}

// A file name is bytes, whatever the locale says: the file written has exactly the name given,
// and a name that cannot be used is shown so that it can be read.
TEST_F(CommandLineTest, AFileIsNamedByTheBytesGiven) {
  const std::vector<std::string> names = {
      "caf\xe9.bmp",        // Latin-1
      "\xff\xfe\xc3(.bmp",  // no UTF-8 at all
      "截图 1.bmp",        "two  spaces .bmp", "new\nline.bmp", "-leading-dash.bmp",
  };
  for (const char* locale : {"C", "C.UTF-8"}) {
    SCOPED_TRACE(locale);
    const std::string folder = dir_.File(std::string("dossier-\xe9-") + locale);
    fs::create_directory(folder);
    for (const std::string& name : names) {
      SCOPED_TRACE(name);
      // After "--" a name that starts with a dash is a name, not an option.
      const CommandResult r = RunCommand({"env", std::string("LC_ALL=") + locale, QUORVANE_BINARY,
                                          "-g", "3x2+0+0", "--", folder + "/" + name});
      EXPECT_EQ(r.ExitCode, 0) << r.Errors;
      EXPECT_EQ(r.Errors, "");
      // The file under that name is the grab (what it shows is checked elsewhere).
      const std::vector<std::uint8_t> file = ReadBinaryFile(folder + "/" + name);
      EXPECT_EQ(file.size(), 54u + 3 * 2 * 4);
      EXPECT_EQ(std::string(file.begin(), file.begin() + std::min<std::size_t>(file.size(), 2)),
                "BM");
    }
    std::vector<std::string> written = FilesIn(folder), expected = names;
    std::sort(written.begin(), written.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(written, expected);

    const CommandResult r = RunCommand({"env", std::string("LC_ALL=") + locale, QUORVANE_BINARY,
                                        "--full", dir_.File("missing-\xe9/new\nline.bmp")});
    EXPECT_EQ(r.ExitCode, 2);
    EXPECT_EQ(r.Errors,
              "quorvane: Cannot create file " + dir_.File("missing-\\xE9/new\\nline.bmp") + ".\n");
  }
}

// Two clicks on one column, one row or one pixel mark a box one pixel wide, high or both: the
// corners' pixels are inside it.
TEST_F(CommandLineTest, ClicksOnOneColumnOrRowMarkABoxOnePixelAcross) {
  struct Case {
    const char* name;
    int x1, y1, x2, y2;
  };
  const Case cases[] = {
      {"one column", 300, 200, 300, 257},
      {"one row", 120, 300, 411, 300},
      {"one point", 500, 500, 500, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir_.File("region.bmp");
    const std::string log = std::string("thin-") + c.name + ".log";
    auto program = display_->Start(Command({"--select", file}), log);
    ASSERT_TRUE(WaitFor([&] { return FindOverlay(*display_, program->Pid()).has_value(); },
                        std::chrono::seconds(20)));
    ASSERT_TRUE(ClickTwice(*display_, c.x1, c.y1, c.x2, c.y2));
    ASSERT_TRUE(program->Wait(std::chrono::seconds(20)));
    EXPECT_EQ(program->ExitCode(), 0) << ReadTextFile(display_->Dir().File(log));
    EXPECT_TRUE(IsGrabOf(file, std::min(c.x1, c.x2), std::min(c.y1, c.y2), std::max(c.x1, c.x2) + 1,
                         std::max(c.y1, c.y2) + 1));
    fs::remove(file);
  }
}

// Another client destroying the overlay (a session tool, `xdotool windowclose`) leaves nothing to
// mark the region on: a cancel, not a program waiting for ever without a window.
TEST_F(CommandLineTest, ASelectionWindowDestroyedByAnotherClientIsACancel) {
  auto program = display_->Start(Command({"--select", dir_.File("region.bmp")}), "destroyed.log");
  std::optional<SelectionWindow> window;
  ASSERT_TRUE(WaitFor([&] { return (window = FindOverlay(*display_, program->Pid())).has_value(); },
                      std::chrono::seconds(20)));
  ASSERT_TRUE(display_->Run({"xdotool", "windowclose", window->id}).Ok());
  ASSERT_TRUE(program->Wait(std::chrono::seconds(20))) << "still running without its window";
  EXPECT_EQ(program->ExitCode(), 1) << ReadTextFile(display_->Dir().File("destroyed.log"));
  EXPECT_TRUE(FilesIn(dir_.Path()).empty());
}

// Root may write anywhere, so the folder that must refuse is tried as nobody.
TEST_F(CommandLineTest, AFolderWithoutWriteRightsGetsNoFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the command as another user";
  ASSERT_EQ(chmod(dir_.Path().c_str(), 0755), 0);
  const CommandResult r = RunCommand({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                      QUORVANE_BINARY, "--full", dir_.File("f.bmp")});
  EXPECT_EQ(r.ExitCode, 2);
  EXPECT_EQ(r.Errors, "quorvane: Cannot create file " + dir_.File("f.bmp") + ".\n");
  EXPECT_TRUE(FilesIn(dir_.Path()).empty());
}

// A file's first bytes: enough to tell a short text from the picture that replaced it, and a
// failure that shows a few bytes, not megabytes.
std::string Contents(const std::string& path) {
  const std::vector<std::uint8_t> bytes = ReadBinaryFile(path);
  return std::string(bytes.begin(), bytes.begin() + std::min<std::size_t>(bytes.size(), 64));
}

// A symbolic link that another user planted in a shared sticky folder (/tmp) must not turn a
// grab by root into an overwrite of root's file; the kernel's guard against such links does not
// see the ones the save follows itself. Where the kernel would follow the link, so does the save.
TEST_F(CommandLineTest, ALinkPlantedInASharedFolderDoesNotRedirectTheSave) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant a link as another user";
  ASSERT_EQ(chmod(dir_.Path().c_str(), 0755), 0);
  const std::string victim = dir_.File("roots-file");
  const struct {
    const char* name;
    mode_t folderMode;
    bool linkByNobody;
    bool followed;
  } cases[] = {
      {"another user's link in a sticky world-writable folder", 01777, true, false},
      {"another user's link in a world-writable folder without the sticky bit", 0777, true, true},
      {"root's own link in a sticky world-writable folder", 01777, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string shared = dir_.File("shared");
    ASSERT_TRUE(fs::create_directory(shared));
    ASSERT_EQ(chmod(shared.c_str(), c.folderMode), 0);
    std::ofstream(victim) << "root's own bytes";
    const std::string link = shared + "/shot.bmp";
    std::vector<std::string> ln = {"ln", "-s", victim, link};
    if (c.linkByNobody)
      ln.insert(ln.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    ASSERT_TRUE(RunCommand(ln).Ok());

    const CommandResult r = RunCommand(Command({"-g", "4x4+0+0", link}));
    if (c.followed) {
      EXPECT_EQ(r.ExitCode, 0) << r.Errors;
      EXPECT_TRUE(IsGrabOf(victim, 0, 0, 4, 4));
    } else {
      EXPECT_EQ(r.ExitCode, 2);
      EXPECT_EQ(r.Errors, "quorvane: Cannot create file " + link + ".\n");
      EXPECT_EQ(Contents(victim), "root's own bytes");
    }
    EXPECT_EQ(fs::read_symlink(link), victim);
    EXPECT_EQ(FilesIn(shared), std::vector<std::string>{"shot.bmp"});
    fs::remove_all(shared);
  }
}

// Where the file system has no unnamed files (vfat, NFS: here a preloaded library refuses
// O_TMPFILE) the new file has a temporary name while it is written. Every signal whose default
// action ends the command removes that name first; SIGXFSZ the command ignores (a file-size
// limit is a write error it reports), so that one finds the save going on.
TEST_F(CommandLineTest, EverySignalThatEndsTheCommandRemovesItsTemporaryName) {
  const struct {
    const char* name;
    int signal;
  } cases[] = {
      {"SIGHUP", SIGHUP},   {"SIGINT", SIGINT},   {"SIGTERM", SIGTERM}, {"SIGPIPE", SIGPIPE},
      {"SIGUSR1", SIGUSR1}, {"SIGUSR2", SIGUSR2}, {"SIGALRM", SIGALRM}, {"SIGXFSZ", SIGXFSZ},
  };
  const std::string file = dir_.File("grab.bmp");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(file) << "the old file";
    int hold[2];
    ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
    std::vector<std::string> args = {"env", "QUORVANE_TEST_HOLD_FD=" + std::to_string(hold[0])};
    for (std::string& e : Preloading(QUORVANE_TEST_NOTMPFILE)) args.push_back(std::move(e));
    for (std::string& a : Command({"--full", file})) args.push_back(std::move(a));
    ChildProcess command(args,
                         {.LogFile = display_->Dir().File("signalled.log"), .KeepFds = {hold[0]}});
    close(hold[0]);
    // The save is held in fdatasync, its data written under the temporary name.
    std::string temporary;
    const bool named = WaitFor(
        [&] {
          for (const std::string& name : FilesIn(dir_.Path()))
            if (name.starts_with(".quorvane-") && name.ends_with(".tmp")) temporary = name;
          return !temporary.empty();
        },
        std::chrono::seconds(20));
    // Signalled before it is let go: a signal that the command does not ignore is pending by
    // then and ends it before fdatasync returns.
    if (named) kill(command.Pid(), c.signal);
    close(hold[1]);
    ASSERT_TRUE(named) << "no temporary name appeared: "
                       << ReadTextFile(display_->Dir().File("signalled.log"));
    ASSERT_TRUE(command.Wait(std::chrono::seconds(20)));
    if (c.signal == SIGXFSZ) {
      EXPECT_EQ(command.ExitCode(), 0) << ReadTextFile(display_->Dir().File("signalled.log"));
      EXPECT_TRUE(IsGrabOf(file, 0, 0, kWidth, kHeight));
    } else {
      EXPECT_EQ(command.ExitCode(), 128 + c.signal);
      EXPECT_EQ(Contents(file), "the old file");
    }
    EXPECT_EQ(FilesIn(dir_.Path()), std::vector<std::string>{"grab.bmp"}) << temporary;
  }
}

// `ulimit -f`: the write fails (EFBIG) and says so, naming the file, rather than the command
// ending by SIGXFSZ without a word; the old file stays.
TEST_F(CommandLineTest, AFileSizeLimitIsAWriteErrorThatNamesTheFile) {
  for (const char* name : {"grab.bmp", "grab.png"}) {
    SCOPED_TRACE(name);
    const std::string file = dir_.File(name);
    std::ofstream(file) << "the old file";
    const CommandResult r =
        RunShell("ulimit -f 16 && exec " + std::string(QUORVANE_BINARY) + " --full " + file);
    EXPECT_EQ(r.ExitCode, 2);
    EXPECT_EQ(r.Errors, "quorvane: Stream write error: " + file + ".\n");
    EXPECT_EQ(Contents(file), "the old file");
    EXPECT_EQ(FilesIn(dir_.Path()), std::vector<std::string>{name});
    fs::remove(file);
  }
}

// A reader of standard output that stops early (`| head -c100`) chose to: no line, and the
// command ends as cat does there, by SIGPIPE (141 in the shell), which a script tells from an
// error (2). Both pictures are larger than the pipe holds, so the reader goes before the end.
TEST_F(CommandLineTest, AReaderThatClosesThePipeEarlyEndsTheCommandWithoutALine) {
  for (const char* format : {"bmp", "png"}) {
    SCOPED_TRACE(format);
    const CommandResult r =
        RunCommand({"bash", "-c",
                    std::string(QUORVANE_BINARY) + " --format " + format +
                        " --full - | head -c100 >/dev/null; echo \"${PIPESTATUS[@]}\""});
    EXPECT_EQ(r.Output, "141 0\n");
    EXPECT_EQ(r.Errors, "");
  }
  // Any other failure to write is still said.
  const CommandResult full =
      RunShell("exec " + std::string(QUORVANE_BINARY) + " --full - >/dev/full");
  EXPECT_EQ(full.ExitCode, 2);
  EXPECT_EQ(full.Errors, "quorvane: Stream write error.\n");
}

// The same for --select: the reader goes after the first bytes, and the selection ends by SIGPIPE
// once its overlay is gone.
TEST_F(CommandLineTest, AReaderThatClosesThePipeEarlyEndsTheSelectionBySigpipe) {
  // Standard output and standard error both go into the pipe, read here.
  const std::string pipe = display_->Dir().File("select.pipe");
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  const int reader = open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  auto program = display_->Start(Command({"--select", "-"}), "select.pipe");
  ASSERT_TRUE(WaitFor([&] { return FindOverlay(*display_, program->Pid()).has_value(); },
                      std::chrono::seconds(20)));
  // 300 × 200 × 4 bytes: more than the pipe holds, so that the command is still writing.
  ASSERT_TRUE(ClickTwice(*display_, 100, 100, 400, 300));
  std::string read;
  char buffer[100];
  EXPECT_TRUE(WaitFor(
      [&] {
        const ssize_t n = ::read(reader, buffer, sizeof buffer - read.size());
        if (n > 0) read.append(buffer, static_cast<std::size_t>(n));
        return read.size() == sizeof buffer;
      },
      std::chrono::seconds(20)));
  close(reader);
  ASSERT_TRUE(program->Wait(std::chrono::seconds(20)));
  EXPECT_EQ(program->ExitCode(), 128 + SIGPIPE) << read;
  EXPECT_NE(read.find("BM"), std::string::npos) << read;
}

TEST_F(CommandLineTest, HelpAndVersion) {
  const CommandResult help = RunCommand(Command({"--help"}));
  EXPECT_EQ(help.ExitCode, 0);
  for (const char* option :
       {"--full", "--geometry <WxH+X+Y>", "--select", "--delay <SECONDS>", "--clipboard", "FILE",
        "--quality <1-100>", "Screenshot_YYYYMMDD_HHMMSS.png", "XDG_PICTURES_DIR",
        "Exit status:", "  1  the selection was cancelled", "quorvane(1)"})
    EXPECT_NE(help.Output.find(option), std::string::npos) << option;
  // Every option in one voice, the imperative: "Show ...", never "Shows ..." or "Displays ...".
  std::istringstream lines(help.Output);
  int options = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("  -", 0) != 0) continue;
    ++options;
    const std::size_t text = line.find_first_not_of(' ', line.find("  ", 2));
    ASSERT_NE(text, std::string::npos) << line;
    const std::string verb = line.substr(text, line.find(' ', text) - text);
    EXPECT_NE(verb.back(), 's') << line;
  }
  EXPECT_EQ(options, 14);
  EXPECT_EQ(help.Output.find("--help-all"), std::string::npos)
      << "Qt's window options do not apply";
  const CommandResult version = RunCommand(Command({"--version"}));
  EXPECT_EQ(version.ExitCode, 0);
  EXPECT_EQ(version.Output, "quorvane " QUORVANE_VERSION "\n");
}

// The one-shot grab owes its speed to loading none of the window program's libraries, and no Qt
// at all; the window systems' client libraries are opened only by the backend that grabs.
TEST_F(CommandLineTest, TheCommandLoadsNoWindowLibraries) {
  const CommandResult r = RunCommand({"readelf", "-d", QUORVANE_BINARY});
  ASSERT_EQ(r.ExitCode, 0) << r.Errors;
  ASSERT_NE(r.Output.find("(NEEDED)"), std::string::npos) << r.Output;
  for (const char* library : {"libQt6", "libjpeg", "libX", "libxcb", "libwayland"})
    EXPECT_EQ(r.Output.find(library), std::string::npos) << library << " in\n" << r.Output;
}

// A client library that cannot be done without and cannot be loaded, or lacks a function, is
// said in one line naming it, at the first grab; a command that grabs nothing does not notice.
// In a Wayland session the first grab asks the compositor whether it can copy the screen; that
// question is asked as carefully as the grab itself. No compositor is needed: the library fails
// before any connection.
TEST_F(CommandLineTest, AMissingClientLibraryIsOneLineAndStatusTwo) {
  TempDir broken, lacking;
  {
    std::ofstream(broken.File("libX11.so.6")) << "not a library\n";
    std::ofstream(broken.File("libwayland-client.so.0")) << "not a library\n";
    fs::copy_file(QUORVANE_TEST_EMPTYLIB, lacking.File("libX11-xcb.so.1"));
    fs::copy_file(QUORVANE_TEST_EMPTYLIB, lacking.File("libwayland-client.so.0"));
  }
  const std::string x11 = "QUORVANE_PLATFORM=x11", wayland = "WAYLAND_DISPLAY=wayland-nowhere";
  const struct {
    const TempDir& libraries;
    const std::string& session;
    std::string line;
  } cases[] = {
      {broken, x11,
       "quorvane: X11 needs libX11.so.6, which cannot be loaded (" + broken.File("libX11.so.6") +
           ": file too short)."},
      {lacking, x11, "quorvane: X11 needs XGetXCBConnection from libX11-xcb.so.1, which lacks it."},
      {broken, wayland,
       "quorvane: Wayland needs libwayland-client.so.0, which cannot be loaded (" +
           broken.File("libwayland-client.so.0") + ": file too short)."},
      {lacking, wayland,
       "quorvane: Wayland needs wl_display_connect from libwayland-client.so.0, which lacks it."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string path = "LD_LIBRARY_PATH=" + c.libraries.Path();
    const std::vector<std::string> grabs[] = {{"--full", dir_.File("f.bmp")},
                                              {"-g", "4x4+0+0", dir_.File("f.png")},
                                              {"--full", "--clipboard"}};
    for (const std::vector<std::string>& grab : grabs) {
      SCOPED_TRACE(grab.back());
      std::vector<std::string> args = {"env", path, c.session, QUORVANE_BINARY};
      args.insert(args.end(), grab.begin(), grab.end());
      const CommandResult r = RunCommand(args);
      EXPECT_EQ(r.ExitCode, 2);
      EXPECT_EQ(r.Errors, c.line + "\n");
      EXPECT_TRUE(FilesIn(dir_.Path()).empty());
    }
    const CommandResult version =
        RunCommand({"env", path, c.session, QUORVANE_BINARY, "--version"});
    EXPECT_EQ(version.ExitCode, 0) << version.Errors;
    EXPECT_EQ(version.Errors, "");
  }
}

// The libraries the dynamic loader brought into a command, by the loader's own account
// (LD_DEBUG=libs), whatever opened them: the link, dlopen, a plugin.
std::string LoadedLibraries(const TempDir& dir, const std::vector<std::string>& command,
                            CommandResult& result) {
  const std::string log = dir.File("ld");
  std::vector<std::string> args = {"env", "LD_DEBUG=libs", "LD_DEBUG_OUTPUT=" + log};
  args.insert(args.end(), command.begin(), command.end());
  result = RunCommand(args);
  std::string loaded;
  for (const auto& entry : fs::directory_iterator(dir.Path()))
    if (entry.path().filename().string().rfind("ld.", 0) == 0) {
      loaded += ReadTextFile(entry.path().string());
      fs::remove(entry.path());
    }
  return loaded;
}

// --version, --help and a mistake are answered from the arguments alone: in a Wayland session
// whose compositor is gone (its socket still there but nobody answering, or no socket at all)
// they neither wait for it nor load a window system's library.
TEST_F(CommandLineTest, ArgumentsAloneAreAnsweredWithoutTheWindowSystem) {
  TempDir runtime;
  ASSERT_EQ(chmod(runtime.Path().c_str(), 0700), 0);
  // A compositor that was stopped (SIGSTOP) still has its socket: the connection is taken into
  // the backlog and then nothing answers.
  const int stopped = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(stopped, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = runtime.File("wayland-stopped");
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  socketPath.copy(address.sun_path, socketPath.size());
  ASSERT_EQ(bind(stopped, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(stopped, 8), 0);

  const struct {
    const char* name;
    std::vector<std::string> args;
    int status;
  } commands[] = {
      {"version", {"--version"}, 0},
      {"help", {"--help"}, 0},
      {"an unknown option", {"--full", "--png", dir_.File("f.bmp")}, 2},
      {"a malformed geometry", {"-g", "10x", dir_.File("f.bmp")}, 2},
      {"no mode", {dir_.File("f.bmp")}, 2},
      {"a bad quality for a JPEG", {"--full", "-q", "0", dir_.File("f.jpg")}, 2},
  };
  for (const char* display : {"wayland-stopped", "wayland-nowhere"}) {
    SCOPED_TRACE(display);
    for (const auto& c : commands) {
      SCOPED_TRACE(c.name);
      std::vector<std::string> command = {"env", "XDG_RUNTIME_DIR=" + runtime.Path(),
                                          std::string("WAYLAND_DISPLAY=") + display,
                                          QUORVANE_BINARY};
      command.insert(command.end(), c.args.begin(), c.args.end());
      CommandResult r;
      const std::string loaded = LoadedLibraries(runtime, command, r);
      EXPECT_EQ(r.ExitCode, c.status) << r.Errors;
      EXPECT_NE(loaded.find("calling init"), std::string::npos) << "no loader log";
      for (const char* library : {"libwayland", "libX", "libxcb", "libQt6", "libjpeg"})
        EXPECT_EQ(loaded.find(library), std::string::npos) << library << " loaded";
      EXPECT_TRUE(FilesIn(dir_.Path()).empty());
    }
  }
  close(stopped);
}

// The window program's start says nothing on a clean run, also without a runtime folder from the
// session (XDG_RUNTIME_DIR), where Qt would say that it has none and make one of its own in the
// temporary folder; whatever the program used there is gone when it ends.
TEST_F(CommandLineTest, TheWindowProgramStartsWithoutAWordAndLeavesNoFolder) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    int status;
  } starts[] = {
      {"the main window", {}, 0},
      {"--select", {"--select", dir_.File("region.bmp")}, 1},  // its overlay closed: a cancel
  };
  for (const auto& start : starts) {
    SCOPED_TRACE(start.name);
    TempDir temporary;
    std::vector<std::string> args = {"env", "-u", "XDG_RUNTIME_DIR", "TMPDIR=" + temporary.Path(),
                                     QUORVANE_BINARY};
    args.insert(args.end(), start.args.begin(), start.args.end());
    const std::string log = std::string("quiet-") + (start.args.empty() ? "main" : "select");
    auto program = display_->Start(args, log);
    const std::string pid = std::to_string(program->Pid());
    std::string window;
    ASSERT_TRUE(WaitFor(
        [&] {
          const CommandResult found =
              display_->Run({"xdotool", "search", "--onlyvisible", "--pid", pid});
          window = found.Output.substr(0, found.Output.find('\n'));
          return found.Ok();
        },
        std::chrono::seconds(20)))
        << ReadTextFile(display_->Dir().File(log));
    ASSERT_TRUE(display_->Run({"xdotool", "windowclose", window}).Ok());
    ASSERT_TRUE(program->Wait(std::chrono::seconds(20))) << "still running without its window";
    EXPECT_EQ(program->ExitCode(), start.status);
    EXPECT_EQ(ReadTextFile(display_->Dir().File(log)), "");
    EXPECT_TRUE(FilesIn(temporary.Path()).empty());
    EXPECT_TRUE(FilesIn(dir_.Path()).empty());
  }
}

// An extension's client library that cannot be loaded (a file that is no library stands in for
// one not installed: dlopen fails alike) or lacks its functions is an X server without that
// extension: without MIT-SHM the screen is read by GetImage, without RandR the root window is the
// one monitor, and the grab is the screen's all the same.
TEST_F(CommandLineTest, WithoutAnExtensionsClientLibraryTheGrabIsTheScreens) {
  // One library of each kind a folder: two copies of the empty library in one process are one
  // global defined twice, which AddressSanitizer refuses.
  TempDir noShmFunctions, noRandrFunctions, none;
  {
    fs::copy_file(QUORVANE_TEST_EMPTYLIB, noShmFunctions.File("libXext.so.6"));
    std::ofstream(noShmFunctions.File("libXrandr.so.2")) << "not a library\n";
    std::ofstream(noRandrFunctions.File("libXext.so.6")) << "not a library\n";
    fs::copy_file(QUORVANE_TEST_EMPTYLIB, noRandrFunctions.File("libXrandr.so.2"));
  }
  const struct {
    const char* name;
    std::string environment;
  } cases[] = {
      {"Xext lacking, Xrandr broken", "LD_LIBRARY_PATH=" + noShmFunctions.Path()},
      {"Xext broken, Xrandr lacking", "LD_LIBRARY_PATH=" + noRandrFunctions.Path()},
      // An empty folder first in the path changes nothing: the real libraries are found.
      {"found", "LD_LIBRARY_PATH=" + none.Path()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const struct {
      const char* box;
      int left, top, right, bottom;
    } boxes[] = {{"--full", 0, 0, kWidth, kHeight}, {"--geometry=101x50+7+9", 7, 9, 108, 59}};
    for (const auto& b : boxes) {
      SCOPED_TRACE(b.box);
      const std::string file = dir_.File("grab.bmp");
      std::vector<std::string> args = {"env", c.environment};
      for (std::string& a : Command({b.box, file})) args.push_back(std::move(a));
      const CommandResult r = RunCommand(args);
      ASSERT_EQ(r.ExitCode, 0) << r.Errors;
      EXPECT_EQ(r.Errors, "");
      EXPECT_TRUE(IsGrabOf(file, b.left, b.top, b.right, b.bottom));
      fs::remove(file);
    }
  }
}

// Without arguments the command becomes the window program, in the same process.
TEST_F(CommandLineTest, WithoutArgumentsTheWindowProgramStarts) {
  auto program = display_->Start({QUORVANE_BINARY}, "windows.log");
  const std::string pid = std::to_string(program->Pid());
  EXPECT_TRUE(WaitFor(
      [&] {
        return display_->Run({"xdotool", "search", "--onlyvisible", "--pid", pid}).Ok();
      },
      std::chrono::seconds(20)))
      << ReadTextFile(display_->Dir().File("windows.log"));
  EXPECT_TRUE(program->Running());
  program->Stop();
}

// A working folder deeper than PATH_MAX (4,096 bytes) as an absolute path: a relative name is
// written there all the same, as BMP and as PNG, and a folder missing there is reported by its
// full path.
TEST_F(CommandLineTest, ARelativeNameInAWorkingFolderDeeperThanPathMaxIsWritten) {
  const std::string q = QUORVANE_BINARY;
  const std::string part(240, 'd');
  std::string deep = dir_.Path();
  for (int i = 0; i < 20; ++i) deep += "/" + part;
  ASSERT_GT(deep.size(), 4096u);
  const CommandResult r =
      RunShell("cd " + dir_.Path() + " && for i in $(seq 20); do mkdir " + part + " && cd -P " +
                   part + " || exit 9; done\n" + q + " --full grab.bmp; echo \"bmp $?\"\n" + q +
                   " --full grab.png; echo \"png $?\"\n" + q +
                   " --full missing/grab.bmp; echo \"none $?\"\n" + "mv grab.bmp grab.png " +
                   dir_.Path() + "/\ncd -P " + dir_.Path() + " && rm -r " + part,
               std::chrono::seconds(60));
  EXPECT_EQ(r.Output, "bmp 0\npng 0\nnone 2\n");
  EXPECT_EQ(r.Errors, "quorvane: Cannot create file " + deep + "/missing/grab.bmp.\n");
  EXPECT_TRUE(IsGrabOf(dir_.File("grab.bmp"), 0, 0, kWidth, kHeight));
  const std::vector<std::uint8_t> png = ReadBinaryFile(dir_.File("grab.png"));
  EXPECT_EQ(std::string(png.begin(), png.begin() + std::min<std::size_t>(png.size(), 4)),
            "\x89PNG");
  EXPECT_EQ(FilesIn(dir_.Path()), (std::vector<std::string>{"grab.bmp", "grab.png"}));
}

// A script or a service manager may start the command with a standard stream closed: the display's
// connection must not take that number and get the error line or the picture's bytes as requests.
TEST_F(CommandLineTest, ClosedStandardStreamsStayOutOfTheDisplayConnection) {
  const std::string q = QUORVANE_BINARY;
  const CommandResult toClosedOutput =
      RunShell("exec " + q + " --full - >&-", std::chrono::seconds(30));
  EXPECT_EQ(toClosedOutput.ExitCode, 2);
  EXPECT_EQ(toClosedOutput.Errors, "quorvane: Stream write error.\n");
  const CommandResult withClosedErrors = RunShell(
      "exec " + q + " --full " + dir_.File("missing/x.bmp") + " 2>&-", std::chrono::seconds(30));
  EXPECT_EQ(withClosedErrors.ExitCode, 2) << "-1: it hung";
  const std::string file = dir_.File("f.bmp");
  const CommandResult allClosed =
      RunShell("exec " + q + " --full " + file + " <&- >&- 2>&-", std::chrono::seconds(30));
  EXPECT_EQ(allClosed.ExitCode, 0);
  EXPECT_TRUE(IsGrabOf(file, 0, 0, kWidth, kHeight));
}

// The window program as well, with Qt's messages on (each one written where standard error was).
TEST_F(CommandLineTest, TheWindowProgramRunsWithClosedStandardStreams) {
  for (const char* closed : {"2>&-", ">&-", "<&- >&- 2>&-"}) {
    SCOPED_TRACE(closed);
    auto program = display_->Start(
        {"sh", "-c",
         "QT_LOGGING_RULES='qt.*=true' exec " + std::string(QUORVANE_BINARY) + " " + closed});
    const std::string pid = std::to_string(program->Pid());
    EXPECT_TRUE(WaitFor(
        [&] {
          return display_->Run({"xdotool", "search", "--onlyvisible", "--pid", pid}).Ok();
        },
        std::chrono::seconds(20)));
    EXPECT_TRUE(program->Running());
    program->Stop();
  }
}

// Without a display the window program says so as the command line does: one line, status 2,
// not Qt's abort.
TEST_F(CommandLineTest, TheWindowProgramWithoutADisplayIsOneLineAndStatusTwo) {
  const std::string q = QUORVANE_BINARY;
  const ErrorCase cases[] = {
      {"DISPLAY unset",
       {"env", "-u", "DISPLAY", q},
       "quorvane: cannot open display: DISPLAY is not set."},
      {"no server there", {"env", "DISPLAY=:99999", q}, "quorvane: cannot open display \":99999\""},
      {"the window program itself",
       {"env", "-u", "DISPLAY", fs::path(q).parent_path() / "libexec/quorvane/quorvane"},
       "quorvane: cannot open display: DISPLAY is not set."},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    const CommandResult r = RunCommand(c.argv);
    EXPECT_EQ(r.ExitCode, 2);
    EXPECT_EQ(r.Errors, c.line + "\n");
  }
}

// `cmake --install` puts the command, the window program, the menu entry and the icon in their
// places, and the installed command finds the installed window program.
TEST_F(CommandLineTest, InstallsProgramMenuEntryAndIcon) {
  const std::string build = fs::path(QUORVANE_BINARY).parent_path().string();
  const std::string prefix = dir_.File("prefix");
  const CommandResult install = RunCommand({"cmake", "--install", build, "--prefix", prefix});
  ASSERT_EQ(install.ExitCode, 0) << install.Output << install.Errors;
  const std::string entryFile = "share/applications/org.quorvane.Quorvane.desktop";
  const std::string iconFile = "share/icons/hicolor/32x32/apps/org.quorvane.Quorvane.png";
  for (const std::string& file :
       {std::string("bin/quorvane"), std::string("libexec/quorvane/quorvane"), entryFile, iconFile})
    EXPECT_TRUE(fs::is_regular_file(prefix + "/" + file)) << file;
  const std::string entry = ReadTextFile(prefix + "/" + entryFile);
  // The window program by its installed path: what KWin compares before it lets a grab leave
  // the pointer out.
  EXPECT_NE(entry.find("\nExec=" + prefix + "/libexec/quorvane/quorvane\n"), std::string::npos)
      << entry;
  EXPECT_NE(entry.find("\nIcon=org.quorvane.Quorvane\n"), std::string::npos);
  if (RunCommand({"sh", "-c", "command -v desktop-file-validate"}).Ok()) {
    const CommandResult valid = RunCommand({"desktop-file-validate", prefix + "/" + entryFile});
    EXPECT_EQ(valid.ExitCode, 0) << valid.Output << valid.Errors;
  }
  const CommandResult icon =
      RunCommand({"identify", "-format", "%m %wx%h", prefix + "/" + iconFile});
  EXPECT_EQ(icon.Output, "PNG 32x32");

  const CommandResult grab =
      RunCommand({prefix + "/bin/quorvane", "-g", "4x4+0+0", dir_.File("i.bmp")});
  EXPECT_EQ(grab.ExitCode, 0) << grab.Errors;
  EXPECT_TRUE(IsGrabOf(dir_.File("i.bmp"), 0, 0, 4, 4));
  auto program = display_->Start({prefix + "/bin/quorvane"}, "installed.log");
  const std::string pid = std::to_string(program->Pid());
  EXPECT_TRUE(WaitFor(
      [&] {
        return display_->Run({"xdotool", "search", "--onlyvisible", "--pid", pid}).Ok();
      },
      std::chrono::seconds(20)))
      << ReadTextFile(display_->Dir().File("installed.log"));
  program->Stop();
}

// The overlay of `quorvane --select` under openbox and with no window manager at all: it lies over
// the whole screen either way, so that the input sent at a point of the screen marks that pixel.
class SelectOverlayTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    display_ = std::make_unique<XvfbDisplay>(
        XvfbOptions{.Width = kWidth, .Height = kHeight, .WindowManager = GetParam()});
    reference_ = std::make_unique<XwdImage>(display_->Reference());
    setenv("DISPLAY", display_->Name().c_str(), 1);
  }

  // Starts the selection, waits until the overlay holds the pointer and the keyboard, sends the
  // input (xdotool's arguments) and returns the exit status.
  int Select(const std::vector<std::string>& input) {
    auto program = display_->Start(Command({"--select", file_}), "select.log");
    std::optional<SelectionWindow> overlay;
    const bool shown =
        WaitFor([&] { return (overlay = FindOverlay(*display_, program->Pid())).has_value(); },
                std::chrono::seconds(20));
    EXPECT_TRUE(shown) << ReadTextFile(display_->Dir().File("select.log"));
    if (!shown) return -1;
    EXPECT_EQ(overlay->x, 0);
    EXPECT_EQ(overlay->y, 0);
    EXPECT_EQ(overlay->width, kWidth);
    EXPECT_EQ(overlay->height, kHeight);
    std::vector<std::string> xdotool = {"xdotool"};
    xdotool.insert(xdotool.end(), input.begin(), input.end());
    const CommandResult sent = display_->Run(xdotool);
    EXPECT_TRUE(sent.Ok()) << sent.Errors;
    EXPECT_TRUE(program->Wait(std::chrono::seconds(20)));
    return program->ExitCode();
  }

  std::unique_ptr<XvfbDisplay> display_;
  std::unique_ptr<XwdImage> reference_;
  TempDir dir_;
  const std::string file_ = dir_.File("region.bmp");
};

std::string At(int v) {
  return std::to_string(v);
}

TEST_P(SelectOverlayTest, ClicksDragsAndKeysMarkTheBoxBetweenTheirPoints) {
  constexpr int r = kWidth - 1, b = kHeight - 1;
  struct Case {
    const char* name;
    std::vector<std::string> input;
    int left, top, right, bottom;
  };
  const Case cases[] = {
      {"clicks at the screen's corner pixels",
       {"mousemove", "0", "0", "click", "1", "mousemove", At(r), At(b), "click", "1"},
       0,
       0,
       kWidth,
       kHeight},
      {"clicks from the bottom-left to the top-right",
       {"mousemove", "0", At(b), "click", "1", "mousemove", At(r), "0", "click", "1"},
       0,
       0,
       kWidth,
       kHeight},
      {"clicks inside",
       {"mousemove", "100", "120", "click", "1", "mousemove", "301", "250", "click", "1"},
       100,
       120,
       302,
       251},
      {"a drag",
       {"mousemove", "10", "20", "mousedown", "1", "mousemove", "300", "200", "mousemove", "500",
        "400", "mouseup", "1"},
       10,
       20,
       501,
       401},
      {"a drag from the last pixel to the first",
       {"mousemove", At(r), At(b), "mousedown", "1", "mousemove", "400", "300", "mousemove", "0",
        "0", "mouseup", "1"},
       0,
       0,
       kWidth,
       kHeight},
      {"keys: a pixel, ten with Shift, Enter and Space",
       {"mousemove", "200", "150", "key", "Return", "Right", "Right", "shift+Down", "Up",
        "shift+Left", "space"},
       192,
       150,
       201,
       160},
      {"a click, then the keys",
       {"mousemove", "50", "60", "click", "1", "key", "Left", "Up", "Return"},
       49,
       59,
       51,
       61},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Select(c.input), 0) << ReadTextFile(display_->Dir().File("select.log"));
    EXPECT_TRUE(IsBoxOf(*reference_, file_, c.left, c.top, c.right, c.bottom));
    fs::remove(file_);
  }
}

TEST_P(SelectOverlayTest, EscapeOrARightClickCancels) {
  const struct {
    const char* name;
    std::vector<std::string> input;
  } cases[] = {
      {"Escape", {"key", "Escape"}},
      {"Escape with the band shown",
       {"mousemove", "200", "200", "click", "1", "mousemove", "250", "260", "key", "Escape"}},
      {"a right click", {"mousemove", "300", "300", "click", "3"}},
      {"a right click during a drag",
       {"mousemove", "300", "300", "mousedown", "1", "mousemove", "350", "320", "click", "3",
        "mouseup", "1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Select(c.input), 1);
    EXPECT_TRUE(FilesIn(dir_.Path()).empty());
  }
}

// What the overlay shows is the screen as it was at the grab, pixel for pixel in place, with the
// crosshair's row and column inverted (their crossing, the pointer's pixel, as it is) and the
// loupe beside the pointer; what the screen shows under it meanwhile does not matter.
TEST_P(SelectOverlayTest, TheOverlayIsTheFrozenScreenWithTheCrosshairInverted) {
  auto program = display_->Start(Command({"--select", file_}), "select.log");
  ASSERT_TRUE(WaitFor([&] { return FindOverlay(*display_, program->Pid()).has_value(); },
                      std::chrono::seconds(20)));
  display_->PaintTestPicture(2);
  const int px = 400, py = 300;
  ASSERT_TRUE(display_->Run({"xdotool", "mousemove", At(px), At(py)}).Ok());
  const auto inverted = [](std::uint32_t pixel) { return ~pixel & 0xFFFFFF; };
  std::optional<XwdImage> shown;
  // Until the crosshair has reached the pointer: the overlay draws after the move arrives.
  ASSERT_TRUE(WaitFor(
      [&] {
        shown = display_->Reference();
        return (shown->Pixel(0, py) & 0xFFFFFF) == inverted(reference_->Pixel(0, py)) &&
               (shown->Pixel(px, 0) & 0xFFFFFF) == inverted(reference_->Pixel(px, 0));
      },
      std::chrono::seconds(20)));
  const std::optional<vcl::TRect> loupe = vcl::PlaceLoupe({px, py}, kWidth, kHeight);
  ASSERT_TRUE(loupe);
  int differing = 0;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      if (x >= loupe->Left && x < loupe->Right && y >= loupe->Top && y < loupe->Bottom) continue;
      const std::uint32_t original = reference_->Pixel(x, y) & 0xFFFFFF;
      const std::uint32_t want = (x == px) != (y == py) ? inverted(original) : original;
      if ((shown->Pixel(x, y) & 0xFFFFFF) != want && differing++ < 3)
        ADD_FAILURE() << "at " << x << "," << y;
    }
  EXPECT_EQ(differing, 0);
  ASSERT_TRUE(display_->Run({"xdotool", "key", "Escape"}).Ok());
  ASSERT_TRUE(program->Wait(std::chrono::seconds(20)));
  EXPECT_EQ(program->ExitCode(), 1);
}

// With several monitors the overlay lies over the primary one, wherever that is, and the box is
// the screen's pixels between the points clicked.
TEST_P(SelectOverlayTest, OnThePrimaryMonitorWhereverItLies) {
  display_->SetMonitor("left", 0, 0, 512, 768);
  display_->SetMonitor("right", 512, 100, 512, 384, /*primary=*/true);
  auto program = display_->Start(Command({"--select", file_}), "select.log");
  std::optional<SelectionWindow> overlay;
  ASSERT_TRUE(
      WaitFor([&] { return (overlay = FindOverlay(*display_, program->Pid())).has_value(); },
              std::chrono::seconds(20)));
  EXPECT_EQ(overlay->x, 512);
  EXPECT_EQ(overlay->y, 100);
  EXPECT_EQ(overlay->width, 512);
  EXPECT_EQ(overlay->height, 384);
  ASSERT_TRUE(ClickTwice(*display_, 1023, 483, 600, 100));
  ASSERT_TRUE(program->Wait(std::chrono::seconds(20)));
  EXPECT_EQ(program->ExitCode(), 0) << ReadTextFile(display_->Dir().File("select.log"));
  EXPECT_TRUE(IsBoxOf(*reference_, file_, 600, 100, 1024, 484));
}

// A held arrow key repeats (the X server's own repeat): the band grows while it is held, and the
// box is then the pixels up to where the held key took the crosshair.
TEST_P(SelectOverlayTest, AHeldArrowKeyMovesOnPixelAfterPixel) {
  constexpr int kX = 100, kY = 100, kFar = 10;
  auto program = display_->Start(Command({"--select", file_}), "select.log");
  ASSERT_TRUE(WaitFor([&] { return FindOverlay(*display_, program->Pid()).has_value(); },
                      std::chrono::seconds(20)));
  ASSERT_TRUE(display_->Run({"xdotool", "mousemove", At(kX), At(kY), "key", "Return"}).Ok());
  ASSERT_TRUE(display_->Run({"xdotool", "keydown", "Right"}).Ok());
  // Held until the band's top row reaches kFar pixels right of the first corner.
  const std::uint32_t far = reference_->Pixel(kX + kFar, kY) & 0xFFFFFF;
  const bool reached = WaitFor(
      [&] { return (display_->Reference().Pixel(kX + kFar, kY) & 0xFFFFFF) == (~far & 0xFFFFFF); },
      std::chrono::seconds(20));
  ASSERT_TRUE(display_->Run({"xdotool", "keyup", "Right", "key", "Return"}).Ok());
  EXPECT_TRUE(reached);
  ASSERT_TRUE(program->Wait(std::chrono::seconds(20)));
  ASSERT_EQ(program->ExitCode(), 0) << ReadTextFile(display_->Dir().File("select.log"));
  BmpHeaders h;
  std::string error;
  ASSERT_TRUE(ParseBmpHeaders(ReadBinaryFile(file_), h, error)) << error;
  EXPECT_GT(h.Width, kFar);
  EXPECT_TRUE(IsBoxOf(*reference_, file_, kX, kY, kX + h.Width, kY + 1));
}

// Another client may hold the pointer or the keyboard for a moment, as when the command is started
// from a menu or a key binding: the overlay waits for it; one that keeps holding it is an error.
TEST_P(SelectOverlayTest, InputHeldByAnotherClientIsWaitedForAMoment) {
  for (const HeldInput::TWhat what : {HeldInput::Pointer, HeldInput::Keyboard}) {
    SCOPED_TRACE(what == HeldInput::Pointer ? "pointer" : "keyboard");
    HeldInput held(*display_, what);
    ASSERT_TRUE(held.Held());
    auto program = display_->Start(Command({"--select", file_}), "held.log");
    // Mapped, and so trying to take what is held.
    ASSERT_TRUE(WaitFor(
        [&] {
          return display_
              ->Run({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(program->Pid())})
              .Ok();
        },
        std::chrono::seconds(20)));
    held.Release();
    ASSERT_TRUE(WaitFor([&] { return FindOverlay(*display_, program->Pid()).has_value(); },
                        std::chrono::seconds(20)));
    ASSERT_TRUE(ClickTwice(*display_, 10, 10, 20, 20));
    ASSERT_TRUE(program->Wait(std::chrono::seconds(20)));
    EXPECT_EQ(program->ExitCode(), 0) << ReadTextFile(display_->Dir().File("held.log"));
    EXPECT_TRUE(IsBoxOf(*reference_, file_, 10, 10, 21, 21));
    fs::remove(file_);
  }
  HeldInput keyboard(*display_, HeldInput::Keyboard);
  ASSERT_TRUE(keyboard.Held());
  const CommandResult r = RunCommand(Command({"--select", file_}));
  EXPECT_EQ(r.ExitCode, 2);
  EXPECT_EQ(r.Errors,
            "quorvane: Another program holds the keyboard: the region cannot be marked.\n");
  EXPECT_TRUE(FilesIn(dir_.Path()).empty());
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, SelectOverlayTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Openbox" : "NoWindowManager";
                         });

}  // namespace
}  // namespace quorvane::test

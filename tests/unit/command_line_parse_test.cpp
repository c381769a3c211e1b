// What the command line accepts as arguments, as a geometry and as a delay.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "src/cli/CommandLine.h"
#include "tests/support/Process.h"

namespace {

using std::chrono::milliseconds;
using vcl::Rect;
using vcl::TRect;

TEST(ParseGeometry, WxHPlusXPlusY) {
  struct Case {
    const char* text;
    std::optional<TRect> box;
  };
  constexpr std::int32_t kMax = INT32_MAX;
  const Case cases[] = {
      {"640x480+0+0", Rect(0, 0, 640, 480)},
      {"1x1+1023+767", Rect(1023, 767, 1024, 768)},
      {"101x50+7+9", Rect(7, 9, 108, 59)},
      {"007x08+01+02", Rect(1, 2, 8, 10)},
      // Beyond the coordinates: kept at their end, for clipping to cut off.
      {"99999999999x1+2147483000+0", Rect(2147483000, 0, kMax, 1)},
      {"1x1+99999999999+0", Rect(kMax, 0, kMax, 1)},
      {"0x10+0+0", std::nullopt},
      {"10x0+0+0", std::nullopt},
      {"10x10", std::nullopt},
      {"10x10+5", std::nullopt},
      {"10x10-5+0", std::nullopt},
      {"10x10+-5+0", std::nullopt},
      {"-10x10+0+0", std::nullopt},
      {"10X10+0+0", std::nullopt},
      {" 10x10+0+0", std::nullopt},
      {"10x10+0+0 ", std::nullopt},
      {"10x10+0+0+0", std::nullopt},
      {"0x0", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(quorvane::ParseGeometry(c.text), c.box) << '"' << c.text << '"';
}

TEST(ParseDelay, SecondsWithFractions) {
  struct Case {
    const char* text;
    std::optional<milliseconds> delay;
  };
  const Case cases[] = {
      {"0", milliseconds(0)},
      {"2", milliseconds(2000)},
      {"0.3", milliseconds(300)},
      {".5", milliseconds(500)},
      {"1.", milliseconds(1000)},
      {"0.0004", milliseconds(0)},
      {"86400", milliseconds(86400000)},
      {"86401", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"1e3", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"1.2.3", std::nullopt},
      {".", std::nullopt},
      {"", std::nullopt},
      {"1s", std::nullopt},
      {"0,5", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(quorvane::ParseDelay(c.text), c.delay) << '"' << c.text << '"';
}

quorvane::TArguments Parsed(std::vector<std::string> args) {
  args.insert(args.begin(), "quorvane");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return quorvane::ParseArguments(static_cast<int>(args.size()), argv.data());
}

// The parser's complaints, word for word as the command has always said them (each case was
// run against the command's first parser), but for two of its faults, mended: it read "=5" after
// an unknown letter as two more letters, and a byte that starts a longer character took the
// letters after it into that character.
TEST(ParseArguments, Complaints) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  const Case cases[] = {
      {{"--full", "--png", "f.bmp"}, "Unknown option 'png'."},
      {{"--png=3"}, "Unknown option 'png'."},
      {{"--ful", "a"}, "Unknown option 'ful'."},  // a long name is never cut short
      {{"-x", "-y", "--zz"}, "Unknown options: x, y, zz."},
      {{"-\xc3\xa9"}, "Unknown option '\xc3\xa9'."},  // a character, not its bytes
      {{"--=x"}, "Unknown option ''."},
      {{"-\xff", "--\xe9t\xe9"},
       "Unknown options: \xef\xbf\xbd, \xef\xbf\xbdt\xef\xbf\xbd."},  // U+FFFD
      {{"-f=x"}, "Unexpected value after '-f'."},
      {{"-x=f"}, "Unexpected value after '-x'."},
      {{"-x=5"}, "Unexpected value after '-x'."},  // "=5" is a value, not the letters = and 5
      // Octal escapes where a letter follows: "\xf0f" would be one hex escape.
      {{"-\360f"}, "Unknown option '\xef\xbf\xbd'."},  // a lead byte without its sequence
      {{"-\342\202f"}, "Unknown options: \xef\xbf\xbd, \xef\xbf\xbd."},
      {{"-\360\237\230\200f"}, "Unknown option '\xf0\x9f\x98\x80'."},
      {{"-xf=5"}, "Unexpected value after '-xf'."},
      {{"--full=x"}, "Unexpected value after '--full'."},
      {{"-fg"}, "Missing value after '-fg'."},
      {{"--geometry"}, "Missing value after '--geometry'."},
      {{"-x", "--geometry"}, "Missing value after '--geometry'."},  // before the unknown ones
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    EXPECT_EQ(Parsed(c.args).Error, c.error);
  }
}

TEST(ParseArguments, OptionsValuesAndFiles) {
  using namespace quorvane;
  const TArguments cluster = Parsed({"-fcg=1x1+0+0", "-d", "-f", "--format=PnG", "-Fbmp", "a"});
  EXPECT_EQ(cluster.Error, "");
  EXPECT_TRUE(cluster.Set[kOptFull] && cluster.Set[kOptClipboard] && cluster.Set[kOptGeometry]);
  EXPECT_FALSE(cluster.Set[kOptSelect]);
  EXPECT_EQ(cluster.Values[kOptGeometry], "1x1+0+0");
  EXPECT_EQ(cluster.Values[kOptDelay], "-f");    // a value is the next argument, whatever it is
  EXPECT_EQ(cluster.Values[kOptFormat], "bmp");  // the last one given
  EXPECT_EQ(cluster.Files, std::vector<std::string>{"a"});

  // "--" ends the options; "-" and "" are files; a long option may be named by its letter.
  const TArguments files = Parsed({"--g", "2x2+0+0", "-", "", "--", "-f", "--x", "\xff"});
  EXPECT_EQ(files.Error, "");
  EXPECT_TRUE(files.Set[kOptGeometry]);
  EXPECT_FALSE(files.Set[kOptFull]);
  EXPECT_EQ(files.Files, (std::vector<std::string>{"-", "", "-f", "--x", "\xff"}));

  const TArguments answers = Parsed({"-vh"});
  EXPECT_TRUE(answers.Set[kOptVersion] && answers.Set[kOptHelp]);

  // A byte that starts no whole character leaves the letter after it a letter.
  for (const char* cut : {"-\360f", "-\342\202f", "-\303f", "-\200f"}) {
    SCOPED_TRACE(cut);
    EXPECT_TRUE(Parsed({cut}).Set[kOptFull]);
  }
}

// A name whose extension belongs to another image format would get a BMP under a misleading
// name; anything else (no extension, an unrelated one) stays BMP, .png PNG, .jpg JPEG.
TEST(OtherImageFormat, ByTheLastNamesExtension) {
  struct Case {
    const char* file;
    const char* format;  // "" for none
  };
  const Case cases[] = {
      {"shot.gif", "GIF"},
      {"shot.JPG", ""},
      {"shot.jpeg", ""},
      {"shot.jpe", ""},
      {"shot.jfif", ""},
      {"shot.jp2", "JPEG 2000"},
      {"a/b.c/shot.Tiff", "TIFF"},
      {"shot.tif", "TIFF"},
      {"shot.webp", "WebP"},
      {"shot.ppm", "PPM"},
      {"shot.pnm", "PNM"},
      {"shot.avif", "AVIF"},
      {"shot.heic", "HEIF"},
      {"shot.jxl", "JPEG XL"},
      {"shot.ico", "ICO"},
      {"shot.tga", "TGA"},
      {"shot.xpm", "XPM"},
      {"shot.png.gif", "GIF"},
      {"shot", ""},
      {"shot.bmp", ""},
      {"shot.BMP", ""},
      {"shot.png", ""},
      {"shot.gif.bmp", ""},
      {"shot.txt", ""},
      {"shot.", ""},
      {".gif", ""},  // a hidden file's whole name
      {"pictures/.jpg", ""},
      {"shots.gif/today", ""},  // a folder's extension
      {"shot.gifx", ""},
      {"shot.jp", ""},
      {"-", ""},
      {"", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(quorvane::OtherImageFormat(c.file), c.format) << '"' << c.file << '"';
}

TEST(ParseQuality, AWholeNumberFromOneToAHundred) {
  const struct {
    const char* text;
    std::optional<int> quality;
  } cases[] = {
      {"1", 1},          {"90", 90},           {"100", 100},         {"007", 7},
      {"0", std::nullopt}, {"101", std::nullopt}, {"1000", std::nullopt}, {"0100", std::nullopt},
      {"", std::nullopt}, {"-5", std::nullopt},  {"+5", std::nullopt},  {"5.0", std::nullopt},
      {" 5", std::nullopt}, {"5 ", std::nullopt}, {"1e2", std::nullopt}, {"x", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(quorvane::ParseQuality(c.text), c.quality) << '"' << c.text << '"';
}

TEST(ScreenshotName, LocalTimeSuffixAndExtension) {
  std::tm time{};
  time.tm_year = 2027 - 1900;
  time.tm_mon = 0;
  time.tm_mday = 4;
  time.tm_hour = 9;
  time.tm_min = 5;
  time.tm_sec = 7;
  using quorvane::TFileFormat;
  EXPECT_EQ(quorvane::ScreenshotName(time, 0, TFileFormat::Png), "Screenshot_20270104_090507.png");
  EXPECT_EQ(quorvane::ScreenshotName(time, 1, TFileFormat::Png),
            "Screenshot_20270104_090507-1.png");
  EXPECT_EQ(quorvane::ScreenshotName(time, 12, TFileFormat::Jpeg),
            "Screenshot_20270104_090507-12.jpg");
  EXPECT_EQ(quorvane::ScreenshotName(time, 0, TFileFormat::Bmp), "Screenshot_20270104_090507.bmp");
}

// The pictures folder of a fresh HOME, by what its configuration says and which folders exist.
TEST(PicturesFolder, UserDirsThenPicturesThenTheWorkingFolder) {
  namespace fs = std::filesystem;
  const quorvane::test::TempDir root;
  const std::string home = root.File("home"), config = root.File("config");
  const struct {
    const char* name;
    std::string dirs;     // user-dirs.dirs in ~/.config; "" for none
    std::string altDirs;  // user-dirs.dirs in $XDG_CONFIG_HOME (set when not "")
    bool pictures;          // ~/Pictures exists
    std::string expected;
  } cases[] = {
      {"nothing", "", "", false, ""},
      {"~/Pictures", "", "", true, home + "/Pictures"},
      {"as xdg-user-dirs writes it", "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
       "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n", "", true, home + "/Bilder"},
      {"absolute, blanks, the last line", "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n"
       "  XDG_PICTURES_DIR = \"" + home + "/Fotos\"\n", "", false, home + "/Fotos"},
      {"an escaped quote", "XDG_PICTURES_DIR=\"$HOME/Say \\\"cheese\\\"\"\n", "", false,
       home + "/Say \"cheese\""},
      {"$HOME alone is the home folder", "XDG_PICTURES_DIR=\"$HOME\"\n", "", true, home},
      {"a folder that does not exist", "XDG_PICTURES_DIR=\"$HOME/Missing\"\n", "", true,
       home + "/Pictures"},
      {"relative", "XDG_PICTURES_DIR=\"Bilder\"\n", "", true, home + "/Pictures"},
      {"another variable", "XDG_PICTURES_DIR=\"$XDG_DATA_HOME/Bilder\"\n", "", false, ""},
      {"a command", "XDG_PICTURES_DIR=\"$(touch " + root.File("ran") + ")\"\n", "",
       false, ""},
      {"unquoted", "XDG_PICTURES_DIR=$HOME/Bilder\n", "", false, ""},
      {"a longer name", "XDG_PICTURES_DIRS=\"$HOME/Bilder\"\n", "", false, ""},
      {"XDG_CONFIG_HOME's file, not ~/.config's", "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n",
       "XDG_PICTURES_DIR=\"$HOME/Fotos\"\n", false, home + "/Fotos"},
  };
  const char* savedHome = std::getenv("HOME");
  const std::string oldHome = savedHome ? savedHome : "";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home);
    fs::remove_all(config);
    for (const char* folder : {"Bilder", "Fotos", "Say \"cheese\"", ".config"})
      fs::create_directories(home + "/" + folder);
    if (c.pictures) fs::create_directory(home + "/Pictures");
    if (!c.dirs.empty()) std::ofstream(home + "/.config/user-dirs.dirs") << c.dirs;
    setenv("HOME", home.c_str(), 1);
    if (!c.altDirs.empty()) {
      fs::create_directory(config);
      std::ofstream(config + "/user-dirs.dirs") << c.altDirs;
      setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    } else {
      unsetenv("XDG_CONFIG_HOME");
    }
    EXPECT_EQ(quorvane::PicturesFolder(), c.expected);
  }
  EXPECT_FALSE(fs::exists(root.File("ran")));
  unsetenv("XDG_CONFIG_HOME");
  setenv("HOME", oldHome.c_str(), 1);
}

}  // namespace

namespace {

TEST(OutputLine, NamePlacePixelsScaleTransformPrimary) {
  using vcl::TOutputInfo;
  struct Case {
    TOutputInfo Output;
    const char* Line;
  };
  const Case cases[] = {
      {{"DP-1", Rect(0, 0, 1920, 1080), 1920, 1080, 1, 0, true},
       "DP-1 1920x1080+0+0 1920x1080 1 normal primary\n"},
      {{"HDMI-A-1", Rect(-1280, 200, 0, 920), 2560, 1440, 2, 1, false},
       "HDMI-A-1 1280x720+-1280+200 2560x1440 2 90\n"},
      {{"eDP-1", Rect(0, 0, 1536, 864), 1920, 1080, 1.25, 7, false},
       "eDP-1 1536x864+0+0 1920x1080 1.25 flipped-270\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(quorvane::OutputLine(c.Output), c.Line);
}

TEST(BoxWithin, RelativeToTheOutputAndClippedToIt) {
  const TRect output = Rect(500, 100, 1200, 800);
  EXPECT_EQ(quorvane::BoxWithin(Rect(5, 6, 35, 26), output), Rect(505, 106, 535, 126));
  EXPECT_EQ(quorvane::BoxWithin(Rect(650, 690, 800, 900), output), Rect(1150, 790, 1200, 800));
  EXPECT_TRUE(quorvane::BoxWithin(Rect(700, 0, 710, 10), output).IsEmpty());
  // At the coordinate range's end the move does not wrap around.
  const auto huge = quorvane::ParseGeometry("99999999999x1+0+0");
  ASSERT_TRUE(huge);
  EXPECT_EQ(quorvane::BoxWithin(*huge, output), Rect(500, 100, 1200, 101));
}

TEST(LayoutBounds, TheBoxAroundEveryOutput) {
  std::vector<vcl::TOutputInfo> outputs(3);
  outputs[0].Layout = Rect(0, 200, 1280, 920);
  outputs[1].Layout = Rect(1280, 0, 3200, 1080);
  outputs[2].Layout = Rect(-600, 500, -100, 700);
  EXPECT_EQ(quorvane::LayoutBounds(outputs), Rect(-600, 0, 3200, 1080));
}

}  // namespace

#pragma once
// The command line: one grab of the primary screen (all of it, a box of it, or a region marked on
// a frozen picture of it) written as a BMP file, by the same grab and the same writer as the
// window program's commands, or as a PNG or JPEG file.
//
//   quorvane --full [FILE]
//   quorvane --geometry WxH+X+Y [FILE]
//   quorvane --select [FILE]
//   quorvane --delay SECONDS ... [FILE]     FILE "-" is standard output; without FILE, a new
//                                           Screenshot_YYYYMMDD_HHMMSS.png in the pictures folder
//   quorvane --format png|bmp|jpeg ... FILE without it, a FILE ending in .png is PNG, one ending
//                                           in .jpg or .jpeg JPEG, one that names another image
//                                           format is refused, all else BMP
//   quorvane --quality 1-100 ... FILE       a JPEG's quality (90 without it)
//   quorvane --clipboard ... [FILE]         the clipboard too, served by a background process;
//                                           without FILE, the clipboard only
//   quorvane --output NAME --full|--geometry ...   another output than the primary
//   quorvane --all [--geometry ...] [FILE]  the whole desktop, every output at its place
//   quorvane --window [FILE]                the focused window, its frame included
//   quorvane --pointer ...                  the mouse pointer drawn in
//   quorvane --list-outputs                 the outputs, one line each
//
// Apart from --select, it makes none of the window program's parts (no widgets, fonts, layouts)
// and needs nothing but the C++ library and the window system's client library (vcl/platform/):
// a one-shot grab pays only for the connection, the grab and the file. libjpeg is opened for a
// JPEG file only (JpegFile.h).
#include <array>
#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/cli/JpegFile.h"
#include "vcl/core/Graphics.h"
#include "vcl/core/ScreenDevice.h"
#include "vcl/core/SysUtils.h"

namespace quorvane {

// Exit statuses: an error of any kind (arguments, display, grab, file) is kFailure, so that a
// script can tell it from a selection the user cancelled.
inline constexpr int kExitOk = 0;
inline constexpr int kExitCancelled = 1;
inline constexpr int kExitFailure = 2;

// `WxH+X+Y` as a box of the screen, W and H positive and X and Y not negative; nullopt for
// anything else. Sizes beyond the coordinate range are kept at its end, which clipping to any
// real screen then cuts off.
std::optional<vcl::TRect> ParseGeometry(std::string_view text);

// Seconds as a plain non-negative decimal number ("2", "0.3", ".5"); nullopt for anything else.
std::optional<double> ParseSeconds(std::string_view text);
// --delay: ParseSeconds, at most a day; nullopt for anything else.
inline constexpr int kMaxDelaySeconds = 86400;
std::optional<std::chrono::milliseconds> ParseDelay(std::string_view text);

enum class TFileFormat { Bmp, Png, Jpeg };

// --format: "png", "bmp", "jpeg" or "jpg" (any case); nullopt for anything else.
std::optional<TFileFormat> ParseFormat(std::string_view text);
// The format of FILE: the one asked for, else PNG for a name ending in ".png" (any case), JPEG
// for one ending in ".jpg", ".jpeg", ".jpe" or ".jfif", else BMP, so that every name the command
// took before still gets the save command's BMP.
TFileFormat FormatFor(std::optional<TFileFormat> asked, std::string_view file);
// The image format, none of BMP, PNG and JPEG, that FILE's extension names ("GIF" for shot.GIF);
// empty for any other name (none, .bmp, .png, .jpg, .txt). Without --format such a name is
// refused: a file called shot.gif that holds a BMP misleads whoever opens it.
std::string_view OtherImageFormat(std::string_view file);

// --quality: a whole number from 1 to 100 in decimal digits; nullopt for anything else.
std::optional<int> ParseQuality(std::string_view text);

// The folder a file name of the command's own goes in: XDG_PICTURES_DIR as user-dirs.dirs (in
// $XDG_CONFIG_HOME, else ~/.config) sets it, where it is an existing folder; else ~/Pictures
// where that exists; else "" (the working folder). The file's value is read as xdg-user-dirs
// writes it, "$HOME/..." or an absolute path in double quotes, and nothing in it is run or
// expanded but that $HOME.
std::string PicturesFolder();
// "Screenshot_YYYYMMDD_HHMMSS" of `time`, "-N" after it unless `n` is 0, and the format's
// extension (".png", ".bmp", ".jpg").
std::string ScreenshotName(const std::tm& time, int n, TFileFormat format);

// What --select leaves to a program that can show windows: what every command asks but the area.
struct TSelectRequest {
  std::chrono::milliseconds Delay{0};
  std::string File;  // "-": standard output; empty: none (the clipboard only) or, with
                     // OwnName, a new file in the pictures folder
  bool OwnName = false;
  TFileFormat Format = TFileFormat::Bmp;
  int Quality = kDefaultJpegQuality;  // JPEG only
  bool Clipboard = false;
};
// One line of --list-outputs: "NAME WxH+X+Y PWxPH SCALE TRANSFORM[ primary]", the place in the
// layout, the device pixels, the scale as the shortest decimal that says it.
std::string OutputLine(const vcl::TOutputInfo& output);
// The box that a target covers in the desktop's layout: `box` (relative to `within`) clipped to
// `within`.
vcl::TRect BoxWithin(const vcl::TRect& box, const vcl::TRect& within);
// The bounding box of the outputs' places in the layout.
using vcl::LayoutBounds;

// Runs the selection and writes the region; returns the exit status. `argv` is the command's own.
using TSelectRunner = int (*)(char** argv, const TSelectRequest& request);

// The arguments as the command reads them, before any is checked: which options were given, the
// last value of each that takes one, the FILE arguments; or, in Error, the parser's complaint
// ("Unknown option 'x'."), whose words are the command's message.
enum TOptionId : std::size_t {
  kOptFull,
  kOptGeometry,
  kOptSelect,
  kOptDelay,
  kOptFormat,
  kOptClipboard,
  kOptQuality,
  kOptOutput,
  kOptAll,
  kOptWindow,
  kOptPointer,
  kOptListOutputs,
  kOptHelp,
  kOptVersion,
  kOptionCount
};
struct TArguments {
  std::array<bool, kOptionCount> Set{};
  std::array<std::string, kOptionCount> Values;
  std::vector<std::string> Files;
  std::string Error;
};
TArguments ParseArguments(int argc, char** argv);

// Puts the window program in this process's place for a grab that only it can make (the desktop
// portal's, which needs Qt); returns an exit status only when it cannot be started.
using TWindowProgram = int (*)(char** argv);

// Runs the command line that `argv` asks for and returns the process's exit status. Errors of
// any kind are reported here, as one line on stderr. The arguments are read before anything
// touches the window system, so that --help, --version and a mistake never wait for it. With
// `windows`, a grab that needs the window program is handed to it.
int RunCommandLine(int argc, char** argv, TSelectRunner select, TWindowProgram windows = nullptr);

// The window program's --select: the selection window on a frozen picture of the screen, without
// the main window (src/CommandLineSelect.cpp).
int SelectRegion(char** argv, const TSelectRequest& request);

// Shared by the grabs: the connection to the display, opened the way a one-shot grab wants it, or
// an exception that says why there is none.
void OpenDisplay();
// Writes `grab` as the request's file ("-": standard output; with OwnName a new file in the
// pictures folder, whose name is then printed on standard output), as BMP with the save command's
// writer, as PNG or as JPEG. The bitmap's pixels become the file's where they lie, so the bitmap
// is left empty. `png`, when not empty, is the grab's PNG file made already.
void WriteGrab(vcl::TBitmap& grab, const TSelectRequest& request,
               std::vector<std::uint8_t> png = {});
// WriteGrab when there is a file, and with Clipboard the grab on the clipboard as well, served by
// a background process once the file is written.
void Deliver(vcl::TBitmap& grab, const TSelectRequest& request, std::vector<std::uint8_t> png = {});
// The reader of standard output closed the pipe before the picture was whole (`| head -c100`):
// the reader chose to stop, which is not an error to report. The command ends as cat and git end
// there, by SIGPIPE (EndAsTheClosedPipeDoes), so that a script tells it from an error (status 2).
class EReaderGone : public vcl::Exception {
 public:
  using Exception::Exception;
};
[[noreturn]] void EndAsTheClosedPipeDoes();
// One line on stderr: "quorvane: " and the text of the window program's error box.
void Report(const std::string& message);

// The clipboard's background server, which Deliver starts as a fresh process of the running
// program (vcl/platform/support/BackgroundServer.h): each program's main hands over to it first
// thing when vcl::platform::support::IsClipboardServer(argc, argv). It never returns.
[[noreturn]] void RunClipboardServer(int argc, char** argv);

}  // namespace quorvane

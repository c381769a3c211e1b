#pragma once
// The command line: one grab of the primary screen (all of it, a box of it, or a region marked on
// a frozen picture of it) written as a BMP file, by the same grab and the same writer as the
// window program's commands, or as a PNG file.
//
//   quorvane --full FILE
//   quorvane --geometry WxH+X+Y FILE
//   quorvane --select FILE
//   quorvane --delay SECONDS ... FILE       FILE "-" is standard output
//   quorvane --format png|bmp ... FILE      without it, a FILE ending in .png is PNG, one that
//                                           names another image format is refused, all else BMP
//   quorvane --clipboard ... [FILE]         the clipboard too, served by a background process
//
// Apart from --select, it makes none of the window program's parts (no widgets, fonts, layouts,
// JPEG) and needs nothing but the C++ library and the window system's client library
// (vcl/platform/): a one-shot grab pays only for the connection, the grab and the file.
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vcl/core/Graphics.h"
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

enum class TFileFormat { Bmp, Png };

// --format: "png" or "bmp" (any case); nullopt for anything else.
std::optional<TFileFormat> ParseFormat(std::string_view text);
// The format of FILE: the one asked for, else PNG for a name ending in ".png" (any case), else
// BMP, so that every name the command took before still gets the save command's BMP.
TFileFormat FormatFor(std::optional<TFileFormat> asked, std::string_view file);
// The image format, neither BMP nor PNG, that FILE's extension names ("JPEG" for shot.JPG); empty
// for any other name (none, .bmp, .png, .txt). Without --format such a name is refused: a file
// called shot.jpg that holds a BMP misleads whoever opens it.
std::string_view OtherImageFormat(std::string_view file);

// What --select leaves to a program that can show windows: what every command asks but the area.
struct TSelectRequest {
  std::chrono::milliseconds Delay{0};
  std::string File;  // "-": standard output; empty: none (the clipboard only)
  TFileFormat Format = TFileFormat::Bmp;
  bool Clipboard = false;
};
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
// Writes `grab` as FILE ("-": standard output), as BMP with the save command's writer or as PNG.
// The bitmap's pixels become the file's where they lie, so the bitmap is left empty.
void WriteGrab(vcl::TBitmap& grab, const std::string& file, TFileFormat format);
// WriteGrab to FILE when there is one, and with `clipboard` the grab on the clipboard as well,
// served by a background process once the file is written.
void Deliver(vcl::TBitmap& grab, const std::string& file, TFileFormat format, bool clipboard);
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
// program (vcl/platform/support/BackgroundServer.h): each program's main hands over to it first thing when
// vcl::platform::support::IsClipboardServer(argc, argv). It never returns.
[[noreturn]] void RunClipboardServer(int argc, char** argv);

}  // namespace quorvane

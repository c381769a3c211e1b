#include "src/cli/CommandLine.h"

#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/cli/JpegFile.h"
#include "vcl/core/Bmp.h"
#include "vcl/core/ClipboardData.h"
#include "vcl/core/Graphics.h"
#include "vcl/core/Png.h"
#include "vcl/core/RegionMarking.h"
#include "vcl/core/SaveFile.h"
#include "vcl/core/ScreenDevice.h"
#include "vcl/core/SysUtils.h"
#include "vcl/platform/Platform.h"
#include "vcl/platform/support/BackgroundServer.h"
#include "vcl/platform/support/Deadline.h"

using namespace vcl;

namespace quorvane {
namespace {

using Clock = std::chrono::steady_clock;

// As early as this program's own code runs: what comes before it is exec and dynamic loading.
const Clock::time_point gLoaded = Clock::now();

// QUORVANE_PROFILE=1 prints the time of each phase to stderr at the end. QUORVANE_PROFILE_T0, the
// CLOCK_MONOTONIC nanoseconds at which a launcher (bench/cli_profile) started the process, adds
// the time that exec and the dynamic loader took.
class Profile {
 public:
  Profile() {
    const char* on = std::getenv("QUORVANE_PROFILE");
    enabled_ = on && *on && std::string(on) != "0";
    last_ = Clock::now();
    if (!enabled_) return;
    if (const char* t0 = std::getenv("QUORVANE_PROFILE_T0")) {
      long long ns = 0;
      const auto end = t0 + std::char_traits<char>::length(t0);
      if (std::from_chars(t0, end, ns).ptr == end)
        Add("exec+loading", gLoaded - Clock::time_point(std::chrono::nanoseconds(ns)));
    }
    Add("static-init", last_ - gLoaded);
  }
  ~Profile() {
    if (!enabled_) return;
    for (const auto& [phase, time] : phases_)
      std::fprintf(stderr, "quorvane-profile %-14s %8.3f ms\n", phase, time.count() / 1e6);
  }
  Profile(const Profile&) = delete;
  Profile& operator=(const Profile&) = delete;

  // The time since the previous mark goes to `phase`.
  void Mark(const char* phase) {
    const Clock::time_point now = Clock::now();
    Add(phase, now - last_);
    last_ = now;
  }

 private:
  void Add(const char* phase, Clock::duration time) {
    if (enabled_)
      phases_.emplace_back(phase, std::chrono::duration_cast<std::chrono::nanoseconds>(time));
  }
  bool enabled_ = false;
  Clock::time_point last_;
  std::vector<std::pair<const char*, std::chrono::nanoseconds>> phases_;
};

char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether `text` is `lower` in any case of its ASCII letters.
bool EqualsLower(std::string_view text, std::string_view lower) {
  return std::equal(text.begin(), text.end(), lower.begin(), lower.end(),
                    [](char a, char b) { return LowerAscii(a) == b; });
}

// The extension of a file name's last part, without its dot; empty for none. ".gif" alone is a
// hidden file's name, not an extension.
std::string_view Extension(std::string_view file) {
  const std::string_view name = file.substr(file.rfind('/') + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

// A mistake in the arguments, reported like any other failure.
class EUsage : public Exception {
 public:
  using Exception::Exception;
};

enum class TMode { Full, Box, Select, Window, ListOutputs };

struct TRequest : TSelectRequest {
  TMode Mode = TMode::Full;
  TRect Box;  // TMode::Box, in screen coordinates before clipping
  std::string GeometryText;
  std::string Output;  // empty: the primary one
  bool All = false;    // the whole desktop: --full and --geometry are of its layout
  bool Pointer = false;
  // Whether the grab is beyond what the primary screen's grab does: it then asks the device for
  // the desktop.
  bool OfTheDesktop() const { return !Output.empty() || All || Pointer || Mode == TMode::Window; }
};

bool ToStdout(const TRequest& request) {
  return request.File == "-";
}

// The command's options. Each is set by its one-letter name after "-" (several may share one
// dash: -fc) or by either name after "--"; one with a value takes the rest of its argument
// (-g640x480+0+0, -g=..., --geometry=...) or else the next one. "--" ends the options, and "-"
// alone is a FILE. These are the rules of the parser the command was first written with, kept
// exactly (its messages too, and its refusal of a long name cut short), so that no script that
// ran before reads differently now. Arguments are bytes and stay bytes: a FILE is the name given.
struct TOption {
  char Short;
  std::string_view Long;
  bool TakesValue;
};
constexpr TOption kOptions[kOptionCount] = {
    {'f', "full", false},    {'g', "geometry", true},      {'s', "select", false},
    {'d', "delay", true},    {'F', "format", true},        {'c', "clipboard", false},
    {'q', "quality", true},  {'o', "output", true},        {'a', "all", false},
    {'w', "window", false},  {'p', "pointer", false},      {'L', "list-outputs", false},
    {'h', "help", false},    {'v', "version", false},
};

// Written out as the help has always read; %s is the program as it was started.
constexpr const char* kHelpText =
    "Usage: %s [options] [FILE]\n"
    "Grabs the primary screen, another output, the whole desktop or the focused window, or a "
    "part of one, and writes it as a BMP file at the screen's colour depth, or as a PNG or JPEG "
    "file. Without arguments the window program starts.\n"
    "\n"
    "Options:\n"
    "  -f, --full                Grab the whole primary screen.\n"
    "  -g, --geometry <WxH+X+Y>  Grab the box WxH+X+Y of the primary screen, clipped\n"
    "                            to it.\n"
    "  -o, --output <NAME>       With --full, --geometry or --select: the output NAME\n"
    "                            in place of the primary screen (--list-outputs\n"
    "                            names them).\n"
    "  -a, --all                 Grab the whole desktop, every output at its place,\n"
    "                            what none shows black; with --geometry, a box of\n"
    "                            the desktop; with --select, a region marked over\n"
    "                            every output. Outputs of mixed scales are all drawn\n"
    "                            at the highest.\n"
    "  -w, --window              Grab the focused window with its frame, as far as\n"
    "                            it is on the desktop. On KDE it is KWin's picture\n"
    "                            of the window alone: what lies above it is left\n"
    "                            out. On GNOME the desktop's own screenshot dialog\n"
    "                            opens, in which you pick the window; its cancel is\n"
    "                            a cancel (exit status 1).\n"
    "  -p, --pointer             Draw the mouse pointer in (not through the desktop\n"
    "                            portal, GNOME's: refused there).\n"
    "  -L, --list-outputs        List the outputs, one a line: name, place and size\n"
    "                            in the layout, device pixels, scale, transform,\n"
    "                            and \"primary\" for the primary one.\n"
    "  -s, --select              Mark the region on a frozen picture of the screen\n"
    "                            (or of --output, or of the desktop with --all),\n"
    "                            shown over it: drag, or click both corners (their\n"
    "                            pixels are in the region). Arrow keys move the\n"
    "                            crosshair a pixel (Shift: ten; held, they repeat),\n"
    "                            Enter or Space marks a corner there; a loupe shows\n"
    "                            the pixels around the pointer, its position and\n"
    "                            the region's size. Esc or a right click cancels\n"
    "                            (exit status 1). With --pointer the pointer is in\n"
    "                            the frozen picture.\n"
    "  -d, --delay <SECONDS>     Wait SECONDS (fractions allowed) before grabbing.\n"
    "  -F, --format <FORMAT>     Write FORMAT, png, bmp or jpeg (jpg); without it a\n"
    "                            FILE ending in .png is PNG, one ending in .jpg or\n"
    "                            .jpeg JPEG, one ending in another image format's\n"
    "                            extension (.gif, .webp, ...) is refused, all else\n"
    "                            BMP.\n"
    "  -q, --quality <1-100>     The JPEG file's quality (default 90); for JPEG\n"
    "                            only.\n"
    "  -c, --clipboard           Put the grab on the clipboard (PNG and BMP), with\n"
    "                            or instead of FILE. The command returns at once; a\n"
    "                            background process serves the picture until another\n"
    "                            program takes the clipboard.\n"
    "  -h, --help                Show this help and exit.\n"
    "  -v, --version             Show the version and exit.\n"
    "\n"
    "Arguments:\n"
    "  FILE                      The BMP, PNG or JPEG file to write; - writes it to\n"
    "                            standard output. Without FILE (and without\n"
    "                            --clipboard) a new file\n"
    "                            Screenshot_YYYYMMDD_HHMMSS.png (or the --format's\n"
    "                            extension) in the pictures folder (XDG_PICTURES_DIR,\n"
    "                            else ~/Pictures, else the working folder), never\n"
    "                            over another (-1, -2, ... after the time); its path\n"
    "                            is printed on standard output.\n"
    "\n"
    "Exit status:\n"
    "  0  the grab is written (and the clipboard taken)\n"
    "  1  the selection was cancelled\n"
    "  2  an error, said in one line on standard error\n"
    "\n"
    "The manual page quorvane(1) tells more: the desktops, the clipboard, the environment.\n";

const TOption* FindOption(std::string_view name) {
  for (const TOption& option : kOptions)
    if (name == option.Long || (name.size() == 1 && name[0] == option.Short)) return &option;
  return nullptr;
}

// The bytes of one character at the start of `text`: a UTF-8 sequence counts as one, so that an
// unknown option is named as it was typed. A byte that starts no complete sequence is one on its
// own: the option letter after it stays a letter.
std::size_t CharacterLength(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  const std::size_t length = lead >= 0xF8   ? 1
                             : lead >= 0xF0 ? 4
                             : lead >= 0xE0 ? 3
                             : lead >= 0xC0 ? 2
                                            : 1;
  if (length > text.size()) return 1;
  for (std::size_t i = 1; i < length; ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return 1;
  return length;
}

class TArgumentParser {
 public:
  TArgumentParser(int argc, char** argv) : argc_(argc), argv_(argv) {}

  TArguments Parse() {
    bool optionsEnded = false;
    for (at_ = 1; at_ < argc_; ++at_) {
      const std::string_view argument = argv_[at_];
      if (optionsEnded || argument.size() < 2 || argument[0] != '-') {
        result_.Files.emplace_back(argument);
      } else if (argument[1] == '-') {
        if (argument.size() == 2) {
          optionsEnded = true;
          continue;
        }
        const std::string_view name = argument.substr(2, argument.find('=') - 2);
        if (const TOption* option = Found(name)) Value(*option, argument);
      } else {
        Letters(argument);
      }
    }
    if (error_.empty() && unknown_.size() == 1)
      error_ = "Unknown option '" + ValidUtf8(unknown_[0]) + "'.";
    if (error_.empty() && unknown_.size() > 1) {
      error_ = "Unknown options: " + ValidUtf8(unknown_[0]);
      for (std::size_t i = 1; i < unknown_.size(); ++i) error_ += ", " + ValidUtf8(unknown_[i]);
      error_ += ".";
    }
    result_.Error = error_;
    return std::move(result_);
  }

 private:
  // The option called `name`, marked as given; null (and remembered) for an unknown one.
  const TOption* Found(std::string_view name) {
    const TOption* option = FindOption(name);
    if (!option) {
      unknown_.emplace_back(name);
      return nullptr;
    }
    result_.Set[option - kOptions] = true;
    return option;
  }

  // Several one-letter options after one dash; a letter with a value takes what follows it.
  void Letters(std::string_view argument) {
    const TOption* last = nullptr;
    for (std::size_t pos = 1; pos < argument.size();) {
      const std::size_t length = CharacterLength(argument.substr(pos));
      const std::size_t next = pos + length;
      last = Found(argument.substr(pos, length));
      if (!last && next < argument.size() && argument[next] == '=') {
        // What follows "=" is a value, as for a known letter, not more letters.
        error_ =
            "Unexpected value after '" + ValidUtf8(std::string(argument.substr(0, next))) + "'.";
        return;
      }
      if (last && last->TakesValue) {
        if (next < argument.size()) {
          const std::size_t from = argument[next] == '=' ? next + 1 : next;
          result_.Values[last - kOptions] = std::string(argument.substr(from));
          return;
        }
        break;
      }
      if (last && next < argument.size() && argument[next] == '=') break;
      pos = next;
    }
    if (last) Value(*last, argument);
  }

  // The value of `option`, given in `argument` after "=" or as the next argument.
  void Value(const TOption& option, std::string_view argument) {
    const std::size_t assign = argument.find('=');
    if (!option.TakesValue) {
      if (assign != std::string_view::npos)
        error_ =
            "Unexpected value after '" + ValidUtf8(std::string(argument.substr(0, assign))) + "'.";
      return;
    }
    if (assign != std::string_view::npos) {
      result_.Values[&option - kOptions] = std::string(argument.substr(assign + 1));
    } else if (++at_ < argc_) {
      result_.Values[&option - kOptions] = argv_[at_];
    } else {
      error_ = "Missing value after '" + ValidUtf8(std::string(argument)) + "'.";
    }
  }

  const int argc_;
  char** const argv_;
  int at_ = 1;
  TArguments result_;
  std::string error_;  // the last one found
  std::vector<std::string> unknown_;
};

// --help and --version, answered here; false when neither was asked.
bool Answered(const TArguments& arguments, char** argv) {
  if (arguments.Set[kOptHelp]) {
    std::printf(kHelpText, argv[0]);
    return true;
  }
  if (arguments.Set[kOptVersion]) {
    std::puts("quorvane " QUORVANE_VERSION);
    return true;
  }
  return false;
}

// --list-outputs alone, or one of --full, --geometry, --select, --window and --all (which may
// take a --full or a --geometry of the desktop).
void ReadMode(const TArguments& arguments, TRequest& request) {
  const auto& set = arguments.Set;
  if (set[kOptListOutputs]) {
    for (TOptionId other : {kOptFull, kOptGeometry, kOptSelect, kOptWindow, kOptAll, kOptOutput, kOptQuality,
                            kOptPointer, kOptClipboard, kOptFormat, kOptDelay})
      if (set[other]) throw EUsage("--list-outputs takes no other option. Try quorvane --help.");
    if (!arguments.Files.empty())
      throw EUsage("--list-outputs writes no FILE. Try quorvane --help.");
    request.Mode = TMode::ListOutputs;
    return;
  }
  request.All = set[kOptAll];
  request.Pointer = set[kOptPointer];
  request.Output = arguments.Values[kOptOutput];
  if (set[kOptOutput] && request.Output.empty())
    throw EUsage("Missing output NAME after --output. Try quorvane --list-outputs.");
  const int modes = set[kOptFull] + set[kOptGeometry] + set[kOptSelect] + set[kOptWindow];
  const bool alone = modes == 1 || (request.All && modes == 0);
  if (!alone || (request.All && set[kOptWindow]))
    throw EUsage(
        "Choose one of --full, --geometry, --select, --window and --all. Try quorvane --help.");
  if (set[kOptOutput] && (request.All || set[kOptWindow]))
    throw EUsage(std::string("--output does not go with ") + (request.All ? "--all" : "--window") +
                 ". Try quorvane --help.");
  if (set[kOptWindow]) request.Mode = TMode::Window;
  if (arguments.Set[kOptGeometry]) {
    request.Mode = TMode::Box;
    request.GeometryText = arguments.Values[kOptGeometry];
    const auto box = ParseGeometry(request.GeometryText);
    if (!box)
      throw EUsage("Invalid geometry " + Quoted(ValidUtf8(request.GeometryText)) +
                   ": expected WxH+X+Y, such as 640x480+0+0");
    request.Box = *box;
  } else if (arguments.Set[kOptSelect]) {
    request.Mode = TMode::Select;
  }
}

void ReadDelay(const TArguments& arguments, TRequest& request) {
  if (!arguments.Set[kOptDelay]) return;
  const std::string& text = arguments.Values[kOptDelay];
  const auto wait = ParseDelay(text);
  if (wait) {
    request.Delay = *wait;
    return;
  }
  static_assert(kMaxDelaySeconds == 86400, "the message names the limit");
  if (ParseSeconds(text))
    throw EUsage("Invalid delay " + Quoted(ValidUtf8(text)) +
                 ": the longest is 86,400 seconds, a day");
  throw EUsage("Invalid delay " + Quoted(ValidUtf8(text)) + ": expected seconds, such as 2 or 0.5");
}

const char* FormatName(TFileFormat format) {
  switch (format) {
    case TFileFormat::Png:
      return "PNG";
    case TFileFormat::Jpeg:
      return "JPEG";
    case TFileFormat::Bmp:
      break;
  }
  return "BMP";
}

// --quality, checked against the format the grab is written in.
void ReadQuality(const TArguments& arguments, TRequest& request) {
  if (!arguments.Set[kOptQuality]) return;
  const std::string& text = arguments.Values[kOptQuality];
  const std::optional<int> quality = ParseQuality(text);
  if (!quality)
    throw EUsage("Invalid quality " + Quoted(ValidUtf8(text)) +
                 ": expected a whole number from 1 to 100");
  if (request.File.empty() && !request.OwnName)
    throw EUsage("--quality is for JPEG files, and the clipboard holds PNG and BMP");
  if (request.Format != TFileFormat::Jpeg)
    throw EUsage(std::string("--quality is for JPEG files, and this grab is written as ") +
                 FormatName(request.Format) + ": name the file .jpg or add --format jpeg");
  request.Quality = *quality;
}

// FILE, and the format it is written in. Without FILE only the clipboard is written, or, without
// --clipboard, a file of the command's own name.
void ReadFile(const TArguments& arguments, TRequest& request) {
  std::optional<TFileFormat> asked;
  if (arguments.Set[kOptFormat]) {
    const std::string& text = arguments.Values[kOptFormat];
    asked = ParseFormat(text);
    if (!asked)
      throw EUsage("Invalid format " + Quoted(ValidUtf8(text)) + ": expected png, bmp or jpeg");
  }
  const std::vector<std::string>& files = arguments.Files;
  if (files.empty()) {
    request.OwnName = !request.Clipboard;
    request.Format = asked.value_or(request.OwnName ? TFileFormat::Png : TFileFormat::Bmp);
    return;
  }
  if (files.size() > 1) throw EUsage("Too many arguments: only one FILE is written");
  request.File = files.front();
  if (request.File.empty())
    throw EUsage("Missing FILE: the file to write, or - for standard output");
  if (!asked && !ToStdout(request)) {
    const std::string_view other = OtherImageFormat(request.File);
    if (!other.empty())
      throw EUsage("Cannot write " + std::string(other) + ": " + Quoted(ValidUtf8(request.File)) +
                   " names that format; the formats are BMP, PNG and JPEG, chosen by the name's "
                   "extension or by --format bmp, png or jpeg");
  }
  request.Format = FormatFor(asked, request.File);
  // Said before the grab, where the save would only say that it cannot create the file.
  struct stat status;
  if (!ToStdout(request) && ::stat(request.File.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
    throw EUsage(WithFileName("%s is a folder: name the file to write in it",
                              AbsoluteFileName(request.File)));
  if (ToStdout(request) && ::isatty(STDOUT_FILENO))
    throw EUsage(
        "Standard output is a terminal: redirect it to a file or a pipe to write the picture "
        "there");
}

// Null when the arguments asked for --help or --version, which are answered here.
std::unique_ptr<TRequest> Parse(int argc, char** argv) {
  const TArguments arguments = ParseArguments(argc, argv);
  if (!arguments.Error.empty()) throw EUsage(arguments.Error + " Try quorvane --help.");
  if (Answered(arguments, argv)) return nullptr;

  auto request = std::make_unique<TRequest>();
  ReadMode(arguments, *request);
  if (request->Mode == TMode::ListOutputs) return request;
  ReadDelay(arguments, *request);
  request->Clipboard = arguments.Set[kOptClipboard];
  ReadFile(arguments, *request);
  ReadQuality(arguments, *request);
  return request;
}

Profile* gProfile = nullptr;  // while a command runs
void Mark(const char* phase) {
  if (gProfile) gProfile->Mark(phase);
}

std::string ReportLine(const std::string& message) {
  std::string line = WithFullStop(message);
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  return "quorvane: " + line + "\n";
}

// An X server that takes the connection but answers nothing (one that was stopped) holds Xlib
// for ever: the command gives up on it after this. A live one answers in milliseconds, and the
// grab's largest read takes a fraction of a second.
constexpr std::chrono::seconds kDisplayAnswerTime{10};
// Null where the backend bounds its waits itself (Wayland's device, the portal's).
std::unique_ptr<platform::support::TProcessDeadline> WaitForTheDisplay() {
  const std::string message = platform::ThePlatform().DidNotAnswerMessage();
  if (message.empty()) return nullptr;
  return std::make_unique<platform::support::TProcessDeadline>(
      platform::support::WaitBound(kDisplayAnswerTime), ReportLine(message), STDERR_FILENO,
      kExitFailure);
}

using TDeadline = std::unique_ptr<platform::support::TProcessDeadline>;

// The display opened and the delay waited; the bound on the display's answers, which holds again
// after the delay.
TDeadline Connect(const TRequest& request, const std::function<void()>& beforeTheDelay = {}) {
  TDeadline waiting = WaitForTheDisplay();
  OpenDisplay();
  Mark("connect");
  if (beforeTheDelay) beforeTheDelay();
  if (request.Delay.count() > 0) {
    waiting.reset();
    std::this_thread::sleep_for(request.Delay);
    Mark("delay");
    waiting = WaitForTheDisplay();
  }
  return waiting;
}

TRect ScreenRect(ScreenDevice& device) {
  const int width = device.Width();
  return Rect(0, 0, width, device.Height());
}

// The box of the screen as a bitmap: the device's buffer becomes the bitmap's pixels where they
// lie, as the window program's grab ends.
void Grab(ScreenDevice& device, const TRect& box, TBitmap& grab) {
  grab.SetWidth(box.Width());
  grab.SetHeight(box.Height());
  grab.AdoptPixels(device.Read(box));
  Mark("grab");
}

// Grab for a PNG file: the file is encoded while the screen is read, each band of it as soon as
// its rows are there, on the processors the read leaves idle (the read mostly waits for the
// server), so that a one-shot grab's read and encoding overlap. Returns the file's bytes.
std::vector<std::uint8_t> GrabAsPng(ScreenDevice& device, const TRect& box, TBitmap& grab) {
  grab.SetWidth(box.Width());
  grab.SetHeight(box.Height());
  TArrivingRows rows;
  std::vector<std::uint8_t> png;
  std::exception_ptr failure;
  std::shared_ptr<PixelBuffer> pixels;
  {
    std::jthread encoder;  // joined before the rows it waits for go: declared after them
    try {
      pixels = device.ReadArriving(box, rows, [&](const std::shared_ptr<PixelBuffer>& read) {
        encoder = std::jthread([&, read] {
          try {
            PngOptions options;
            options.Arriving = &rows;
            png = EncodePng(*read, options);
          } catch (...) {
            failure = std::current_exception();
          }
        });
      });
    } catch (...) {
      rows.Fail();  // the read's failure is the one to tell; the encoder stops waiting
      throw;
    }
    Mark("grab");
  }
  Mark("encode");
  if (failure) std::rethrow_exception(failure);
  grab.AdoptPixels(std::move(pixels));
  return png;
}

// The output called `name`, or the primary one for no name. An unknown name is a mistake in the
// arguments, told with the names there are.
const TOutputInfo& FindOutput(const std::vector<TOutputInfo>& outputs, const std::string& name) {
  for (const TOutputInfo& output : outputs)
    if (name.empty() ? output.Primary : output.Name == name) return output;
  if (name.empty()) return outputs.front();
  std::string names;
  for (const TOutputInfo& output : outputs) names += (names.empty() ? "" : ", ") + output.Name;
  throw EUsage("Unknown output " + Quoted(ValidUtf8(name)) + ": the outputs are " + names);
}

// The area of the desktop that the request covers, in its layout.
TRect TargetArea(const TRequest& request, const std::vector<TOutputInfo>& outputs) {
  const TRect desktop = LayoutBounds(outputs);
  const TOutputInfo* output = request.All ? nullptr : &FindOutput(outputs, request.Output);
  const TRect within = output ? output->Layout : desktop;
  if (request.Mode != TMode::Box) return within;
  const TRect box = output ? BoxWithin(request.Box, within) : Intersect(request.Box, desktop);
  if (box.IsEmpty())
    throw Exception("The geometry " + request.GeometryText + " has no pixel on " +
                    (output ? "the output " + output->Name : std::string("the desktop")) + " (" +
                    std::to_string(within.Width()) + "x" + std::to_string(within.Height()) + ").");
  return box;
}

// Outputs of different scales in one picture: the lower ones are enlarged, which the user
// should know of. What counts is an output's device pixels to a unit of the layout: a desktop
// that lays its outputs out in device pixels (GNOME's physical layout mode) shows each at its
// own pixels whatever the scale its windows are drawn at.
void SayWhenScalesDiffer(const std::vector<TOutputInfo>& outputs, const TRect& area) {
  double lowest = 0, highest = 0;
  for (const TOutputInfo& output : outputs) {
    if (Intersect(output.Layout, area).IsEmpty() || output.Layout.Width() <= 0) continue;
    const double density = static_cast<double>(output.PixelWidth) / output.Layout.Width();
    lowest = lowest == 0 ? density : std::min(lowest, density);
    highest = std::max(highest, density);
  }
  if (highest - lowest < 1e-3) return;
  char scale[32];
  std::snprintf(scale, sizeof scale, "%g", highest);
  Report(std::string("The outputs have different scales: the picture is drawn at the highest, ") +
         scale);
}

// A grab of the desktop beyond the primary screen: the bound on the display's answers, which
// still holds; the outputs; the area of the layout grabbed; its picture.
struct TDesktopGrab {
  TDeadline Waiting;
  std::vector<TOutputInfo> Outputs;
  TRect Area;
  TBitmap Grab;
};

void GrabDesktop(const TRequest& request, TDesktopGrab& grab) {
  // An unknown name is told before the delay, not after it. (The device is the one that
  // connecting installed.)
  grab.Waiting = Connect(request, [&] {
    if (!request.Output.empty()) FindOutput(CurrentScreenDevice().Outputs(), request.Output);
  });
  ScreenDevice& device = CurrentScreenDevice();
  std::shared_ptr<PixelBuffer> pixels;
  if (request.Mode == TMode::Window) {
    // Where the window is, is the device's to know (KWin hands out its picture, not its place).
    pixels = device.ReadFocusedWindow(request.Pointer);
  } else {
    grab.Outputs = device.Outputs();
    grab.Area = TargetArea(request, grab.Outputs);
    SayWhenScalesDiffer(grab.Outputs, grab.Area);
    pixels = device.ReadDesktop(grab.Area, request.Pointer);
  }
  Mark("grab");
  grab.Grab.SetWidth(pixels->Width());
  grab.Grab.SetHeight(pixels->Height());
  grab.Grab.AdoptPixels(std::move(pixels));
}

// Another output, all of them, the focused window, or any of these with the pointer.
int RunDesktopGrab(const TRequest& request) {
  TDesktopGrab desktop;
  GrabDesktop(request, desktop);
  desktop.Waiting.reset();
  Deliver(desktop.Grab, request);
  return kExitOk;
}

int ListOutputs() {
  std::unique_ptr<platform::support::TProcessDeadline> waiting = WaitForTheDisplay();
  OpenDisplay();
  std::string text;
  for (const TOutputInfo& output : CurrentScreenDevice().Outputs()) text += OutputLine(output);
  waiting.reset();
  std::fputs(text.c_str(), stdout);
  if (std::fflush(stdout) != 0 || std::ferror(stdout))
    throw Exception("Cannot write the list of outputs to standard output");
  return kExitOk;
}

int RunGrab(const TRequest& request) {
  if (request.Mode == TMode::ListOutputs) return ListOutputs();
  if (request.OfTheDesktop()) return RunDesktopGrab(request);
  TDeadline waiting = Connect(request);
  ScreenDevice& device = CurrentScreenDevice();
  const TRect screen = ScreenRect(device);
  const TRect box = request.Mode == TMode::Full ? screen : Intersect(request.Box, screen);
  if (request.Mode == TMode::Box && box.IsEmpty())
    throw Exception("The geometry " + request.GeometryText +
                    " has no pixel on the primary screen (" + std::to_string(screen.Width()) + "x" +
                    std::to_string(screen.Height()) + ").");
  // The device contexts and canvases on the way from the screen to the bitmap are the forms'.
  TBitmap grab;
  std::vector<std::uint8_t> png;
  if (request.Format == TFileFormat::Png && !request.Clipboard)
    png = GrabAsPng(device, box, grab);
  else
    Grab(device, box, grab);
  waiting.reset();
  Deliver(grab, request, std::move(png));
  return kExitOk;
}

// The box marked on the overlay over `screens` (none: the primary one, `grabbed` where the
// device named it) showing `grab`, and that box cut from the same grab, so that the file holds
// exactly the pixels the user saw between the corners.
int MarkAndDeliver(TBitmap& grab, const std::vector<TOverlayScreen>& screens,
                   const std::string& grabbed, TDeadline& waiting, const TRequest& request) {
  const PixelBuffer* pixels = grab.Pixels();
  if (!pixels) throw Exception(SNoGrabToSave);
  // Bounded until the picture is shown; the user then takes the time they need.
  const std::optional<TRect> box =
      platform::ThePlatform().MarkRegion(*pixels, screens, grabbed, [&] {
        Mark("overlay");
        waiting.reset();
      });
  Mark("marking");
  if (!box) return kExitCancelled;
  TBitmap region;
  region.SetWidth(box->Width());
  region.SetHeight(box->Height());
  region.Canvas()->CopyRect(Rect(0, 0, box->Width(), box->Height()), grab.Canvas(), *box);
  Deliver(region, request);
  return kExitOk;
}

// --select over another output, over the whole desktop, or with the pointer drawn in: the frozen
// picture is the desktop grab that --output, --all or --pointer gives, and each output of it
// shows its part.
int RunDesktopSelection(const TRequest& request) {
  TDesktopGrab desktop;
  GrabDesktop(request, desktop);
  std::vector<TOverlayScreen> screens;
  for (const TOutputInfo& output : desktop.Outputs) {
    const TRect part = PictureRectOf(output.Layout, desktop.Area, desktop.Grab.Width(),
                                     desktop.Grab.Height());
    if (!Intersect(output.Layout, desktop.Area).IsEmpty() && !part.IsEmpty())
      screens.push_back({output.Name, output.Layout, part});
  }
  if (screens.empty()) throw Exception("No output shows the desktop's picture");
  return MarkAndDeliver(desktop.Grab, screens, {}, desktop.Waiting, request);
}

// --select on the window system's overlay of the primary output, from the primary's own grab.
int RunSelection(const TRequest& request) {
  if (request.OfTheDesktop()) return RunDesktopSelection(request);
  TDeadline waiting = Connect(request);
  ScreenDevice& device = CurrentScreenDevice();
  TBitmap grab;
  Grab(device, ScreenRect(device), grab);
  return MarkAndDeliver(grab, {}, device.ReadOutput(), waiting, request);
}

// A write that fails (a full disk) names the file, as a file that cannot be created does: a
// command may be one of many in a script.
template <typename Save>
void NamingTheFile(const std::string& file, const Save& save) {
  try {
    save();
  } catch (const EWriteError& e) {
    throw EWriteError(e.Message() + WithFileName(": %s", AbsoluteFileName(file)));
  }
}

// A write to standard output that failed because its reader closed the pipe (`| head -c100`)
// becomes EReaderGone; any other failure stays what it was.
template <typename Write>
void ToStandardOutput(const Write& write) {
  try {
    write();
  } catch (const EWriteError&) {
    struct stat out {};
    pollfd state{STDOUT_FILENO, POLLOUT, 0};
    // A pipe without a reader polls as an error, a socket whose peer went as hung up.
    if (::fstat(STDOUT_FILENO, &out) == 0 && (S_ISFIFO(out.st_mode) || S_ISSOCK(out.st_mode)) &&
        ::poll(&state, 1, 0) == 1 && (state.revents & (POLLERR | POLLHUP)))
      throw EReaderGone(SWriteError);
    throw;
  }
}

// The value that a line of user-dirs.dirs gives `key`, read as xdg-user-dirs writes and reads it:
// KEY="$HOME/..." or KEY="/...", a backslash taking the next character as it is. Anything else
// (another variable, a relative path, no quotes) is not a folder of the user's.
std::optional<std::string> UserDirValue(std::string_view line, std::string_view key,
                                        const std::string& home) {
  const auto skipBlanks = [&] {
    while (!line.empty() && (line[0] == ' ' || line[0] == '\t')) line.remove_prefix(1);
  };
  skipBlanks();
  if (!line.starts_with(key)) return std::nullopt;
  line.remove_prefix(key.size());
  skipBlanks();
  if (!line.starts_with('=')) return std::nullopt;
  line.remove_prefix(1);
  skipBlanks();
  if (!line.starts_with('"')) return std::nullopt;
  line.remove_prefix(1);
  std::string value;
  if (line.starts_with("$HOME/") || line.starts_with("$HOME\"")) {
    if (home.empty()) return std::nullopt;
    value = home;
    line.remove_prefix(5);
  } else if (!line.starts_with('/')) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < line.size() && line[i] != '"'; ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) ++i;
    value += line[i];
  }
  return value;
}

bool IsFolder(const std::string& path) {
  struct stat status;
  return !path.empty() && ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Under a name of the command's own in the pictures folder, the first of the grab's second's
// names that no file has; the path that was written.
std::string SaveUnderOwnName(TFileFormat format,
                             const std::function<bool(const TBlockWriter&)>& write) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  const std::string folder = PicturesFolder();
  // Names enough for any burst of grabs in one second; beyond them, something else is wrong.
  constexpr int kNames = 10000;
  for (int n = 0; n < kNames; ++n) {
    const std::string name = ScreenshotName(local, n, format);
    const std::string path = folder.empty() ? name : folder + "/" + name;
    bool saved = false;
    NamingTheFile(path, [&] { saved = SaveNewFileAtomically(path, write); });
    if (saved) return AbsoluteFileName(path);
  }
  const std::string last = ScreenshotName(local, kNames, format);
  throw EFCreateError(
      WithFileName(SFCreateError, AbsoluteFileName(folder.empty() ? last : folder + "/" + last)));
}

}  // namespace

std::string PicturesFolder() {
  const char* homeVariable = std::getenv("HOME");
  const std::string home = homeVariable && homeVariable[0] == '/' ? homeVariable : "";
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is no folder of the user's: the base directory rules ignore it.
  const std::string configFolder = config && config[0] == '/' ? config
                                   : home.empty()             ? ""
                                                              : home + "/.config";
  std::optional<std::string> pictures;
  if (!configFolder.empty()) {
    std::ifstream dirs(configFolder + "/user-dirs.dirs");
    // The last line that sets it, as the shell that sources the file would take it.
    for (std::string line; std::getline(dirs, line);)
      if (auto value = UserDirValue(line, "XDG_PICTURES_DIR", home)) pictures = std::move(value);
  }
  if (pictures && IsFolder(*pictures)) return *pictures;
  if (IsFolder(home + "/Pictures")) return home + "/Pictures";
  return {};
}

std::string ScreenshotName(const std::tm& time, int n, TFileFormat format) {
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "Screenshot_%Y%m%d_%H%M%S", &time);
  std::string name = stamp;
  if (n > 0) {
    name += '-';  // not "-" + the number: GCC 12 sees a false overlap there (-Wrestrict)
    name += std::to_string(n);
  }
  switch (format) {
    case TFileFormat::Png:
      return name + ".png";
    case TFileFormat::Jpeg:
      return name + ".jpg";
    case TFileFormat::Bmp:
      break;
  }
  return name + ".bmp";
}

std::optional<int> ParseQuality(std::string_view text) {
  if (text.empty() || text.size() > 3) return std::nullopt;
  int quality = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    quality = quality * 10 + (c - '0');
  }
  if (quality < 1 || quality > 100) return std::nullopt;
  return quality;
}

TArguments ParseArguments(int argc, char** argv) {
  return TArgumentParser(argc, argv).Parse();
}

void OpenDisplay() {
  if (UseScreenForOneGrab()) return;
  throw Exception(platform::ThePlatform().ScreenProblem());
}

void WriteGrab(TBitmap& grab, const TSelectRequest& request, std::vector<std::uint8_t> png) {
  const std::string& file = request.File;
  // A failed write to standard output is seen here, as its error, rather than ending the
  // process wherever it happens.
  if (file == "-") std::signal(SIGPIPE, SIG_IGN);
  // Encoded (or, for BMP, converted) before anything touches the disk, so that a failure leaves
  // nothing there.
  std::optional<TBmpImage> bmp;
  std::vector<std::uint8_t> bytes;
  if (request.Format == TFileFormat::Bmp) {
    bmp.emplace(grab);
  } else {
    const std::shared_ptr<PixelBuffer> pixels = grab.ReleasePixels();
    if (!pixels) throw Exception(SNoGrabToSave);
    bytes = request.Format != TFileFormat::Png ? EncodeJpeg(*pixels, request.Quality)
            : png.empty()                      ? EncodePng(*pixels)
                                               : std::move(png);
  }
  Mark(request.Format == TFileFormat::Bmp ? "convert" : "encode");
  const std::function<bool(const TBlockWriter&)> write = [&](const TBlockWriter& block) {
    return bmp ? bmp->Write(block) : block(bytes.data(), bytes.size());
  };
  if (file == "-") {
    ToStandardOutput([&] {
      if (!write([](const void* data, std::uint64_t size) {
            return WriteAll(STDOUT_FILENO, data, size);
          }))
        throw EWriteError(SWriteError);
    });
  } else if (!request.OwnName) {
    NamingTheFile(file, [&] { SaveFileAtomically(file, write); });
  } else {
    const std::string path = SaveUnderOwnName(request.Format, write);
    std::printf("%s\n", path.c_str());
    std::fflush(stdout);
  }
  Mark("save");
}

void EndAsTheClosedPipeDoes() {
  std::signal(SIGPIPE, SIG_DFL);
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  ::pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
  std::raise(SIGPIPE);
  std::_Exit(128 + SIGPIPE);  // as the shell would show it, should the signal not end us
}

void Deliver(TBitmap& grab, const TSelectRequest& request, std::vector<std::uint8_t> png) {
  const bool toFile = !request.File.empty() || request.OwnName;
  if (!request.Clipboard) return WriteGrab(grab, request, std::move(png));
  const PixelBuffer* pixels = grab.Pixels();
  if (!pixels) throw Exception(SNoGrabToSave);
  // Encoded before the file takes the pixels (without a file, the BMP takes them); served only
  // once the file is written, so that a failed save leaves the clipboard as it was.
  const std::vector<TClipboardFormat> formats =
      toFile ? ClipboardFormatsFor(*pixels) : ClipboardFormatsFor(grab.ReleasePixels());
  Mark("clipboard-encode");
  if (toFile) WriteGrab(grab, request);
  platform::ThePlatform().ServeClipboardInBackground(formats);
  Mark("clipboard");
}

void Report(const std::string& message) {
  std::fputs(ReportLine(message).c_str(), stderr);
}

void RunClipboardServer(int argc, char** argv) {
  const std::optional<platform::support::TClipboardServerStart> start =
      platform::support::AcceptClipboardServerStart(argc, argv);
  if (!start) {
    Report(std::string(platform::support::kClipboardServerArgument) +
           " is for the program's own use");
    ::_exit(kExitFailure);
  }
  // The same window system as its starter's: chosen from the same environment.
  platform::ThePlatform().ServeClipboard(start->Formats, start->Ready);
  // Nothing of the program's to end: the server made none of its objects.
  ::_exit(kExitOk);
}

std::optional<TRect> ParseGeometry(std::string_view text) {
  // Each number: decimal digits only (no sign, no spaces), so "10x-5+0+0" and " 10x5+0+0" fail.
  std::size_t at = 0;
  const auto number = [&](std::int64_t& value) {
    const std::size_t start = at;
    value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      value = std::min<std::int64_t>(value * 10 + (text[at] - '0'), std::int64_t{1} << 40);
      ++at;
    }
    return at > start;
  };
  const auto literal = [&](char c) { return at < text.size() && text[at++] == c; };
  std::int64_t w, h, x, y;
  if (!number(w) || !literal('x') || !number(h) || !literal('+') || !number(x) || !literal('+') ||
      !number(y) || at != text.size())
    return std::nullopt;
  if (w <= 0 || h <= 0) return std::nullopt;
  static constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  const auto clamp = [](std::int64_t v) { return static_cast<std::int32_t>(std::min(v, kMax)); };
  return Rect(clamp(x), clamp(y), clamp(x + w), clamp(y + h));
}

std::optional<TFileFormat> ParseFormat(std::string_view text) {
  const auto is = [text](std::string_view name) { return EqualsLower(text, name); };
  if (is("png")) return TFileFormat::Png;
  if (is("bmp")) return TFileFormat::Bmp;
  if (is("jpeg") || is("jpg")) return TFileFormat::Jpeg;
  return std::nullopt;
}

std::string_view OtherImageFormat(std::string_view file) {
  struct TKnown {
    std::string_view Extension, Format;
  };
  // What a user may expect a screenshot tool to write, and the usual names of the rest.
  static constexpr TKnown kOthers[] = {
      {"gif", "GIF"},   {"jxl", "JPEG XL"}, {"jp2", "JPEG 2000"}, {"j2k", "JPEG 2000"},
      {"tif", "TIFF"},  {"tiff", "TIFF"},   {"webp", "WebP"},     {"avif", "AVIF"},
      {"heic", "HEIF"}, {"heif", "HEIF"},   {"ppm", "PPM"},       {"pgm", "PGM"},
      {"pbm", "PBM"},   {"pnm", "PNM"},     {"pam", "PAM"},       {"xpm", "XPM"},
      {"xbm", "XBM"},   {"xwd", "XWD"},     {"tga", "TGA"},       {"ico", "ICO"},
      {"icns", "ICNS"}, {"qoi", "QOI"},     {"exr", "OpenEXR"},   {"hdr", "Radiance HDR"},
      {"pcx", "PCX"},   {"psd", "PSD"},     {"xcf", "XCF"},       {"svg", "SVG"},
      {"dds", "DDS"},   {"jng", "JNG"},     {"mng", "MNG"},       {"apng", "APNG"},
  };
  const std::string_view extension = Extension(file);
  for (const TKnown& other : kOthers)
    if (EqualsLower(extension, other.Extension)) return other.Format;
  return {};
}

std::string OutputLine(const TOutputInfo& output) {
  const TRect& r = output.Layout;
  char scale[32];
  std::snprintf(scale, sizeof scale, "%g", output.Scale);
  return output.Name + " " + std::to_string(r.Width()) + "x" + std::to_string(r.Height()) + "+" +
         std::to_string(r.Left) + "+" + std::to_string(r.Top) + " " +
         std::to_string(output.PixelWidth) + "x" + std::to_string(output.PixelHeight) + " " +
         scale + " " + TransformName(output.Transform) + (output.Primary ? " primary" : "") + "\n";
}

TRect BoxWithin(const TRect& box, const TRect& within) {
  // In 64 bits: a box at the coordinate range's end moved by the output's place.
  const auto moved = [](std::int64_t v, int by) {
    return static_cast<int>(std::min<std::int64_t>(v + by, std::numeric_limits<int>::max()));
  };
  return Intersect(Rect(moved(box.Left, within.Left), moved(box.Top, within.Top),
                        moved(box.Right, within.Left), moved(box.Bottom, within.Top)),
                   within);
}

TFileFormat FormatFor(std::optional<TFileFormat> asked, std::string_view file) {
  if (asked) return *asked;
  if (HasPngSuffix(file)) return TFileFormat::Png;
  const std::string_view extension = Extension(file);
  for (std::string_view jpeg : {"jpg", "jpeg", "jpe", "jfif"})
    if (EqualsLower(extension, jpeg)) return TFileFormat::Jpeg;
  return TFileFormat::Bmp;
}

std::optional<double> ParseSeconds(std::string_view text) {
  // Digits with at most one point, at least one digit; from_chars would also take "1e3", "inf"
  // and "-0", which are no way to write a delay.
  int digits = 0, points = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9')
      ++digits;
    else if (c == '.')
      ++points;
    else
      return std::nullopt;
  }
  if (digits == 0 || points > 1) return std::nullopt;
  double seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return seconds;
}

std::optional<std::chrono::milliseconds> ParseDelay(std::string_view text) {
  const std::optional<double> seconds = ParseSeconds(text);
  if (!seconds || *seconds > kMaxDelaySeconds) return std::nullopt;
  return std::chrono::milliseconds(static_cast<std::int64_t>(*seconds * 1000 + 0.5));
}

int RunCommandLine(int argc, char** argv, TSelectRunner select, TWindowProgram windows) {
  Profile profile;
  gProfile = &profile;
  struct Forget {
    ~Forget() { gProfile = nullptr; }
  } forget;
  // At a file-size limit (ulimit -f) a write then fails with EFBIG and is reported, naming the
  // file, rather than the process ending without a word.
  std::signal(SIGXFSZ, SIG_IGN);
  try {
    const std::unique_ptr<TRequest> request = Parse(argc, argv);
    Mark("arguments");
    if (!request) return kExitOk;
    // A missing libjpeg is said before the grab, the delay or the selection, not after them.
    if (request->Format == TFileFormat::Jpeg && (!request->File.empty() || request->OwnName))
      LoadJpegLibrary();
    // The first question to the window system: its library may be missing, its compositor gone.
    if (windows && request->Mode != TMode::Select &&
        platform::ThePlatform().GrabNeedsWindowProgram())
      return windows(argv);
    // Before the grab: a clipboard that cannot be had is an error at once, not after a selection.
    if (request->Clipboard) platform::ThePlatform().CheckClipboard();
    if (request->Mode == TMode::Select) {
      if (platform::ThePlatform().MarksRegionOnOverlay()) return RunSelection(*request);
      // Where only the window program can grab, it knows whether the overlay can be shown.
      if (windows && platform::ThePlatform().GrabNeedsWindowProgram()) return windows(argv);
      // The selection window is the window program's: of the primary screen, as its region
      // command is.
      if (request->OfTheDesktop())
        throw EUsage(std::string(!request->Output.empty() ? "--output"
                                 : request->All           ? "--all"
                                                          : "--pointer") +
                     " does not go with --select on this desktop: its selection window shows "
                     "the primary screen only");
      return select(argv, *request);
    }
    return RunGrab(*request);
  } catch (const EReaderGone&) {
    EndAsTheClosedPipeDoes();
  } catch (const EAbort& e) {
    Report(e.what());
    return kExitCancelled;
  } catch (const std::exception& e) {
    Report(e.what());
    return kExitFailure;
  }
}

}  // namespace quorvane

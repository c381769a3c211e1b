#pragma once
// The command line: one grab of the primary screen (all of it, a box of it, or a region marked on
// a frozen picture of it) written as a BMP file, by the same grab and the same writer as the
// window program's commands.
//
//   quorvane --full FILE
//   quorvane --geometry WxH+X+Y FILE
//   quorvane --select FILE
//   quorvane --delay SECONDS ... FILE       FILE "-" is standard output
//
// Apart from --select, it makes none of the window program's parts (no widgets, fonts, layouts,
// JPEG): a one-shot grab pays only for the connection, the grab and the file.
#include <chrono>
#include <optional>
#include <string_view>

#include "vcl/Types.h"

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

// --delay: seconds as a plain non-negative decimal number ("2", "0.3", ".5"), at most a day;
// nullopt for anything else.
std::optional<std::chrono::milliseconds> ParseDelay(std::string_view text);

// Runs the command line that `argv` asks for and returns the process's exit status. main() calls
// it whenever there is any argument, so that without one the window program starts as before.
int RunCommandLine(int argc, char** argv);

}  // namespace quorvane

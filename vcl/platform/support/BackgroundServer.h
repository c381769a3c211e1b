#pragma once
// A clipboard server that outlives the command that starts it, as the usual clipboard tools run
// theirs. A process with one thread forks it; one with others (the window program, with Qt's
// threads) starts it as a fresh process of its own executable (posix_spawn), since a child forked
// beside threads may find a lock (malloc's, Xlib's) held for ever by a thread that the fork did
// not copy. The picture then reaches it in a sealed memfd. Either way it reports through a pipe
// once it serves, or why it cannot.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "vcl/core/ClipboardData.h"

namespace vcl::platform::support {

// The argument that starts the server: `PROGRAM --clipboard-server`, the formats as descriptor 3,
// the report pipe as descriptor 4, the window system the one its starter chose (from the same
// environment). A starter of this file's own passes them; no person types them, and the command
// line's help does not name them.
inline constexpr const char* kClipboardServerArgument = "--clipboard-server";

// How long a server may take to connect and take the clipboard before it gives up on its window
// system, which is then stuck (stopped, hung); a live one answers in milliseconds.
inline constexpr std::chrono::seconds kServerAnswerTime{10};

// A platform's server: serves `formats`, reports on `ready` (ReportServing or ReportFailure) and
// returns only when it ends.
using TClipboardServe = void (*)(const std::vector<TClipboardFormat>& formats, int ready);

// In the starting process: starts `serve` with `formats` (in a fresh process: the server mode,
// which must then call the same `serve`) and returns once it serves, with its process id. The
// server is detached: a session of its own, none of this process's streams or descriptors, the root
// folder as its folder, no parent to wait for it (init reaps it). Throws Exception with the
// server's own reason when it cannot serve, or with `failure` when it ended without one or did not
// report in time.
int StartClipboardServer(TClipboardServe serve, const std::vector<TClipboardFormat>& formats,
                         const std::string& failure);

// In the server process, first thing in main.
bool IsClipboardServer(int argc, char** argv);
struct TClipboardServerStart {
  std::vector<TClipboardFormat> Formats;  // over the memfd's mapping, which stays for the process
  int Ready = -1;                         // for ReportServing or ReportFailure
};
// The start that the starter handed over, once the process is on its own (its starter's child
// has ended, so the starter can wait for it). Nullopt when descriptor 3 holds no sealed formats:
// this was no start of StartClipboardServer's.
std::optional<TClipboardServerStart> AcceptClipboardServerStart(int argc, char** argv);
// The server serves: its starter returns. The server keeps running.
void ReportServing(int ready);
// The server cannot serve, for the reason `why`, which its starter throws.
void ReportFailure(int ready, const std::string& why);
// What ReportFailure writes, for a report made from a signal handler (Deadline.h).
std::string FailureReport(const std::string& why);

}  // namespace vcl::platform::support

#pragma once
// A connection to the compositor named by WAYLAND_DISPLAY, made without libwayland's own
// complaints ("XDG_RUNTIME_DIR is invalid") on standard error: the caller says why it failed, in
// the program's one line. And waits for the compositor with a deadline: libwayland's own
// (wl_display_roundtrip, wl_display_dispatch) wait for ever for one that was stopped.
#include <poll.h>

// libwayland-client, before the protocols that call it.
#include "vcl/platform/wayland/WaylandLib.h"

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vcl/core/SysUtils.h"
#include "vcl/platform/support/Deadline.h"

namespace vcl::platform::wayland {

using Clock = std::chrono::steady_clock;

// A compositor that is alive answers in milliseconds; one that does not answer in this time is
// stuck, and a program that waited for ever would hang with it. Waits take it through WaitBound.
inline constexpr std::chrono::milliseconds kAnswerTimeout{5000};

inline std::string DisplayName() {
  const char* name = std::getenv("WAYLAND_DISPLAY");
  return name && *name ? name : "wayland-0";
}

inline std::string DidNotAnswerMessage() {
  return "The Wayland compositor " + DisplayName() + " did not answer";
}

// The compositor that did not answer this process lately: a connection to it fails at once then,
// so that a command waits for it once, not once for each step that connects. Lately: for as long
// as a command takes, not for all the life of the window program, which may ask again later.
struct TUnanswered {
  std::string Name;
  Clock::time_point When;
};
inline constexpr std::chrono::seconds kUnansweredFor{30};
inline TUnanswered& Unanswered() {
  static TUnanswered unanswered;
  return unanswered;
}
inline bool DidNotAnswer() {
  const TUnanswered& u = Unanswered();
  return !u.Name.empty() && u.Name == DisplayName() && Clock::now() - u.When < kUnansweredFor;
}

inline wl_display* ConnectQuietly() {
  wayland::WaylandLib().wl_log_set_handler_client([](const char*, va_list) {});
  if (DidNotAnswer()) return nullptr;
  return wayland::WaylandLib().wl_display_connect(nullptr);
}

enum class TAnswer { Done, Lost, NoAnswer };

// Sends what is queued and handles the compositor's events until `done` holds, the connection
// breaks, or `deadline` passes (the compositor is then marked as one that did not answer).
template <typename Done>
TAnswer Await(wl_display* display, Clock::time_point deadline, Done done) {
  for (;;) {
    if (wayland::WaylandLib().wl_display_dispatch_pending(display) < 0) return TAnswer::Lost;
    if (done()) return TAnswer::Done;
    if (wayland::WaylandLib().wl_display_prepare_read(display) != 0) continue;
    // A full socket (a compositor that reads nothing) is waited out like a missing answer.
    const bool blocked = wayland::WaylandLib().wl_display_flush(display) < 0;
    if (blocked && errno != EAGAIN) {
      wayland::WaylandLib().wl_display_cancel_read(display);
      return TAnswer::Lost;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{wayland::WaylandLib().wl_display_get_fd(display),
             static_cast<short>(POLLIN | (blocked ? POLLOUT : 0)), 0};
    const int ready = left > 0 ? ::poll(&p, 1, static_cast<int>(left) + 1) : 0;
    if (ready > 0 && (p.revents & ~POLLOUT)) {
      if (wayland::WaylandLib().wl_display_read_events(display) < 0) return TAnswer::Lost;
      continue;
    }
    wayland::WaylandLib().wl_display_cancel_read(display);
    if (ready > 0 || (ready < 0 && errno == EINTR)) continue;
    Unanswered() = {DisplayName(), Clock::now()};
    return TAnswer::NoAnswer;
  }
}

// wl_display_roundtrip with a deadline.
inline TAnswer Roundtrip(wl_display* display, Clock::time_point deadline) {
  bool done = false;
  static constexpr wl_callback_listener kDone = {
      [](void* data, wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; }};
  wl_callback* callback = wl_display_sync(display);
  wl_callback_add_listener(callback, &kDone, &done);
  const TAnswer answer = Await(display, deadline, [&] { return done; });
  wl_callback_destroy(callback);
  return answer;
}

// The compositor's answer as an Exception where there is none: the connection to `name` lost
// (with the reason libwayland kept), or no answer in time.
[[noreturn]] inline void ThrowLost(wl_display* display, const std::string& name) {
  const int error = display ? wayland::WaylandLib().wl_display_get_error(display) : 0;
  throw Exception("The connection to the Wayland compositor " + name + " was lost" +
                  (error ? std::string(" (") + std::strerror(error) + ")" : std::string()));
}
inline void CheckAnswer(TAnswer answer, wl_display* display, const std::string& name) {
  if (answer == TAnswer::Lost) ThrowLost(display, name);
  if (answer == TAnswer::NoAnswer) throw Exception(DidNotAnswerMessage());
}

// A wl_output given back as its version allows (release since version 3).
inline void ReleaseOutput(wl_output* output, std::uint32_t version) {
  if (!output) return;
  if (version >= WL_OUTPUT_RELEASE_SINCE_VERSION)
    wl_output_release(output);
  else
    wl_output_destroy(output);
}

}  // namespace vcl::platform::wayland

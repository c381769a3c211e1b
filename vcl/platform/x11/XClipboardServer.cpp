#include "vcl/platform/x11/XClipboardServer.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "vcl/core/SysUtils.h"
#include "vcl/platform/support/BackgroundServer.h"
#include "vcl/platform/support/Deadline.h"
#include "vcl/platform/x11/XLib.h"
#include "vcl/platform/x11/XScreen.h"

namespace vcl::platform::x11 {
namespace {

using Clock = std::chrono::steady_clock;

// Each part of an INCR transfer, and the size above which one is used: a frame-sized property in
// one request would hold the server (and every other client) while it copies megabytes. Less where
// the server takes no requests that large (no BIG-REQUESTS: 256 KiB less a header).
constexpr std::size_t kChunk = 256 * 1024;

// Once another client has the clipboard, a transfer that takes no part for this long is given up:
// its paster stalled or went without a trace, and the server must not outlive its clipboard for
// it. A paster that reads takes a part in milliseconds.
constexpr std::chrono::seconds kStalled{4};

std::size_t ChunkFor(Display* display) {
  long units = x11::XLib().XExtendedMaxRequestSize(display);
  if (units == 0) units = x11::XLib().XMaxRequestSize(display);
  const std::size_t room = static_cast<std::size_t>(units) * 4 - 64;  // ChangeProperty's header
  return std::min(kChunk, room);
}

// The errors of this process's requests: a requestor that vanished makes those aimed at it fail,
// which matters only where Watch() asks (serials from `gFirstWatched` on).
unsigned long gFirstWatched = 0;
bool gWatchFailed = false;
int NoteError(Display*, XErrorEvent* error) {
  if (gFirstWatched != 0 && error->serial >= gFirstWatched) gWatchFailed = true;
  return 0;
}
// The X server went: nobody can paste any more. The server never returns into its main.
int ServerGone(Display*) {
  ::_exit(0);
}

// One INCR transfer under way: the requestor deletes the property, we write the next part. It
// belongs to one request, named by the requestor's window and the property it named.
struct TTransfer {
  Window requestor;
  Atom property, type;
  const TSharedBytes* bytes;
  std::size_t sent = 0;
  bool done = false;  // the closing empty part is written
  Clock::time_point moved = Clock::now();
};

class TSelectionServer {
 public:
  TSelectionServer(Display* display, const std::vector<TClipboardFormat>& formats)
      : display_(display), formats_(formats), chunk_(ChunkFor(display)) {
    clipboard_ = Intern("CLIPBOARD");
    targets_ = Intern("TARGETS");
    timestamp_ = Intern("TIMESTAMP");
    incr_ = Intern("INCR");
    for (const TClipboardFormat& f : formats_) types_.push_back(Intern(f.MimeType.c_str()));
    // An input-only window that is never mapped: the selection needs a window, the user sees none.
    XSetWindowAttributes attributes{};
    attributes.event_mask = PropertyChangeMask;
    window_ = x11::XLib().XCreateWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0,
                                        InputOnly, CopyFromParent, CWEventMask, &attributes);
    // Who serves the clipboard, for a person (or a test) who looks at the selection's owner.
    const long pid = ::getpid();
    x11::XLib().XChangeProperty(display_, window_, Intern("_NET_WM_PID"), XA_CARDINAL, 32,
                                PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
  }

  // ICCCM: the selection is taken at a real server time, which a property change on our own
  // window yields; CurrentTime would let an older owner's late request win.
  bool Own() {
    x11::XLib().XChangeProperty(display_, window_, timestamp_, XA_INTEGER, 32, PropModeAppend,
                                nullptr, 0);
    XEvent event;
    x11::XLib().XWindowEvent(display_, window_, PropertyChangeMask, &event);
    time_ = event.xproperty.time;
    x11::XLib().XSetSelectionOwner(display_, clipboard_, window_, time_);
    return x11::XLib().XGetSelectionOwner(display_, clipboard_) == window_;
  }

  // Until the selection is lost and the transfers under way are done or have stalled.
  void Run() {
    while (owned_ || !transfers_.empty()) {
      if (x11::XLib().XPending(display_) == 0) {
        Wait();
        continue;
      }
      XEvent event;
      x11::XLib().XNextEvent(display_, &event);
      switch (event.type) {
        case SelectionRequest:
          Answer(event.xselectionrequest);
          break;
        case SelectionClear:
          if (event.xselectionclear.selection == clipboard_) Lose();
          break;
        case PropertyNotify:
          if (event.xproperty.state == PropertyDelete) Continue(event.xproperty);
          break;
        case DestroyNotify:
          // Its transfers go with it; its id may come back as another client's window.
          std::erase_if(transfers_, [&](const TTransfer& x) {
            return x.requestor == event.xdestroywindow.window;
          });
          break;
      }
    }
  }

 private:
  Atom Intern(const char* name) { return x11::XLib().XInternAtom(display_, name, False); }

  // For the next event; once the selection is lost, no longer than until the first transfer
  // stalls.
  void Wait() {
    int timeout = -1;
    if (!owned_) {
      const auto first = std::min_element(
          transfers_.begin(), transfers_.end(),
          [](const TTransfer& a, const TTransfer& b) { return a.moved < b.moved; });
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          first->moved + kStalled - Clock::now());
      timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }
    pollfd p{ConnectionNumber(display_), POLLIN, 0};
    if (::poll(&p, 1, timeout) != 0 || owned_) return;
    const Clock::time_point now = Clock::now();
    for (auto t = transfers_.begin(); t != transfers_.end();)
      t = now - t->moved >= kStalled ? End(t) : t + 1;
  }

  void Lose() {
    owned_ = false;
    // From now on each transfer has a deadline, counted from here for those that waited already.
    for (TTransfer& t : transfers_) t.moved = Clock::now();
  }

  void Answer(const XSelectionRequestEvent& request) {
    // Clients older than ICCCM 2 name no property: the target is the property then.
    const Atom property = request.property != None ? request.property : request.target;
    // A new request into a property ends what an older one left there: its requestor has given
    // it up, or the window is another client's that got the old one's id.
    const auto old = Find(request.requestor, property);
    if (old != transfers_.end()) End(old);
    const bool served = owned_ && request.selection == clipboard_ && Put(request, property);
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = display_;
    reply.xselection.requestor = request.requestor;
    reply.xselection.selection = request.selection;
    reply.xselection.target = request.target;
    reply.xselection.property = served ? property : None;
    reply.xselection.time = request.time;
    x11::XLib().XSendEvent(display_, request.requestor, False, NoEventMask, &reply);
    x11::XLib().XFlush(display_);
  }

  bool Put(const XSelectionRequestEvent& request, Atom property) {
    if (request.target == targets_) {
      std::vector<Atom> offered{targets_, timestamp_};
      offered.insert(offered.end(), types_.begin(), types_.end());
      Change(request.requestor, property, XA_ATOM, 32, offered.data(),
             static_cast<int>(offered.size()));
      return true;
    }
    if (request.target == timestamp_) {
      const long time = static_cast<long>(time_);
      Change(request.requestor, property, XA_INTEGER, 32, &time, 1);
      return true;
    }
    const auto type = std::find(types_.begin(), types_.end(), request.target);
    if (type == types_.end()) return false;
    const TSharedBytes& bytes = formats_[type - types_.begin()].Bytes;
    const std::size_t size = bytes.Size();
    if (size <= chunk_) {
      ChangeToPart(request.requestor, property, request.target, bytes, 0, size);
      return true;
    }
    // INCR: the size first; each deletion of the property by the requestor asks for the next part.
    if (!Watch(request.requestor)) return false;
    const long announced = static_cast<long>(size);
    Change(request.requestor, property, incr_, 32, &announced, 1);
    transfers_.push_back({request.requestor, property, request.target, &bytes});
    return true;
  }

  // The requestor's property changes and its end reach us from now on; false when it is gone
  // already (a paster that vanished right after asking, or a request naming a window that never
  // was), which refuses the request: a transfer to nobody would never end.
  bool Watch(Window requestor) {
    const bool watched = std::any_of(transfers_.begin(), transfers_.end(),
                                     [&](const TTransfer& x) { return x.requestor == requestor; });
    if (watched) return true;  // its DestroyNotify would have come first
    gFirstWatched = NextRequest(display_);
    gWatchFailed = false;
    x11::XLib().XSelectInput(display_, requestor, PropertyChangeMask | StructureNotifyMask);
    x11::XLib().XSync(display_, False);
    gFirstWatched = 0;
    return !gWatchFailed;
  }

  void Change(Window window, Atom property, Atom type, int format, const void* data, int count) {
    x11::XLib().XChangeProperty(display_, window, property, type, format, PropModeReplace,
                                static_cast<const unsigned char*>(data), count);
  }

  // The property becomes `count` bytes (at most a chunk) of `bytes` from `from` on, in one
  // change: a part that spans two pieces of joined bytes is put together first.
  void ChangeToPart(Window window, Atom property, Atom type, const TSharedBytes& bytes,
                    std::size_t from, std::size_t count) {
    if (count == 0) return Change(window, property, type, 8, nullptr, 0);
    const auto [data, available] = bytes.PieceAt(from);
    if (available >= count) return Change(window, property, type, 8, data, static_cast<int>(count));
    std::vector<std::uint8_t> part;
    part.reserve(count);
    while (part.size() < count) {
      const auto [piece, n] = bytes.PieceAt(from + part.size());
      part.insert(part.end(), piece, piece + std::min(n, count - part.size()));
    }
    Change(window, property, type, 8, part.data(), static_cast<int>(count));
  }

  std::vector<TTransfer>::iterator Find(Window requestor, Atom property) {
    return std::find_if(transfers_.begin(), transfers_.end(), [&](const TTransfer& x) {
      return x.requestor == requestor && x.property == property;
    });
  }

  void Continue(const XPropertyEvent& deleted) {
    const auto t = Find(deleted.window, deleted.atom);
    if (t == transfers_.end()) return;
    if (t->done) {
      End(t);
      return;
    }
    const std::size_t part = std::min(chunk_, t->bytes->Size() - t->sent);
    // The last part is empty: that tells the requestor that the transfer is complete.
    ChangeToPart(t->requestor, t->property, t->type, *t->bytes, t->sent, part);
    t->sent += part;
    t->done = part == 0;
    t->moved = Clock::now();
    x11::XLib().XFlush(display_);
  }

  // The transfer is over; a requestor with none left is no longer watched.
  std::vector<TTransfer>::iterator End(std::vector<TTransfer>::iterator t) {
    const Window requestor = t->requestor;
    const auto next = transfers_.erase(t);
    const bool other = std::any_of(transfers_.begin(), transfers_.end(),
                                   [&](const TTransfer& x) { return x.requestor == requestor; });
    if (!other) x11::XLib().XSelectInput(display_, requestor, NoEventMask);
    return next;
  }

  Display* display_;
  const std::vector<TClipboardFormat>& formats_;
  const std::size_t chunk_;
  Atom clipboard_, targets_, timestamp_, incr_;
  std::vector<Atom> types_;
  Window window_;
  Time time_ = CurrentTime;
  bool owned_ = true;
  std::vector<TTransfer> transfers_;
};

}  // namespace

int ServeClipboardInBackground(const std::vector<TClipboardFormat>& formats) {
  return support::StartClipboardServer(ServeXClipboard, formats, "Cannot take the X clipboard");
}

void ServeXClipboard(const std::vector<TClipboardFormat>& formats, int ready) {
  x11::XLib().XSetErrorHandler(NoteError);
  x11::XLib().XSetIOErrorHandler(ServerGone);
  // Xlib waits for ever for a server that was stopped; the starter is told why this gave up.
  std::optional<support::TProcessDeadline> deadline;
  deadline.emplace(support::WaitBound(support::kServerAnswerTime),
                   support::FailureReport(DisplayDidNotAnswerMessage()), ready, 0);
  Display* display = x11::XLib().XOpenDisplay(nullptr);
  if (!display) return support::ReportFailure(ready, CannotOpenDisplayMessage());
  TSelectionServer server(display, formats);
  if (!server.Own()) return support::ReportFailure(ready, "Cannot take the X clipboard");
  deadline.reset();
  support::ReportServing(ready);
  server.Run();
}

}  // namespace vcl::platform::x11

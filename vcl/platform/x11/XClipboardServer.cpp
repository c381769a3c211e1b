#include "vcl/platform/x11/XClipboardServer.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "vcl/core/BackgroundServer.h"

namespace vcl {
namespace {

// Each part of an INCR transfer, and the size above which one is used: a frame-sized property in
// one request would hold the server (and every other client) while it copies megabytes. Less where
// the server takes no requests that large (no BIG-REQUESTS: 256 KiB less a header).
constexpr std::size_t kChunk = 256 * 1024;

std::size_t ChunkFor(Display* display) {
  long units = XExtendedMaxRequestSize(display);
  if (units == 0) units = XMaxRequestSize(display);
  const std::size_t room = static_cast<std::size_t>(units) * 4 - 64;  // ChangeProperty's header
  return std::min(kChunk, room);
}

// The child never returns into the program that forked it.
[[noreturn]] void Quit() {
  ::_exit(0);
}

int IgnoreErrors(Display*, XErrorEvent*) {
  return 0;  // a requestor that went away: its transfer ends with its DestroyNotify
}
int ServerGone(Display*) {
  Quit();
}

// One INCR transfer under way: the requestor deletes the property, we write the next part.
struct TTransfer {
  Window requestor;
  Atom property, type;
  const TSharedBytes* bytes;
  std::size_t sent = 0;
  bool done = false;  // the closing empty part is written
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
    window_ = XCreateWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, InputOnly,
                            CopyFromParent, CWEventMask, &attributes);
    // Who serves the clipboard, for a person (or a test) who looks at the selection's owner.
    const long pid = ::getpid();
    XChangeProperty(display_, window_, Intern("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
  }

  // ICCCM: the selection is taken at a real server time, which a property change on our own
  // window yields; CurrentTime would let an older owner's late request win.
  bool Own() {
    XChangeProperty(display_, window_, timestamp_, XA_INTEGER, 32, PropModeAppend, nullptr, 0);
    XEvent event;
    XWindowEvent(display_, window_, PropertyChangeMask, &event);
    time_ = event.xproperty.time;
    XSetSelectionOwner(display_, clipboard_, window_, time_);
    return XGetSelectionOwner(display_, clipboard_) == window_;
  }

  // Until the selection is lost and the transfers under way are done.
  void Run() {
    while (owned_ || !transfers_.empty()) {
      XEvent event;
      XNextEvent(display_, &event);
      switch (event.type) {
        case SelectionRequest:
          Answer(event.xselectionrequest);
          break;
        case SelectionClear:
          if (event.xselectionclear.selection == clipboard_) owned_ = false;
          break;
        case PropertyNotify:
          if (event.xproperty.state == PropertyDelete) Continue(event.xproperty);
          break;
        case DestroyNotify:
          Forget(event.xdestroywindow.window);
          break;
      }
    }
  }

 private:
  Atom Intern(const char* name) { return XInternAtom(display_, name, False); }

  void Answer(const XSelectionRequestEvent& request) {
    // Clients older than ICCCM 2 name no property: the target is the property then.
    const Atom property = request.property != None ? request.property : request.target;
    const bool served = owned_ && request.selection == clipboard_ && Put(request, property);
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = display_;
    reply.xselection.requestor = request.requestor;
    reply.xselection.selection = request.selection;
    reply.xselection.target = request.target;
    reply.xselection.property = served ? property : None;
    reply.xselection.time = request.time;
    XSendEvent(display_, request.requestor, False, NoEventMask, &reply);
    XFlush(display_);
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
      Change(request.requestor, property, request.target, 8, bytes.Data(), static_cast<int>(size));
      return true;
    }
    // INCR: the size first; each deletion of the property by the requestor asks for the next part.
    XSelectInput(display_, request.requestor, PropertyChangeMask | StructureNotifyMask);
    const long announced = static_cast<long>(size);
    Change(request.requestor, property, incr_, 32, &announced, 1);
    transfers_.push_back({request.requestor, property, request.target, &bytes});
    return true;
  }

  void Change(Window window, Atom property, Atom type, int format, const void* data, int count) {
    XChangeProperty(display_, window, property, type, format, PropModeReplace,
                    static_cast<const unsigned char*>(data), count);
  }

  void Continue(const XPropertyEvent& deleted) {
    const auto t = std::find_if(transfers_.begin(), transfers_.end(), [&](const TTransfer& x) {
      return x.requestor == deleted.window && x.property == deleted.atom;
    });
    if (t == transfers_.end()) return;
    if (t->done) {
      Forget(t->requestor);
      return;
    }
    const std::size_t part = std::min(chunk_, t->bytes->Size() - t->sent);
    // The last part is empty: that tells the requestor that the transfer is complete.
    Change(t->requestor, t->property, t->type, 8, t->bytes->Data() + t->sent,
           static_cast<int>(part));
    t->sent += part;
    t->done = part == 0;
    XFlush(display_);
  }

  void Forget(Window requestor) {
    const bool other = std::any_of(transfers_.begin(), transfers_.end(), [&](const TTransfer& x) {
      return x.requestor == requestor && !x.done;
    });
    std::erase_if(transfers_, [&](const TTransfer& x) { return x.requestor == requestor; });
    if (!other) XSelectInput(display_, requestor, NoEventMask);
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
  return RunInBackground(
      [&](int ready) {
        XSetErrorHandler(IgnoreErrors);
        XSetIOErrorHandler(ServerGone);
        Display* display = XOpenDisplay(nullptr);
        if (!display) return;
        TSelectionServer server(display, formats);
        if (!server.Own()) return;
        ReportServing(ready);
        server.Run();
      },
      "Cannot take the X clipboard");
}

}  // namespace vcl

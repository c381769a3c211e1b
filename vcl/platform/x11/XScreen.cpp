// The screen device over Xlib: the primary monitor of the display named by $DISPLAY.
//
// Two ways of reading, because they suit different callers (see the grab benchmark): a
// shared-memory segment kept for the process makes a repeated grab cost about the server's copy,
// while a one-shot reader does best with GetImage through the connection's xcb, in bands whose
// small replies go through the cache into a picture of huge pages (ReadImage): one reply of the
// whole frame, or XGetImage's copy of it, lands in fresh 4 KiB pages that fault one by one. A
// one-shot reader may also read through a segment made for that one read from a memfd, whose
// pages become the grab's: no reply carried through the socket, but every page of it new to
// both processes, which costs more than the socket where shared memory has no huge pages
// (OneShotShmWanted).
#include "vcl/platform/x11/XScreen.h"

#include <malloc.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "vcl/core/SysUtils.h"
#include "vcl/platform/x11/XLib.h"
#include "vcl/platform/x11/XVisual.h"

namespace vcl::platform::x11 {

TRect PrimaryArea(const std::vector<Monitor>& monitors, int rootWidth, int rootHeight) {
  const TRect root = Rect(0, 0, rootWidth, rootHeight);
  // A monitor wholly off a shrunken screen shows nothing: it does not count.
  std::vector<std::pair<TRect, bool>> visible;
  for (const Monitor& m : monitors) {
    const TRect r = Intersect(Rect(m.X, m.Y, m.X + m.Width, m.Y + m.Height), root);
    if (!r.IsEmpty()) visible.emplace_back(r, m.Primary);
  }
  if (visible.empty()) return root;
  auto primary =
      std::find_if(visible.begin(), visible.end(), [](const auto& v) { return v.second; });
  return primary != visible.end() ? primary->first : visible.front().first;
}

PixelFormat TrueColorFormat(int bitsPerPixel, int depth, std::uint32_t red, std::uint32_t green,
                            std::uint32_t blue) {
  if (red != 0 && green != 0 && blue != 0)
    return PixelFormat::Masked(bitsPerPixel, depth, red, green, blue);
  PixelFormat usual = depth == 15   ? PixelFormat::Rgb555()
                      : depth == 16 ? PixelFormat::Rgb565()
                      : depth == 30
                          ? PixelFormat::Rgb30()
                          : PixelFormat::Masked(bitsPerPixel, depth, 0xFF0000, 0x00FF00, 0x0000FF);
  usual.BitsPerPixel = bitsPerPixel;
  usual.Depth = depth;
  return usual;
}

namespace {
std::uint8_t ReverseBits(std::uint8_t b) {
  b = static_cast<std::uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
  b = static_cast<std::uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
  return static_cast<std::uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
}
}  // namespace

void ToStorageOrder(std::uint8_t* data, int width, int height, int stride, int bitsPerPixel,
                    const ImageOrder& order) {
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = data + static_cast<std::ptrdiff_t>(y) * stride;
    switch (bitsPerPixel) {
      case 1: {
        const int unitBytes = order.BitmapUnit / 8;
        if (unitBytes > 1 && order.MsbFirstBytes != order.MsbFirstBits)
          for (int i = 0; i + unitBytes <= stride; i += unitBytes)
            std::reverse(row + i, row + i + unitBytes);
        if (!order.MsbFirstBits)
          for (int i = 0; i < stride; ++i) row[i] = ReverseBits(row[i]);
        break;
      }
      case 4:
        // Xlib takes the nibble order of 4-bit pixels from the byte order.
        if (!order.MsbFirstBytes)
          for (int i = 0; i < (width + 1) / 2; ++i)
            row[i] = static_cast<std::uint8_t>(row[i] >> 4 | row[i] << 4);
        break;
      case 16:
      case 24:
      case 32:
        if (order.MsbFirstBytes) {
          const int bytes = bitsPerPixel / 8;
          for (int x = 0; x < width; ++x) std::reverse(row + x * bytes, row + (x + 1) * bytes);
        }
        break;
      default:
        break;
    }
  }
}

std::vector<Monitor> ReadMonitors(Display* d, unsigned long root) {
  std::vector<Monitor> monitors;
  int count = 0;
  std::unique_ptr<XRRMonitorInfo, void (*)(XRRMonitorInfo*)> list(
      x11::XLib().XRRGetMonitors(d, root, True, &count), x11::XLib().XRRFreeMonitors);
  for (int i = 0; list && i < count; ++i) {
    const XRRMonitorInfo& m = list.get()[i];
    monitors.push_back({m.x, m.y, m.width, m.height, m.primary != 0});
  }
  return monitors;
}

namespace {

// Xlib reports errors through one process-wide handler. A trap catches the errors of its own
// requests while it lives and hands everything else to the handler it replaced.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display)
      : display_(display), first_(NextRequest(display)), outer_(current_) {
    current_ = this;
    previous_ = x11::XLib().XSetErrorHandler(&Handle);
  }
  ~ErrorTrap() {
    // Errors of requests still on their way would reach whatever handler comes next.
    if (LastKnownRequestProcessed(display_) + 1 < NextRequest(display_))
      x11::XLib().XSync(display_, False);
    x11::XLib().XSetErrorHandler(previous_);
    current_ = outer_;
  }
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  // Waits for the server to have handled every request so far; the first error code, or 0.
  int Check() {
    x11::XLib().XSync(display_, False);
    return code_;
  }
  std::string Text() const {
    char text[256] = {};
    x11::XLib().XGetErrorText(display_, code_, text, sizeof text);
    return text;
  }

 private:
  static int Handle(Display* display, XErrorEvent* event) {
    for (ErrorTrap* trap = current_; trap; trap = trap->outer_) {
      if (trap->display_ == display && event->serial >= trap->first_) {
        if (trap->code_ == 0) trap->code_ = event->error_code;
        return 0;
      }
    }
    // Only the outermost trap's predecessor is not a trap.
    ErrorTrap* outermost = current_;
    while (outermost && outermost->outer_) outermost = outermost->outer_;
    return outermost && outermost->previous_ ? outermost->previous_(display, event) : 0;
  }

  static thread_local ErrorTrap* current_;
  Display* display_;
  unsigned long first_;
  ErrorTrap* outer_;
  XErrorHandler previous_ = nullptr;
  int code_ = 0;
};
thread_local ErrorTrap* ErrorTrap::current_ = nullptr;

// A connection that breaks (the server went away) makes Xlib call its I/O error handler and then
// end the process. For our connections the handler returns and the exit handler only marks the
// connection dead; Xlib then turns further requests into no-ops, and the device reports the loss
// as an exception and connects afresh at the next use. Other connections keep the old handler.
class LostConnections {
 public:
  static void Watch(Display* d, bool* lost) {
    std::lock_guard lock(mutex_);
    static const XIOErrorHandler installed = [] {
      previous_ = x11::XLib().XSetIOErrorHandler(&OnIOError);
      return &OnIOError;
    }();
    (void)installed;
    watched_.push_back(d);
    x11::XLib().XSetIOErrorExitHandler(d, &OnExit, lost);
  }
  static void Forget(Display* d) {
    std::lock_guard lock(mutex_);
    watched_.erase(std::remove(watched_.begin(), watched_.end(), d), watched_.end());
  }

 private:
  static int OnIOError(Display* d) {
    bool ours;
    {
      std::lock_guard lock(mutex_);
      ours = std::find(watched_.begin(), watched_.end(), d) != watched_.end();
    }
    if (ours || !previous_) return 0;
    return previous_(d);
  }
  static void OnExit(Display*, void* lost) { *static_cast<bool*>(lost) = true; }

  static inline std::mutex mutex_;
  static inline std::vector<Display*> watched_;
  static inline XIOErrorHandler previous_ = nullptr;
};

struct DisplayCloser {
  void operator()(Display* d) const {
    x11::XLib().XCloseDisplay(d);
    LostConnections::Forget(d);
  }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

struct ImageDestroyer {
  void operator()(XImage* image) const { XDestroyImage(image); }
};
using ImagePtr = std::unique_ptr<XImage, ImageDestroyer>;

// An XImage header over memory it does not own (the shared segment).
struct BorrowedImageDestroyer {
  void operator()(XImage* image) const {
    image->data = nullptr;
    XDestroyImage(image);
  }
};
using BorrowedImagePtr = std::unique_ptr<XImage, BorrowedImageDestroyer>;

// A shared-memory segment attached to both this process and the server. Its id is removed as
// soon as the server holds it, so the system frees it when the last of the two lets go, even if
// this process is killed.
class ShmSegment {
 public:
  // Null when the server cannot attach it (a remote server, another user's server, limits).
  static std::shared_ptr<ShmSegment> Make(Display* display, std::size_t size) {
    std::shared_ptr<ShmSegment> segment(new ShmSegment(display, size));
    segment->info_.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (segment->info_.shmid < 0) return nullptr;
    void* address = shmat(segment->info_.shmid, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
      shmctl(segment->info_.shmid, IPC_RMID, nullptr);
      return nullptr;
    }
    segment->info_.shmaddr = static_cast<char*>(address);
    segment->info_.readOnly = False;
    {
      ErrorTrap trap(display);
      const bool sent = x11::XLib().XShmAttach(display, &segment->info_);
      segment->attached_ = sent && trap.Check() == 0;
    }
    shmctl(segment->info_.shmid, IPC_RMID, nullptr);
    if (!segment->attached_) return nullptr;
    return segment;
  }
  ~ShmSegment() {
    if (attached_ && !orphaned_) {
      ErrorTrap trap(display_);
      x11::XLib().XShmDetach(display_, &info_);
    }
    if (info_.shmaddr) shmdt(info_.shmaddr);
  }
  // For a segment that outlives the device in a grab's pixels, whose last holder may be on any
  // thread: only unmapped then, never a request, and the server lets go of it when the
  // connection closes.
  void Orphan() { orphaned_ = true; }
  ShmSegment(const ShmSegment&) = delete;
  ShmSegment& operator=(const ShmSegment&) = delete;

  std::size_t Size() const { return size_; }
  XShmSegmentInfo* Info() { return &info_; }

 private:
  ShmSegment(Display* display, std::size_t size) : display_(display), size_(size) {
    info_.shmid = -1;
    info_.shmaddr = nullptr;
  }
  Display* display_;
  std::size_t size_;
  XShmSegmentInfo info_{};
  bool attached_ = false;
  std::atomic<bool> orphaned_ = false;
};

// Memory shared through a file descriptor: mapped here, its descriptor given to the server.
class MemfdPages {
 public:
  explicit MemfdPages(std::size_t size) : size_(size) {
    fd_ = memfd_create("quorvane-grab", MFD_CLOEXEC);
    if (fd_ < 0 || ftruncate(fd_, static_cast<off_t>(size)) != 0) return;
    // Not populated here: the server's own mapping faults in page by page as it writes, whether
    // or not this side's pages exist, and allocating them beforehand (MAP_POPULATE,
    // MADV_POPULATE_WRITE, fallocate, even on four threads) cost more than it saved (see the
    // one-shot benchmark's notes in the README).
    void* address = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (address != MAP_FAILED) address_ = static_cast<std::uint8_t*>(address);
  }
  ~MemfdPages() {
    if (address_) munmap(address_, size_);
    if (fd_ >= 0) close(fd_);
  }
  MemfdPages(const MemfdPages&) = delete;
  MemfdPages& operator=(const MemfdPages&) = delete;

  bool Mapped() const { return address_ != nullptr; }
  std::uint8_t* Address() const { return address_; }
  // xcb closes a descriptor it sends, whether or not the sending succeeds.
  int TakeFd() { return std::exchange(fd_, -1); }
  // The pixels that take the mapping unmap it.
  std::shared_ptr<PixelBuffer> TakeAsPixels(int width, int height, int stride,
                                            const PixelFormat& format) {
    const std::size_t size = size_;
    auto pixels = std::make_shared<PixelBuffer>(width, height, stride, format, address_,
                                                [size](std::uint8_t* p) { munmap(p, size); });
    address_ = nullptr;
    return pixels;
  }

 private:
  std::size_t size_;
  int fd_ = -1;
  std::uint8_t* address_ = nullptr;
};

// A descriptor travels only over a local socket: not to a display reached over TCP.
bool LocalConnection(Display* d) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  return getsockname(ConnectionNumber(d), reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
         address.ss_family == AF_UNIX;
}

std::string DisplayName() {
  const char* name = std::getenv("DISPLAY");
  return name ? name : "";
}

bool ShmWantedByEnvironment() {
  const char* value = std::getenv("QUORVANE_XSHM");
  return !(value && std::strcmp(value, "0") == 0);
}

class XScreen : public ScreenDevice {
  // A read whose caller works on the rows as they come (ReadArriving).
  struct Arrival {
    TArrivingRows& Rows;
    const TReadStarted& Started;
  };

 public:
  explicit XScreen(XScreenOptions options) : options_(options) {}
  ~XScreen() override { Close(); }

  bool Available() override { return Connection() != nullptr; }

  // Without a display a bitmap still needs a format: the usual one of a true-colour screen.
  // Asked once: a visual's masks stay what they are for the connection, and a palette (whose
  // colours may change) is asked again after each grab.
  PixelFormat Format() override {
    Display* d = Connection();
    if (!d) return PixelFormat{};
    if (format_) return *format_;
    const int screen = DefaultScreen(d);
    PixelFormat f = x11::FormatOf(d, DefaultVisual(d, screen), DefaultDepth(d, screen),
                                  DefaultColormap(d, screen));
    CheckConnection();
    format_ = f;
    return f;
  }

  int Width() override { return Connection() ? Primary(kWidth).Width() : 0; }
  int Height() override { return Connection() ? Primary(kHeight).Height() : 0; }

  std::shared_ptr<PixelBuffer> Read(const TRect& area) override {
    Display* d = Require();
    // XWayland's root window holds no picture of the desktop: a read succeeds with black or
    // fails with BadMatch, and neither may pass for a grab.
    if (XWayland(d)) throw Exception(SXWaylandRefused);
    // The area is in the coordinates of the screen the grab was sized by: the primary area that
    // Width and Height gave, not asked again.
    if (!primary_) primary_ = AskPrimary(d);
    const TRect primary = *primary_;
    const int x = primary.Left + area.Left, y = primary.Top + area.Top;
    const int w = area.Width(), h = area.Height();
    if (w <= 0 || h <= 0) throw Exception("Empty screen area");
    const PixelFormat format = Format();
    if (format.IsPalette()) format_.reset();
    return ReadRoot(d, format, x, y, w, h, primary, arrival_);
  }

  std::shared_ptr<PixelBuffer> ReadArriving(const TRect& area, TArrivingRows& rows,
                                            const TReadStarted& started) override {
    const Arrival arrival{rows, started};
    arrival_ = &arrival;
    struct Reset {
      const Arrival*& arrival;
      ~Reset() { arrival = nullptr; }
    } reset{arrival_};
    return Read(area);
  }

  std::vector<TOutputInfo> Outputs() override { return DesktopOutputs(Require(), randr_); }

  // The root window is the desktop: an area of it is read as the primary one is.
  std::shared_ptr<PixelBuffer> ReadDesktop(const TRect& area, bool pointer) override {
    Display* d = Require();
    if (XWayland(d)) throw Exception(SXWaylandRefused);
    if (area.IsEmpty()) throw Exception("Empty screen area");
    // A refusal is explained against the primary area, as a read of it is.
    if (!primary_) primary_ = AskPrimary(d);
    const TRect primary = *primary_;
    const PixelFormat format = Format();
    if (format.IsPalette()) format_.reset();
    std::shared_ptr<PixelBuffer> pixels =
        ReadRoot(d, format, area.Left, area.Top, area.Width(), area.Height(), primary);
    if (pointer) DrawPointer(d, *pixels, area.Left, area.Top);
    CheckConnection();
    return pixels;
  }

  std::optional<TRect> FocusedWindow() override {
    const std::optional<TRect> window = ActiveWindowArea(Require());
    CheckConnection();
    return window;
  }

 private:
  // The open connection to $DISPLAY, opened or reopened as needed; null when there is none.
  Display* Connection() {
    const std::string name = DisplayName();
    if (display_ && !lost_ && name == displayName_) return display_.get();
    if (!display_ && tried_ && name == displayName_) return nullptr;
    Close();
    tried_ = true;
    displayName_ = name;
    display_.reset(x11::XLib().XOpenDisplay(name.empty() ? nullptr : name.c_str()));
    if (display_) {
      LostConnections::Watch(display_.get(), &lost_);
      int major = 0, minor = 0, event = 0, error = 0;
      randr_ = x11::XLib().Xrandr &&
               x11::XLib().XRRQueryExtension(display_.get(), &event, &error) &&
               x11::XLib().XRRQueryVersion(display_.get(), &major, &minor) &&
               (major > 1 || (major == 1 && minor >= 5));
      // Any change of the root window or the monitors is announced by an event on this
      // connection, which selects nothing else: the primary area is asked again after one.
      const Window root = DefaultRootWindow(display_.get());
      x11::XLib().XSelectInput(display_.get(), root, StructureNotifyMask);
      if (randr_)
        x11::XLib().XRRSelectInput(display_.get(), root,
                                   RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask |
                                       RROutputChangeNotifyMask | RROutputPropertyNotifyMask);
    }
    return display_.get();
  }

  Display* Require() {
    Display* d = Connection();
    if (!d) throw Exception(SNoCanvasHandle);
    return d;
  }

  void Close() {
    primary_.reset();
    format_.reset();
    asked_ = 0;
    for (const auto& segment : segments_)
      if (segment.use_count() > 1) segment->Orphan();  // held by grabs
    segments_.clear();
    display_.reset();
    lost_ = false;
    shmChecked_ = shmUsable_ = false;
    freshUsable_.reset();
    xwayland_.reset();
  }

  // After a round trip: a connection that broke on the way has answered nothing.
  void CheckConnection() const {
    if (lost_) throw Exception("The connection to the X server " + displayName_ + " was lost");
  }

  // Reads what has arrived without waiting: whether the screen's layout may have changed since
  // the primary area was last asked.
  bool LayoutEvents(Display* d) {
    bool any = false;
    while (x11::XLib().XEventsQueued(d, QueuedAfterReading) > 0) {
      XEvent event;
      x11::XLib().XNextEvent(d, &event);
      any = true;
    }
    return any;
  }

  // The primary monitor in root coordinates: asked of the server (two round trips) once, and
  // again after the root window or the monitors have changed. A grab asks the width and the
  // height once each, in either order: only the first of such a pair looks for a change, so that
  // both answers come from one reply (never one size's width and the other's height), and the
  // read takes the area they gave.
  static constexpr int kWidth = 1, kHeight = 2;
  TRect Primary(int which) {
    Display* d = Require();
    if (!primary_ || (asked_ & which)) {
      if (LayoutEvents(d) || !primary_) {
        primary_ = AskPrimary(d);
        if (format_ && format_->IsPalette()) format_.reset();
      }
      asked_ = 0;
    }
    asked_ |= which;
    return *primary_;
  }

  TRect AskPrimary(Display* d) {
    Window root = DefaultRootWindow(d);
    Window ignoredRoot;
    int ignoredX, ignoredY;
    unsigned rootWidth = 0, rootHeight = 0, border, depth;
    Status known = 0;
    std::string error;
    {
      // Without its answer the sizes would stay 0 and the grab would be of nothing.
      ErrorTrap trap(d);
      known = x11::XLib().XGetGeometry(d, root, &ignoredRoot, &ignoredX, &ignoredY, &rootWidth,
                                       &rootHeight, &border, &depth);
      if (trap.Check() != 0) error = trap.Text();
    }
    CheckConnection();
    if (!known || !error.empty())
      throw Exception("Cannot read the size of the screen" + (error.empty() ? "" : ": " + error));
    const std::vector<x11::Monitor> monitors =
        randr_ ? ReadMonitors(d, root) : std::vector<x11::Monitor>{};
    CheckConnection();
    return x11::PrimaryArea(monitors, static_cast<int>(rootWidth), static_cast<int>(rootHeight));
  }

  // A read the server refused (BadMatch: the area is off the root window) because the screen
  // changed its size under the grab says that; any other refusal says what the server said.
  [[noreturn]] void ExplainRefusal(Display* d, const TRect& primary, const std::string& error) {
    primary_ = AskPrimary(d);
    asked_ = 0;
    if (*primary_ != primary)
      throw Exception("The screen changed its size during the grab (it is now " +
                      std::to_string(primary_->Width()) + "x" + std::to_string(primary_->Height()) +
                      ")");
    throw Exception(error);
  }

  // Newer XWayland servers announce an extension of their name; older ones (Debian 12's 22.1)
  // show themselves only by the names of their RandR outputs, XWAYLAND0 and on.
  bool XWayland(Display* d) {
    if (xwayland_) return *xwayland_;
    int opcode = 0, event = 0, error = 0;
    xwayland_ = x11::XLib().XQueryExtension(d, "XWAYLAND", &opcode, &event, &error) != 0;
    if (!*xwayland_ && randr_) {
      std::unique_ptr<XRRScreenResources, void (*)(XRRScreenResources*)> resources(
          x11::XLib().XRRGetScreenResourcesCurrent(d, DefaultRootWindow(d)),
          x11::XLib().XRRFreeScreenResources);
      for (int i = 0; resources && i < resources->noutput && !*xwayland_; ++i) {
        std::unique_ptr<XRROutputInfo, void (*)(XRROutputInfo*)> output(
            x11::XLib().XRRGetOutputInfo(d, resources.get(), resources->outputs[i]),
            x11::XLib().XRRFreeOutputInfo);
        xwayland_ = output && std::strncmp(output->name, "XWAYLAND", 8) == 0;
      }
    }
    CheckConnection();
    return *xwayland_;
  }

  bool ShmUsable(Display* d) {
    if (!shmChecked_) {
      shmChecked_ = true;
      shmUsable_ = options_.UseShm && ShmWantedByEnvironment() && x11::XLib().Xext &&
                   x11::XLib().XShmQueryExtension(d);
    }
    return shmUsable_;
  }

  std::shared_ptr<PixelBuffer> Went(XRead way, std::shared_ptr<PixelBuffer> pixels) {
    if (options_.Used) *options_.Used = way;
    return pixels;
  }

  // A segment from a file descriptor needs MIT-SHM 1.2 and a local server.
  bool FreshSegmentUsable(Display* d) {
    if (!freshUsable_) {
      int major = 0, minor = 0;
      Bool pixmaps = False;
      freshUsable_ = x11::XLib().XcbShm && LocalConnection(d) &&
                     x11::XLib().XShmQueryVersion(d, &major, &minor, &pixmaps) &&
                     (major > 1 || (major == 1 && minor >= 2));
    }
    return *freshUsable_;
  }

  static x11::ImageOrder OrderOf(const XImage& image) {
    return {image.byte_order == MSBFirst, image.bitmap_bit_order == MSBFirst, image.bitmap_unit};
  }
  static bool NeedsReorder(const XImage& image) {
    switch (image.bits_per_pixel) {
      case 1:
        return image.bitmap_bit_order != MSBFirst ||
               (image.bitmap_unit > 8 && image.byte_order != MSBFirst);
      case 4:
        return image.byte_order != MSBFirst;
      case 8:
        return false;
      default:
        return image.byte_order == MSBFirst;
    }
  }

  // Pixels that came in the server's own byte and bit order, as XGetImage would have described
  // its image, into the storage order.
  static void FromServerOrder(Display* d, std::uint8_t* data, int w, int h, int stride,
                              int bitsPerPixel) {
    XImage order{};
    order.bits_per_pixel = bitsPerPixel;
    order.byte_order = ImageByteOrder(d);
    order.bitmap_bit_order = BitmapBitOrder(d);
    order.bitmap_unit = BitmapUnit(d);
    if (NeedsReorder(order))
      x11::ToStorageOrder(data, w, h, stride, bitsPerPixel, OrderOf(order));
  }

  // Null when shared memory does not work here; the caller falls back to XGetImage.
  // The box (x, y, w, h) of the root window, by the cheapest way this device has.
  // With `arrival`, its caller learns of the picture and its rows as they come.
  std::shared_ptr<PixelBuffer> ReadRoot(Display* d, const PixelFormat& format, int x, int y, int w,
                                        int h, const TRect& primary,
                                        const Arrival* arrival = nullptr) {
    if (ShmUsable(d)) {
      std::shared_ptr<PixelBuffer> pixels;
      XRead way = XRead::KeptSegment;
      if (!options_.OneShot) {
        pixels = ReadShm(d, format, x, y, w, h);
      } else if (FreshSegmentUsable(d)) {
        pixels = ReadFreshShm(d, format, x, y, w, h);
        way = XRead::FreshSegment;
      }
      if (pixels) {
        if (arrival) {
          arrival->Started(pixels);
          arrival->Rows.Arrive(h);
        }
        return Went(way, pixels);
      }
    }
    return Went(XRead::GetImage, ReadImage(d, format, x, y, w, h, primary, arrival));
  }

  std::shared_ptr<PixelBuffer> ReadShm(Display* d, const PixelFormat& format, int x, int y, int w,
                                       int h) {
    const int screen = DefaultScreen(d);
    BorrowedImagePtr image(x11::XLib().XShmCreateImage(
        d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)), ZPixmap,
        nullptr, nullptr, static_cast<unsigned>(w), static_cast<unsigned>(h)));
    if (!image || image->bits_per_pixel != format.BitsPerPixel) return nullptr;
    const std::size_t needed =
        static_cast<std::size_t>(image->bytes_per_line) * static_cast<std::size_t>(h);
    const std::shared_ptr<ShmSegment> segment = FreeSegment(d, needed);
    if (!segment) return nullptr;
    image->data = segment->Info()->shmaddr;
    image->obdata = reinterpret_cast<char*>(segment->Info());
    {
      ErrorTrap trap(d);
      if (!x11::XLib().XShmGetImage(d, DefaultRootWindow(d), image.get(), x, y, AllPlanes) ||
          trap.Check() != 0)
        return nullptr;
    }
    if (NeedsReorder(*image))
      x11::ToStorageOrder(reinterpret_cast<std::uint8_t*>(image->data), w, h,
                              image->bytes_per_line, image->bits_per_pixel, OrderOf(*image));
    // The grab's pixels are the segment's: it is not read into again while they live.
    return std::make_shared<PixelBuffer>(w, h, image->bytes_per_line, format,
                                         reinterpret_cast<std::uint8_t*>(image->data),
                                         [segment](std::uint8_t*) {});
  }

  // A kept segment of at least `size` bytes that no grab holds, made when there is none. A grab
  // holds the segment it was read into, so that the next read goes into another while the last
  // grab is still shown: two frames while grabbing, none copied. Free segments beyond the one
  // reused are given back here, on the device's thread, the only one that makes requests.
  std::shared_ptr<ShmSegment> FreeSegment(Display* d, std::size_t size) {
    std::shared_ptr<ShmSegment> chosen;
    std::vector<std::shared_ptr<ShmSegment>> kept;
    for (auto& segment : segments_) {
      const bool free = segment.use_count() == 1;  // only grabs made here add holders
      if (free && !chosen && segment->Size() >= size)
        chosen = segment;
      else if (!free)
        kept.push_back(segment);
    }
    if (!chosen) {
      // Let go of the free ones that are too small before asking for more memory.
      segments_ = kept;
      chosen = ShmSegment::Make(d, size);
      if (!chosen) {
        shmUsable_ = false;  // the server will not attach ours: no point asking at every grab
        return nullptr;
      }
    }
    kept.push_back(chosen);
    segments_ = std::move(kept);
    return chosen;
  }

  // Null when the server would not take or fill the segment; the caller falls back to GetImage,
  // which also explains a refusal of the area.
  std::shared_ptr<PixelBuffer> ReadFreshShm(Display* d, const PixelFormat& format, int x, int y,
                                            int w, int h) {
    const int screen = DefaultScreen(d);
    int stride = 0;
    {
      // Only for the server's row padding at this depth, which Xlib knows.
      BorrowedImagePtr layout(x11::XLib().XShmCreateImage(
          d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)), ZPixmap,
          nullptr, nullptr, static_cast<unsigned>(w), static_cast<unsigned>(h)));
      if (!layout || layout->bits_per_pixel != format.BitsPerPixel) return nullptr;
      stride = layout->bytes_per_line;
    }
    const std::size_t size = static_cast<std::size_t>(stride) * static_cast<std::size_t>(h);
    MemfdPages pages(size);
    if (!pages.Mapped()) return nullptr;

    xcb_connection_t* c = x11::XLib().XGetXCBConnection(d);
    const xcb_shm_seg_t segment = x11::XLib().xcb_generate_id(c);
    // The attach, the read and the detach go out together and are answered in one round trip;
    // the server lets go of the segment at the detach, and the pages stay ours.
    const xcb_void_cookie_t attached =
        x11::XLib().xcb_shm_attach_fd_checked(c, segment, pages.TakeFd(), 0);
    const xcb_shm_get_image_cookie_t read = x11::XLib().xcb_shm_get_image(
        c, static_cast<xcb_drawable_t>(DefaultRootWindow(d)), static_cast<std::int16_t>(x),
        static_cast<std::int16_t>(y), static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h),
        ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment, 0);
    const xcb_void_cookie_t detached = x11::XLib().xcb_shm_detach_checked(c, segment);
    xcb_generic_error_t* attachError = x11::XLib().xcb_request_check(c, attached);
    xcb_generic_error_t* readError = nullptr;
    xcb_shm_get_image_reply_t* reply = x11::XLib().xcb_shm_get_image_reply(c, read, &readError);
    std::free(x11::XLib().xcb_request_check(c, detached));
    const bool refusedSegment = attachError != nullptr;
    const bool filled = reply && !readError && reply->depth == format.Depth &&
                        reply->size == static_cast<std::uint32_t>(size);
    std::free(attachError);
    std::free(readError);
    std::free(reply);
    if (refusedSegment) freshUsable_ = false;  // asked again only after a reconnection
    if (!filled) return nullptr;
    FromServerOrder(d, pages.Address(), w, h, stride, format.BitsPerPixel);
    return pages.TakeAsPixels(w, h, stride, format);
  }

  // GetImage in bands of rows, a few requests ahead of the replies, each reply copied into the
  // picture and freed at once. One reply of the whole area would land in memory that malloc maps
  // afresh for it, every 4 KiB page of which faults as the socket's bytes are copied in; a band's
  // reply is small enough to stay in the processor's cache on its way to the picture, whose own
  // pages are huge ones made ready in bulk while the server answers the first bands.
  std::shared_ptr<PixelBuffer> ReadImage(Display* d, const PixelFormat& format, int x, int y, int w,
                                         int h, const TRect& primary, const Arrival* arrival) {
    const BandsOnTheHeap onTheHeap(options_.OneShot);
    // Whoever works on the rows as they come learns of a read that ends early, before it ends.
    struct Ending {
      const Arrival* arrival;
      bool whole = false;
      ~Ending() {
        if (arrival && !whole) arrival->Rows.Fail();
      }
    } ending{arrival};
    xcb_connection_t* c = x11::XLib().XGetXCBConnection(d);
    const std::size_t stride = PixelBuffer::SizeFor(w, 1, format);
    const int bandRows = static_cast<int>(std::clamp<std::size_t>(
        kBandBytes / std::max<std::size_t>(stride, 1), 1, static_cast<std::size_t>(h)));
    const int bands = (h + bandRows - 1) / bandRows;
    BandRequests requests(c, bands);
    const auto sendAhead = [&](int replied) {
      while (requests.Sent() < bands && requests.Sent() < replied + kBandsAhead) {
        const int top = requests.Sent() * bandRows;
        requests.Send(x11::XLib().xcb_get_image(
            c, XCB_IMAGE_FORMAT_Z_PIXMAP, static_cast<xcb_drawable_t>(DefaultRootWindow(d)),
            static_cast<std::int16_t>(x), static_cast<std::int16_t>(y + top),
            static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(std::min(bandRows, h - top)),
            ~0u));
      }
      x11::XLib().xcb_flush(c);
    };
    sendAhead(0);
    std::shared_ptr<PixelBuffer> pixels = PixelBuffer::Allocate(w, h, format);
    MakePagesReady(*pixels);
    if (arrival) arrival->Started(pixels);
    for (int band = 0; band < bands; ++band) {
      xcb_generic_error_t* error = nullptr;
      std::unique_ptr<xcb_get_image_reply_t, decltype(&std::free)> reply(
          x11::XLib().xcb_get_image_reply(c, requests.Take(band), &error), &std::free);
      if (error) {
        char text[256] = {};
        x11::XLib().XGetErrorText(d, error->error_code, text, sizeof text);
        std::free(error);
        requests.DiscardRest();
        ExplainRefusal(d, primary, text);
      }
      if (!reply) {
        // The connection broke: Xlib learns it at its next request and says so through the
        // handler that CheckConnection reads.
        requests.DiscardRest();
        x11::XLib().XSync(d, False);
        CheckConnection();
        throw Exception(SOutOfResources);
      }
      const int top = band * bandRows, rows = std::min(bandRows, h - top);
      const std::size_t bytes =
          static_cast<std::size_t>(x11::XLib().xcb_get_image_data_length(reply.get()));
      const std::size_t rowBytes = bytes / static_cast<std::size_t>(rows);
      if (reply->depth != format.Depth || rowBytes * static_cast<std::size_t>(rows) != bytes ||
          rowBytes < (static_cast<std::size_t>(w) * format.BitsPerPixel + 7) / 8 ||
          rowBytes > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        requests.DiscardRest();
        throw Exception("The screen's image is not of its " + std::to_string(format.Depth) +
                        "-bit format");
      }
      sendAhead(band + 1);
      std::uint8_t* data = x11::XLib().xcb_get_image_data(reply.get());
      FromServerOrder(d, data, w, rows, static_cast<int>(rowBytes), format.BitsPerPixel);
      CopyRows(data, rowBytes, rows, *pixels, top);
      if (arrival) arrival->Rows.Arrive(top + rows);
    }
    ending.whole = true;
    return pixels;
  }

  // About a quarter of a megabyte a reply: well within a processor's second-level cache, and
  // few enough requests that their headers cost nothing beside the pixels.
  static constexpr std::size_t kBandBytes = 256 * 1024;
  // Enough requests ahead that the server never waits for the next one, few enough that the
  // replies read before their turn stay a few bands of memory.
  static constexpr int kBandsAhead = 4;

  // The cookies of a banded read's requests; those sent and not taken are discarded when the
  // read ends early, so that their replies do not wait on the connection for ever.
  class BandRequests {
   public:
    BandRequests(xcb_connection_t* c, int bands) : c_(c) {
      cookies_.reserve(static_cast<std::size_t>(bands));
    }
    ~BandRequests() { DiscardRest(); }
    BandRequests(const BandRequests&) = delete;
    BandRequests& operator=(const BandRequests&) = delete;
    int Sent() const { return static_cast<int>(cookies_.size()); }
    void Send(xcb_get_image_cookie_t cookie) { cookies_.push_back(cookie); }
    xcb_get_image_cookie_t Take(int band) {
      taken_ = band + 1;
      return cookies_[static_cast<std::size_t>(band)];
    }
    void DiscardRest() {
      for (; taken_ < Sent(); ++taken_)
        x11::XLib().xcb_discard_reply(c_, cookies_[static_cast<std::size_t>(taken_)].sequence);
    }

   private:
    xcb_connection_t* c_;
    std::vector<xcb_get_image_cookie_t> cookies_;
    int taken_ = 0;
  };

  static void CopyRows(const std::uint8_t* data, std::size_t rowBytes, int rows,
                       PixelBuffer& pixels, int top) {
    const auto stride = static_cast<std::size_t>(pixels.Stride());
    if (rowBytes == stride) {
      std::memcpy(pixels.Row(top), data, rowBytes * static_cast<std::size_t>(rows));
      return;
    }
    // A server whose rows are padded otherwise than the picture's.
    const std::size_t common = std::min(rowBytes, stride);
    for (int r = 0; r < rows; ++r) {
      std::uint8_t* row = pixels.Row(top + r);
      std::memcpy(row, data + static_cast<std::size_t>(r) * rowBytes, common);
      std::memset(row + common, 0, stride - common);
    }
  }

  // The picture's pages allocated in one call rather than faulted in one by one by the copies.
  // An older kernel without MADV_POPULATE_WRITE refuses it and the copies fault them in.
  static void MakePagesReady(PixelBuffer& pixels) {
#ifdef MADV_POPULATE_WRITE
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(pixels.Data());
    const std::uintptr_t end = start + static_cast<std::uintptr_t>(pixels.Stride()) *
                                           static_cast<std::uintptr_t>(pixels.Height());
    const std::uintptr_t first = (start + page - 1) & ~(page - 1), last = end & ~(page - 1);
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
#else
    (void)pixels;
#endif
  }

  // malloc maps a block of a band's size afresh for each reply (its threshold for mapping only
  // rises above sizes it has freed) and gives the top of the heap back as soon as it is freed:
  // either way each band's reply would fault in new pages. While a process that grabs once
  // reads, the replies stay on the heap, where each reuses the memory the one before it left
  // warm; after it, malloc's defaults hold again and the heap's free top goes back, so that the
  // encoding's large blocks are mapped and unmapped as before rather than kept (the peak).
  class BandsOnTheHeap {
   public:
    explicit BandsOnTheHeap(bool wanted) : wanted_(wanted) {
      if (!wanted_) return;
      mallopt(M_MMAP_THRESHOLD, static_cast<int>(16 * kBandBytes));
      mallopt(M_TRIM_THRESHOLD, static_cast<int>(64 * kBandBytes));
    }
    ~BandsOnTheHeap() {
      if (!wanted_) return;
      mallopt(M_MMAP_THRESHOLD, kMallocDefault);
      mallopt(M_TRIM_THRESHOLD, kMallocDefault);
      malloc_trim(0);
    }
    BandsOnTheHeap(const BandsOnTheHeap&) = delete;
    BandsOnTheHeap& operator=(const BandsOnTheHeap&) = delete;

   private:
    static constexpr int kMallocDefault = 128 * 1024;  // both thresholds' (mallopt(3))
    bool wanted_;
  };

  XScreenOptions options_;
  const Arrival* arrival_ = nullptr;  // during ReadArriving
  std::string displayName_;
  bool tried_ = false;
  DisplayPtr display_;
  bool randr_ = false;
  bool lost_ = false;  // set by Xlib's exit handler, hence a stable address in the device
  bool shmChecked_ = false, shmUsable_ = false;
  std::optional<bool> freshUsable_;
  // After display_: detached before the display closes. Shared with the grabs read into them.
  std::vector<std::shared_ptr<ShmSegment>> segments_;
  std::optional<TRect> primary_;
  int asked_ = 0;  // which of kWidth and kHeight were answered from primary_
  std::optional<PixelFormat> format_;
  std::optional<bool> xwayland_;
};

}  // namespace

bool OneShotShmWanted() {
  const char* value = std::getenv("QUORVANE_XSHM");
  return value && std::strcmp(value, "1") == 0;
}

std::unique_ptr<ScreenDevice> MakeXScreenDevice(XScreenOptions options) {
  return std::make_unique<XScreen>(options);
}

std::string CannotOpenDisplayMessage() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return "cannot open display: DISPLAY is not set";
  return std::string("cannot open display \"") + name + "\"";
}

std::string DisplayDidNotAnswerMessage() {
  const char* name = std::getenv("DISPLAY");
  return std::string("The X server ") + (name && *name ? std::string(name) + " " : "") +
         "did not answer";
}

}  // namespace vcl::platform::x11

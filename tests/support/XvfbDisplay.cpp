#include "tests/support/XvfbDisplay.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quorvane::test {
namespace {

std::runtime_error Failure(const std::string& what, const std::string& logFile) {
  std::string log = ReadTextFile(logFile);
  if (log.size() > 4000) log = log.substr(log.size() - 4000);
  return std::runtime_error(what + (log.empty() ? "" : "\n--- " + logFile + " ---\n" + log));
}

// Xvfb writes its display number to the -displayfd pipe once it accepts connections.
int ReadDisplayNumber(int fd, ChildProcess& server, std::chrono::milliseconds timeout) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (text.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0 || !server.Running()) return -1;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(std::min<long>(left, 100)));
    if (ready < 0 && errno != EINTR) return -1;
    if (ready <= 0) continue;
    char buffer[32];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return -1;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return std::atoi(text.c_str());
}

// A trap for the errors the fixture expects (a failed colour allocation is no error; anything
// else would end the test program through Xlib's default handler).
int IgnoreXError(Display*, XErrorEvent*) {
  return 0;
}

unsigned TopLevelCount(Display* d, Window root) {
  Window parent, *children = nullptr;
  unsigned count = 0;
  XQueryTree(d, root, &root, &parent, &children, &count);
  if (children) XFree(children);
  return count;
}

// Has the window manager frame one window and then lets it go again. openbox allocates some
// colours of a frame (the bevels) only when it first draws one, and frees them with the last
// frame; the cell keeps the colour, and the next frame gets the same cell back. Drawn once while
// the cells left free are still free, every later frame finds its colour where the server's
// colour map already had it, so the map stays as a reference read it.
bool FrameOneWindow(Display* d, Window root, std::chrono::milliseconds timeout) {
  const unsigned before = TopLevelCount(d, root);
  const Window probe = XCreateSimpleWindow(d, root, 0, 0, 16, 16, 0, 0, 0);
  XMapWindow(d, probe);
  // Mapped by the window manager, after it has drawn the frame.
  const bool framed = WaitFor(
      [&] {
        XWindowAttributes a;
        return XGetWindowAttributes(d, probe, &a) && a.map_state == IsViewable;
      },
      timeout);
  XDestroyWindow(d, probe);
  // Its frame goes once the window manager has seen the window go.
  const bool gone = WaitFor([&] { return TopLevelCount(d, root) <= before; }, timeout);
  return framed && gone;
}

// Should a test kill the server under the fixture, the fixture's connection breaks; Xlib would
// then end the whole test program. For fixture connections the I/O error handler returns and
// the exit handler does nothing, which leaves a dead connection that answers nothing.
std::vector<Display*> g_fixtureConnections;
XIOErrorHandler g_previousIOHandler = nullptr;
int OnIOError(Display* d) {
  for (Display* ours : g_fixtureConnections)
    if (ours == d) return 0;
  return g_previousIOHandler ? g_previousIOHandler(d) : 0;
}
void OnIOExit(Display*, void*) {}
void Watch(Display* d) {
  static const bool installed = [] {
    g_previousIOHandler = XSetIOErrorHandler(OnIOError);
    return true;
  }();
  (void)installed;
  g_fixtureConnections.push_back(d);
  XSetIOErrorExitHandler(d, OnIOExit, nullptr);
}
void Forget(Display* d) {
  g_fixtureConnections.erase(
      std::remove(g_fixtureConnections.begin(), g_fixtureConnections.end(), d),
      g_fixtureConnections.end());
}

}  // namespace

XvfbDisplay::XvfbDisplay(const XvfbOptions& options) : options_(options) {
  if (const char* d = std::getenv("DISPLAY")) {
    hadDisplay_ = true;
    previousDisplay_ = d;
  }
  dir_ = std::make_unique<TempDir>("quorvane-xvfb");
  try {
    StartServer();
    if (options_.WindowManager) StartWindowManager();
    if (options_.Picture) PaintTestPicture(options_.Seed);
  } catch (...) {
    Cleanup();
    throw;
  }
}

XvfbDisplay::~XvfbDisplay() {
  Cleanup();
}

void XvfbDisplay::Cleanup() {
  for (auto& weak : started_)
    if (auto child = weak.lock()) child->Stop();
  started_.clear();
  if (windowManager_) windowManager_->Stop();
  windowManager_.reset();
  // Before the server goes: Xlib would end the program on a connection that breaks under it.
  if (display_) {
    XCloseDisplay(display_);
    Forget(display_);
  }
  display_ = nullptr;
  if (server_) server_->Stop();
  server_.reset();
  if (heldSocket_ >= 0) close(heldSocket_);
  heldSocket_ = -1;
  if (hadDisplay_)
    setenv("DISPLAY", previousDisplay_.c_str(), 1);
  else
    unsetenv("DISPLAY");
}

void XvfbDisplay::HoldNumber() {
  if (heldSocket_ >= 0) return;
  // The inode of the server's listening socket at the abstract name of its number.
  const std::string name = "@/tmp/.X11-unix/X" + std::to_string(number_);
  std::string inode;
  std::ifstream sockets("/proc/net/unix");
  for (std::string line; std::getline(sockets, line);) {
    std::istringstream fields(line);
    std::string slot, refs, protocol, flags, type, state, node, path;
    if (fields >> slot >> refs >> protocol >> flags >> type >> state >> node >> path &&
        path == name && flags == "00010000")
      inode = node;
  }
  if (inode.empty()) throw std::runtime_error("no listening socket " + name);
  // The server's descriptor of it, copied into this process.
  const std::string fds = "/proc/" + std::to_string(ServerPid()) + "/fd";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(fds, ec)) {
    std::error_code unreadable;
    if (std::filesystem::read_symlink(entry.path(), unreadable).string() !=
        "socket:[" + inode + "]")
      continue;
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, ServerPid(), 0));
    if (pidfd < 0) break;
    heldSocket_ = static_cast<int>(
        syscall(SYS_pidfd_getfd, pidfd, std::stoi(entry.path().filename().string()), 0));
    close(pidfd);
    break;
  }
  if (heldSocket_ < 0)
    throw std::runtime_error("cannot hold " + name + ": " + std::strerror(errno));
  // Bound still, but refusing: a connection would otherwise wait for an answer that never comes.
  shutdown(heldSocket_, SHUT_RDWR);
}

pid_t XvfbDisplay::ServerPid() const {
  return server_ ? server_->Pid() : -1;
}
pid_t XvfbDisplay::WindowManagerPid() const {
  return windowManager_ ? windowManager_->Pid() : -1;
}

void XvfbDisplay::StartServer() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0)
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) close(fd);
    }
  } readEnd{fds[0]}, writeEnd{fds[1]};

  const std::string log = dir_->File("xvfb.log");
  std::vector<std::string> argv = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                   std::to_string(options_.Width) + "x" +
                                       std::to_string(options_.Height) + "x" +
                                       std::to_string(options_.Depth),
                                   // Without -noreset the server resets when its last client leaves
                                   // and forgets the root picture and any monitors.
                                   "-nolisten", "tcp", "-noreset"};
  if (options_.VisualClass >= 0)
    argv.insert(argv.end(), {"-cc", std::to_string(options_.VisualClass)});
  if (!options_.SharedMemory) argv.insert(argv.end(), {"-extension", "MIT-SHM"});
  server_ = std::make_unique<ChildProcess>(argv, ChildProcess::Options{log, {fds[1]}, {}});
  close(writeEnd.fd);
  writeEnd.fd = -1;
  number_ = ReadDisplayNumber(readEnd.fd, *server_, options_.StartTimeout);
  if (number_ < 0) throw Failure("Xvfb did not start", log);
  setenv("DISPLAY", Name().c_str(), 1);
  WaitFor([&] { return (display_ = XOpenDisplay(Name().c_str())) != nullptr; },
          options_.StartTimeout);
  if (!display_) throw Failure("cannot connect to Xvfb at " + Name(), log);
  Watch(display_);
}

void XvfbDisplay::StartWindowManager() {
  const std::string log = dir_->File("openbox.log");
  windowManager_ =
      std::make_unique<ChildProcess>(std::vector<std::string>{"openbox", "--sm-disable"},
                                     ChildProcess::Options{log, {}, {"DISPLAY=" + Name()}});
  // Managing windows starts once it owns the WM selection and has announced itself (EWMH).
  const Atom selection =
      XInternAtom(display_, ("WM_S" + std::to_string(DefaultScreen(display_))).c_str(), False);
  const Atom check = XInternAtom(display_, "_NET_SUPPORTING_WM_CHECK", False);
  const Window root = DefaultRootWindow(display_);
  const bool ready = WaitFor(
      [&] {
        if (!windowManager_->Running()) return true;  // no use waiting; reported below
        if (XGetSelectionOwner(display_, selection) == None) return false;
        Atom type;
        int format;
        unsigned long items = 0, after;
        unsigned char* data = nullptr;
        const bool found = XGetWindowProperty(display_, root, check, 0, 1, False, XA_WINDOW, &type,
                                              &format, &items, &after, &data) == Success &&
                           items == 1;
        if (data) XFree(data);
        return found;
      },
      options_.StartTimeout);
  if (!ready || !windowManager_->Running())
    throw Failure(windowManager_->Running() ? "openbox did not take over the display"
                                            : "openbox ended at start",
                  log);

  // openbox announces itself before it loads its theme, which is when it allocates the colours
  // of its frames. At a palette visual the test picture may then take those cells first, and
  // openbox, left without colours, crashes at the first frame it draws. It answers a request for
  // frame extents only from its event loop, once all that is done (a request that comes earlier is
  // lost, so it is repeated).
  const Window probe = XCreateSimpleWindow(display_, root, 0, 0, 1, 1, 0, 0, 0);
  const Atom extents = XInternAtom(display_, "_NET_FRAME_EXTENTS", False);
  XEvent request{};
  request.xclient.type = ClientMessage;
  request.xclient.window = probe;
  request.xclient.message_type = XInternAtom(display_, "_NET_REQUEST_FRAME_EXTENTS", False);
  request.xclient.format = 32;
  const bool answered = WaitFor(
      [&] {
        if (!windowManager_->Running()) return true;
        Atom type = 0;
        int format;
        unsigned long items = 0, after;
        unsigned char* data = nullptr;
        XGetWindowProperty(display_, probe, extents, 0, 4, False, XA_CARDINAL, &type, &format,
                           &items, &after, &data);
        if (data) XFree(data);
        if (items == 4) return true;
        XSendEvent(display_, root, False, SubstructureRedirectMask | SubstructureNotifyMask,
                   &request);
        XFlush(display_);
        return false;
      },
      options_.StartTimeout, std::chrono::milliseconds(20));
  XDestroyWindow(display_, probe);
  XSync(display_, False);
  if (!answered || !windowManager_->Running())
    throw Failure(windowManager_->Running() ? "openbox did not start its event loop"
                                            : "openbox ended at start",
                  log);
}

int XvfbDisplay::RootWidth() const {
  XWindowAttributes a;
  XGetWindowAttributes(display_, DefaultRootWindow(display_), &a);
  return a.width;
}

int XvfbDisplay::RootHeight() const {
  XWindowAttributes a;
  XGetWindowAttributes(display_, DefaultRootWindow(display_), &a);
  return a.height;
}

void XvfbDisplay::PaintTestPicture(unsigned seed) {
  Display* d = display_;
  const int screen = DefaultScreen(d);
  Visual* visual = DefaultVisual(d, screen);
  const int depth = DefaultDepth(d, screen);
  const Colormap colormap = DefaultColormap(d, screen);
  const Window root = DefaultRootWindow(d);
  const int width = RootWidth(), height = RootHeight();

  if (!picturePixels_.empty() && (visual->c_class == PseudoColor || visual->c_class == GrayScale)) {
    std::vector<unsigned long> cells(picturePixels_.begin(), picturePixels_.end());
    XFreeColors(d, colormap, cells.data(), static_cast<int>(cells.size()), 0);
  }
  picturePixels_.clear();
  pictureColors_.clear();

  PictureFormat format;
  format.Depth = depth;
  switch (visual->c_class) {
    case TrueColor:
    case DirectColor:
      format.RedMask = static_cast<std::uint32_t>(visual->red_mask);
      format.GreenMask = static_cast<std::uint32_t>(visual->green_mask);
      format.BlueMask = static_cast<std::uint32_t>(visual->blue_mask);
      break;
    case PseudoColor:
    case GrayScale: {
      // The cells that are still free (the window manager holds some), each with a colour of the
      // test palette, but for a few: openbox allocates some colours of its frames when it first
      // draws one (see FrameOneWindow), and without a free cell it crashes there.
      constexpr int kLeftFree = 24;
      XErrorHandler previous = XSetErrorHandler(IgnoreXError);
      for (int i = 0; i < visual->map_entries; ++i) {
        unsigned long pixel;
        if (!XAllocColorCells(d, colormap, False, nullptr, 0, &pixel, 1)) break;
        picturePixels_.push_back(static_cast<std::uint32_t>(pixel));
      }
      if (picturePixels_.size() > kLeftFree) {
        std::vector<unsigned long> spare(picturePixels_.end() - kLeftFree, picturePixels_.end());
        XFreeColors(d, colormap, spare.data(), static_cast<int>(spare.size()), 0);
        picturePixels_.resize(picturePixels_.size() - kLeftFree);
      }
      XSync(d, False);
      XSetErrorHandler(previous);
      if (picturePixels_.size() < 4)
        throw std::runtime_error("no free colour cells for the test picture");
      pictureColors_ = TestPaletteColors(static_cast<int>(picturePixels_.size()));
      // A grey-scale map keeps one intensity per cell: store greys, so that what is recorded is
      // what the server holds.
      if (visual->c_class == GrayScale)
        for (std::uint32_t& c : pictureColors_) {
          const std::uint32_t v = std::max({c >> 16 & 0xFF, c >> 8 & 0xFF, c & 0xFF});
          c = v << 16 | v << 8 | v;
        }
      std::vector<XColor> colors(picturePixels_.size());
      for (std::size_t i = 0; i < colors.size(); ++i) {
        const std::uint32_t c = pictureColors_[i];
        colors[i].pixel = picturePixels_[i];
        colors[i].red = static_cast<unsigned short>((c >> 16 & 0xFF) * 257);
        colors[i].green = static_cast<unsigned short>((c >> 8 & 0xFF) * 257);
        colors[i].blue = static_cast<unsigned short>((c & 0xFF) * 257);
        colors[i].flags = DoRed | DoGreen | DoBlue;
      }
      XStoreColors(d, colormap, colors.data(), static_cast<int>(colors.size()));
      if (windowManager_ && windowManager_->Running() &&
          !FrameOneWindow(d, root, options_.StartTimeout))
        throw std::runtime_error("openbox did not frame a window");
      format.RedMask = format.GreenMask = format.BlueMask = 0;
      format.Pixels = picturePixels_;
      break;
    }
    default:  // StaticColor, StaticGray: every cell is there already
      for (int i = 0; i < visual->map_entries; ++i)
        format.Pixels.push_back(static_cast<std::uint32_t>(i));
      format.RedMask = format.GreenMask = format.BlueMask = 0;
      break;
  }
  picture_ = MakeTestPicture(width, height, format, seed);

  const int bitsPerPixel = [&] {
    int count = 0, bpp = 32;
    XPixmapFormatValues* formats = XListPixmapFormats(d, &count);
    for (int i = 0; i < count; ++i)
      if (formats[i].depth == depth) bpp = formats[i].bits_per_pixel;
    XFree(formats);
    return bpp;
  }();
  const int stride = ((width * bitsPerPixel + 31) / 32) * 4;
  char* data = static_cast<char*>(
      std::malloc(static_cast<std::size_t>(stride) * static_cast<std::size_t>(height)));
  if (!data) throw std::bad_alloc();
  XImage* image =
      XCreateImage(d, visual, static_cast<unsigned>(depth), ZPixmap, 0, data,
                   static_cast<unsigned>(width), static_cast<unsigned>(height), 32, stride);
  if (!image) {
    std::free(data);
    throw std::runtime_error("XCreateImage failed");
  }
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      XPutPixel(image, x, y, picture_[static_cast<std::size_t>(y) * width + x]);
  const Pixmap pixmap = XCreatePixmap(d, root, static_cast<unsigned>(width),
                                      static_cast<unsigned>(height), static_cast<unsigned>(depth));
  const GC gc = XCreateGC(d, pixmap, 0, nullptr);
  XPutImage(d, pixmap, gc, image, 0, 0, 0, 0, static_cast<unsigned>(width),
            static_cast<unsigned>(height));
  XDestroyImage(image);
  XFreeGC(d, gc);
  // The background keeps its own reference to the pixmap.
  XSetWindowBackgroundPixmap(d, root, pixmap);
  XClearWindow(d, root);
  XFreePixmap(d, pixmap);
  XSync(d, False);
}

XwdImage XvfbDisplay::Reference() const {
  const std::string file = dir_->File("reference.xwd");
  const CommandResult r = Run({"xwd", "-root", "-silent", "-out", file});
  if (!r.Ok()) throw std::runtime_error("xwd failed: " + r.Errors);
  XwdImage image = ReadXwd(file);
  std::filesystem::remove(file);
  return image;
}

CommandResult XvfbDisplay::Run(const std::vector<std::string>& argv,
                               std::chrono::milliseconds timeout) const {
  // The whole process points at this display; a test may have changed that, a command may not.
  setenv("DISPLAY", Name().c_str(), 1);
  return RunCommand(argv, timeout);
}

std::shared_ptr<ChildProcess> XvfbDisplay::Start(const std::vector<std::string>& argv,
                                                 const std::string& logName) {
  auto child = std::make_shared<ChildProcess>(
      argv, ChildProcess::Options{
                logName.empty() ? std::string() : dir_->File(logName), {}, {"DISPLAY=" + Name()}});
  started_.push_back(child);
  return child;
}

void XvfbDisplay::SetMonitor(const std::string& name, int x, int y, int w, int h, bool primary,
                             const std::string& output) {
  const std::string geometry = std::to_string(w) + "/" + std::to_string(std::max(w / 4, 1)) + "x" +
                               std::to_string(h) + "/" + std::to_string(std::max(h / 4, 1)) + "+" +
                               std::to_string(x) + "+" + std::to_string(y);
  const CommandResult r =
      Run({"xrandr", "--setmonitor", (primary ? "*" : "") + name, geometry, output});
  if (!r.Ok()) throw std::runtime_error("xrandr --setmonitor failed: " + r.Errors);
}

void XvfbDisplay::DeleteMonitor(const std::string& name) {
  const CommandResult r = Run({"xrandr", "--delmonitor", name});
  if (!r.Ok()) throw std::runtime_error("xrandr --delmonitor failed: " + r.Errors);
}

void XvfbDisplay::Resize(int width, int height) {
  // On Xvfb, xrandr reports an error for the output that no longer fits (and switches it off),
  // but the screen does take the new size: the size is what counts. xrandr waits for the server
  // before it exits, so the size is final by then.
  const CommandResult r =
      Run({"xrandr", "--fb", std::to_string(width) + "x" + std::to_string(height)});
  if (RootWidth() != width || RootHeight() != height)
    throw std::runtime_error("the screen did not take " + std::to_string(width) + "x" +
                             std::to_string(height) + ": " + r.Errors);
}

}  // namespace quorvane::test

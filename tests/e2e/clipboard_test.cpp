// The clipboard, as other programs see it: `--clipboard` from the command line, and Ctrl+C in the
// main window pressed with real keys, read back by xclip (another process) and decoded by Pillow
// against the X server's own copy of the screen; the picture outlives the window program when a
// clipboard manager runs (xfsettingsd's, which implements CLIPBOARD_MANAGER and SAVE_TARGETS).
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/SelectionWindow.h"
#include "tests/support/XvfbDisplay.h"
#include "tests/support/bmp_readers.h"

// Last: Xlib's macros would break the headers above.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace quorvane::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Big enough for the main window where its layout puts it, so that its buttons can be clicked.
constexpr int kWidth = 800, kHeight = 600;

// What `xclip -o` gives for `target` (in `file`), and whether it gave anything.
bool Paste(const XvfbDisplay& display, const std::string& target, const std::string& file) {
  return display
      .Run({"sh", "-c", "exec xclip -o -selection clipboard -t \"$0\" > \"$1\"", target, file}, 30s)
      .Ok();
}

std::string Targets(const XvfbDisplay& display) {
  return display.Run({"xclip", "-o", "-selection", "clipboard", "-t", "TARGETS"}, 30s).Output;
}

// The box (left, top, width x height) of the reference, at depth 24: 0x00RRGGBB each.
::testing::AssertionResult ShowsBox(const RgbImage& image, const XwdImage& reference, int left,
                                    int top, int width, int height) {
  if (!image.Error.empty()) return ::testing::AssertionFailure() << image.Error;
  if (image.Width != width || image.Height != height)
    return ::testing::AssertionFailure() << image.Width << "x" << image.Height;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const std::uint32_t want = reference.Pixel(left + x, top + y) & 0xFFFFFF;
      if (image.At(x, y) != want) {
        char text[96];
        std::snprintf(text, sizeof text, "(%d, %d): %06X instead of %06X", x, y, image.At(x, y),
                      want);
        return ::testing::AssertionFailure() << text;
      }
    }
  return ::testing::AssertionSuccess();
}

// The clipboard, pasted as PNG (and, with `bmpToo`, as BMP), is that box of the reference.
::testing::AssertionResult ClipboardShows(const XvfbDisplay& display, const XwdImage& reference,
                                          int left, int top, int width, int height,
                                          bool bmpToo = true) {
  const std::string png = display.Dir().File("pasted.png"), bmp = display.Dir().File("pasted.bmp");
  if (!Paste(display, "image/png", png)) return ::testing::AssertionFailure() << "no image/png";
  if (auto r = ShowsBox(ReadPng(BmpReader::Pillow, png), reference, left, top, width, height); !r)
    return r << " (image/png)";
  if (!bmpToo) return ::testing::AssertionSuccess();
  if (!Paste(display, "image/bmp", bmp)) return ::testing::AssertionFailure() << "no image/bmp";
  return ShowsBox(ReadBmp(BmpReader::Pillow, bmp), reference, left, top, width, height)
         << " (image/bmp)";
}

Window SelectionOwner(const XvfbDisplay& display, const char* selection) {
  Display* x = display.Connection();
  return XGetSelectionOwner(x, XInternAtom(x, selection, False));
}

// The process that serves the clipboard, from its window's _NET_WM_PID; -1 when none says.
pid_t ClipboardServer(const XvfbDisplay& display) {
  const Window owner = SelectionOwner(display, "CLIPBOARD");
  if (owner == None) return -1;
  Display* x = display.Connection();
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  pid_t pid = -1;
  if (XGetWindowProperty(x, owner, XInternAtom(x, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL,
                         &type, &format, &count, &after, &data) == Success &&
      count == 1 && format == 32)
    pid = static_cast<pid_t>(*reinterpret_cast<long*>(data));
  if (data) XFree(data);
  return pid;
}

class ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    display_ = std::make_unique<XvfbDisplay>(XvfbOptions{.Width = kWidth, .Height = kHeight});
    reference_ = display_->Reference();
  }
  std::unique_ptr<XvfbDisplay> display_;
  XwdImage reference_;
};

TEST_F(ClipboardTest, TheCommandServesTheGrabUntilAnotherTakesTheClipboard) {
  const CommandResult first =
      display_->Run(Command({"--geometry", "200x100+13+7", "--clipboard"}), 30s);
  // Run waits for the command's streams to close: a server that kept them would hang it here.
  ASSERT_EQ(first.ExitCode, 0) << first.Errors;
  EXPECT_EQ(first.Output + first.Errors, "");
  const pid_t firstServer = ClipboardServer(*display_);
  ASSERT_GT(firstServer, 0);
  const std::string targets = Targets(*display_);
  for (const char* target : {"TARGETS", "image/png", "image/bmp"})
    EXPECT_NE(targets.find(target), std::string::npos) << target << " in " << targets;
  EXPECT_TRUE(ClipboardShows(*display_, reference_, 13, 7, 200, 100));
  EXPECT_TRUE(ClipboardShows(*display_, reference_, 13, 7, 200, 100)) << "pasted twice";

  // A second one, with a file too: the whole screen, in one megabyte and more (INCR).
  const std::string file = display_->Dir().File("both.bmp");
  const CommandResult second = display_->Run(Command({"--full", "-c", file}), 30s);
  ASSERT_EQ(second.ExitCode, 0) << second.Errors;
  EXPECT_TRUE(WaitFor([&] { return ProcessEnded(firstServer); }, 10s))
      << "the first server still runs";
  EXPECT_NE(ClipboardServer(*display_), firstServer);
  EXPECT_TRUE(ClipboardShows(*display_, reference_, 0, 0, kWidth, kHeight));
  EXPECT_TRUE(ShowsBox(ReadBmp(BmpReader::Pillow, file), reference_, 0, 0, kWidth, kHeight));

  // Another program takes the clipboard: the server ends.
  const pid_t secondServer = ClipboardServer(*display_);
  ASSERT_TRUE(
      display_->Run({"sh", "-c", "echo text | xclip -selection clipboard >/dev/null 2>&1"}).Ok());
  EXPECT_TRUE(WaitFor([&] { return ProcessEnded(secondServer); }, 10s));
}

// A paster that goes away in the middle of a transfer in parts (INCR) and so never asks for the
// rest: the server must not wait for it once it has lost the clipboard.
void AbandonATransfer(const XvfbDisplay& display, const char* target) {
  Display* x = XOpenDisplay(display.Name().c_str());
  ASSERT_NE(x, nullptr);
  const Window window = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(x, window, PropertyChangeMask);
  const Atom property = XInternAtom(x, "PASTED", False);
  XConvertSelection(x, XInternAtom(x, "CLIPBOARD", False), XInternAtom(x, target, False), property,
                    window, CurrentTime);
  XEvent event;
  do XNextEvent(x, &event);
  while (event.type != SelectionNotify);
  ASSERT_EQ(event.xselection.property, property);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  // Deleting the INCR announcement asks for the first part; it arrives, and nobody reads on.
  ASSERT_EQ(XGetWindowProperty(x, window, property, 0, 1, True, AnyPropertyType, &type, &format,
                               &count, &after, &data),
            Success);
  XFree(data);
  EXPECT_EQ(type, XInternAtom(x, "INCR", False));
  do XNextEvent(x, &event);
  while (event.type != PropertyNotify || event.xproperty.state != PropertyNewValue);
  XCloseDisplay(x);
}

TEST_F(ClipboardTest, APasterThatGoesAwayMidTransferDoesNotKeepTheServer) {
  ASSERT_EQ(display_->Run(Command({"--full", "--clipboard"}), 30s).ExitCode, 0);
  const pid_t server = ClipboardServer(*display_);
  ASSERT_GT(server, 0);
  AbandonATransfer(*display_, "image/bmp");
  EXPECT_FALSE(
      display_->Run({"xclip", "-o", "-selection", "clipboard", "-t", "text/plain"}, 30s).Ok())
      << "a type it does not have is refused";
  EXPECT_TRUE(ClipboardShows(*display_, reference_, 0, 0, kWidth, kHeight, false))
      << "others still paste";
  ASSERT_TRUE(
      display_->Run({"sh", "-c", "echo text | xclip -selection clipboard >/dev/null 2>&1"}).Ok());
  EXPECT_TRUE(WaitFor([&] { return ProcessEnded(server); }, 10s));
}

// A paster of the test's own, on a connection of its own, as ICCCM describes one: it asks for a
// target into a property of its window and reads the answer, in parts (INCR) when so announced.
// Every wait is bounded: a server that never answers fails the test instead of hanging it.
class Paster {
 public:
  explicit Paster(const XvfbDisplay& display) : x_(XOpenDisplay(display.Name().c_str())) {
    if (!x_) return;
    window_ = XCreateSimpleWindow(x_, DefaultRootWindow(x_), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(x_, window_, PropertyChangeMask);
    XSync(x_, False);
  }
  ~Paster() { Vanish(); }
  Paster(const Paster&) = delete;
  Paster& operator=(const Paster&) = delete;

  bool Connected() const { return x_ != nullptr; }
  Window Id() const { return window_; }
  Atom Intern(const char* name) const { return XInternAtom(x_, name, False); }

  void Ask(const char* target, const char* property) {
    XConvertSelection(x_, Intern("CLIPBOARD"), Intern(target), Intern(property), window_,
                      CurrentTime);
    XFlush(x_);
  }
  // The property that the owner's answer to `target` names (None: refused); nullopt when no
  // answer came. Answers to other targets are not ours: a window id can be another's before.
  std::optional<Atom> Answer(const char* target) {
    XEvent e;
    const Atom wanted = Intern(target);
    if (!Next(
            [&](const XEvent& x) {
              return x.type == SelectionNotify && x.xselection.target == wanted;
            },
            e))
      return std::nullopt;
    return e.xselection.property;
  }
  // What `property` holds, deleted: its type and bytes (format 32 items as longs).
  std::pair<Atom, std::string> Take(Atom property) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string bytes;
    if (XGetWindowProperty(x_, window_, property, 0, 0x1FFFFFFF, True, AnyPropertyType, &type,
                           &format, &count, &after, &data) == Success &&
        data)
      bytes.assign(reinterpret_cast<char*>(data),
                   count * (format == 32 ? sizeof(long) : format / 8));
    if (data) XFree(data);
    return {type, bytes};
  }
  // Waits for the next part the owner writes into `property`.
  bool NextPart(Atom property) {
    XEvent e;
    return Next(
        [&](const XEvent& x) {
          return x.type == PropertyNotify && x.xproperty.atom == property &&
                 x.xproperty.state == PropertyNewValue;
        },
        e);
  }
  // All of the answer in `property`; nullopt when a part did not come.
  std::optional<std::string> Read(Atom property) {
    auto [type, bytes] = Take(property);
    if (type != Intern("INCR")) return bytes;
    std::string all;
    for (;;) {
      if (!NextPart(property)) return std::nullopt;
      const std::string part = Take(property).second;
      if (part.empty()) return all;
      all += part;
    }
  }
  std::optional<std::string> Paste(const char* target) {
    Ask(target, "PASTED");
    const std::optional<Atom> property = Answer(target);
    if (!property || *property == None) return std::nullopt;
    return Read(*property);
  }
  // Goes at once, with its window, without waiting for anything.
  void Vanish() {
    if (x_) XCloseDisplay(x_);
    x_ = nullptr;
  }

 private:
  template <typename Wanted>
  bool Next(Wanted wanted, XEvent& event) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      while (XPending(x_) > 0) {
        XNextEvent(x_, &event);
        if (wanted(event)) return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) return false;
      pollfd p{ConnectionNumber(x_), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left));
    }
  }

  Display* x_;
  Window window_ = None;
};

// X errors of the test's own connections (a window asked after that is gone) are answers here,
// not the end of the test program.
class IgnoredXErrors {
 public:
  IgnoredXErrors() : previous_(XSetErrorHandler([](Display*, XErrorEvent*) { return 0; })) {}
  ~IgnoredXErrors() { XSetErrorHandler(previous_); }
  IgnoredXErrors(const IgnoredXErrors&) = delete;
  IgnoredXErrors& operator=(const IgnoredXErrors&) = delete;

 private:
  XErrorHandler previous_;
};

bool WindowGone(const XvfbDisplay& display, Window window) {
  const IgnoredXErrors ignored;
  XWindowAttributes attributes;
  return XGetWindowAttributes(display.Connection(), window, &attributes) == 0;
}

// Another program takes the clipboard; true once `server` has ended.
bool EndsWhenTheClipboardIsTaken(const XvfbDisplay& display, pid_t server) {
  return display.Run({"sh", "-c", "echo text | xclip -selection clipboard >/dev/null 2>&1"}).Ok() &&
         WaitFor([&] { return ProcessEnded(server); }, 20s);
}

// The transfers in parts need a picture above 256 KiB as PNG as well as BMP: one of 1280 × 1024.
class ClipboardPasterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    display_ = std::make_unique<XvfbDisplay>(XvfbOptions{.Width = 1920, .Height = 1200});
    ASSERT_EQ(display_->Run(Command({"--full", "--clipboard"}), 30s).ExitCode, 0);
    server_ = ClipboardServer(*display_);
    ASSERT_GT(server_, 0);
    Paster reference(*display_);
    ASSERT_TRUE(reference.Connected());
    png_ = reference.Paste("image/png").value_or("");
    bmp_ = reference.Paste("image/bmp").value_or("");
    ASSERT_GT(png_.size(), 256u * 1024) << "a PNG that needs no parts shows nothing here";
    ASSERT_GT(bmp_.size(), png_.size());
  }
  std::unique_ptr<XvfbDisplay> display_;
  pid_t server_ = -1;
  std::string png_, bmp_;
};

// A paster that asks for PNG and is gone before the server answers. The X server gives the next
// client its resource ids, so the next paster's window has the same id and property: it must get
// what it asked for, BMP, and nothing of the PNG transfer that the first one left. The server is
// stopped meanwhile, so that the order is the same in every run: either the window is gone when
// the server answers, or it is already the next paster's.
class VanishedPaster : public ClipboardPasterTest, public ::testing::WithParamInterface<bool> {};

TEST_P(VanishedPaster, LeavesNothingForTheNextWindowWithItsId) {
  const bool nextAsksFirst = GetParam();
  Paster probe(*display_);  // connected before, so that it takes no id the next one would get
  std::optional<StoppedProcess> stopped;
  stopped.emplace(server_);
  ASSERT_TRUE(stopped->Stopped());
  Window vanished;
  {
    Paster first(*display_);
    vanished = first.Id();
    first.Ask("image/png", "PASTED");
    first.Vanish();
  }
  ASSERT_TRUE(WaitFor([&] { return WindowGone(*display_, vanished); }));
  std::optional<Paster> next;
  if (!nextAsksFirst) {
    // The server answers the vanished one first, and the probe's answer shows it has.
    stopped.reset();
    probe.Ask("TARGETS", "PROBED");
    ASSERT_TRUE(probe.Answer("TARGETS").has_value());
  }
  next.emplace(*display_);
  ASSERT_EQ(next->Id(), vanished) << "the X server gave the next client other ids";
  next->Ask("image/bmp", "PASTED");
  stopped.reset();
  const std::optional<Atom> property = next->Answer("image/bmp");
  ASSERT_TRUE(property.has_value());
  ASSERT_EQ(*property, next->Intern("PASTED"));
  const std::optional<std::string> pasted = next->Read(*property);
  ASSERT_TRUE(pasted.has_value()) << "a part did not come";
  EXPECT_EQ(pasted->size(), bmp_.size());
  EXPECT_TRUE(*pasted == bmp_) << "not the BMP (starts with " << pasted->substr(0, 4) << ")";
  next.reset();
  EXPECT_TRUE(EndsWhenTheClipboardIsTaken(*display_, server_));
}

INSTANTIATE_TEST_SUITE_P(Order, VanishedPaster, ::testing::Values(false, true),
                         [](const auto& info) {
                           return info.param ? "NextWindowBeforeTheAnswer" : "GoneAtTheAnswer";
                         });

// Requests that can never finish must not keep a server that lost the clipboard.
enum class Unfinished { ForgedForAMissingWindow, PasterGoneAtTheAnswer, PasterStalledMidTransfer };

class UnfinishedRequest : public ClipboardPasterTest,
                          public ::testing::WithParamInterface<Unfinished> {};

TEST_P(UnfinishedRequest, DoesNotKeepTheServerOnceTheClipboardIsTaken) {
  Paster paster(*display_);
  switch (GetParam()) {
    case Unfinished::ForgedForAMissingWindow: {
      // Any client may send the owner a request, naming any window: here one that never was.
      Display* x = display_->Connection();
      XEvent request{};
      request.xselectionrequest.type = SelectionRequest;
      request.xselectionrequest.owner = SelectionOwner(*display_, "CLIPBOARD");
      request.xselectionrequest.requestor = XAllocID(x);
      request.xselectionrequest.selection = XInternAtom(x, "CLIPBOARD", False);
      request.xselectionrequest.target = XInternAtom(x, "image/bmp", False);
      request.xselectionrequest.property = XInternAtom(x, "PASTED", False);
      request.xselectionrequest.time = CurrentTime;
      XSendEvent(x, request.xselectionrequest.owner, False, NoEventMask, &request);
      XSync(x, False);
      break;
    }
    case Unfinished::PasterGoneAtTheAnswer: {
      const StoppedProcess stopped(server_);
      ASSERT_TRUE(stopped.Stopped());
      const Window window = paster.Id();
      paster.Ask("image/bmp", "PASTED");
      paster.Vanish();
      ASSERT_TRUE(WaitFor([&] { return WindowGone(*display_, window); }));
      break;
    }
    case Unfinished::PasterStalledMidTransfer: {
      // It takes the announcement and the first part, then reads no more and stays connected.
      paster.Ask("image/bmp", "PASTED");
      const std::optional<Atom> property = paster.Answer("image/bmp");
      ASSERT_TRUE(property.has_value() && *property != None);
      ASSERT_EQ(paster.Take(*property).first, paster.Intern("INCR"));
      ASSERT_TRUE(paster.NextPart(*property));
      break;
    }
  }
  // Others still paste.
  Paster other(*display_);
  EXPECT_TRUE(other.Paste("image/png") == png_);
  EXPECT_TRUE(EndsWhenTheClipboardIsTaken(*display_, server_));
}

INSTANTIATE_TEST_SUITE_P(Requests, UnfinishedRequest,
                         ::testing::Values(Unfinished::ForgedForAMissingWindow,
                                           Unfinished::PasterGoneAtTheAnswer,
                                           Unfinished::PasterStalledMidTransfer),
                         [](const auto& info) {
                           switch (info.param) {
                             case Unfinished::ForgedForAMissingWindow:
                               return "ForgedForAMissingWindow";
                             case Unfinished::PasterGoneAtTheAnswer:
                               return "PasterGoneAtTheAnswer";
                             case Unfinished::PasterStalledMidTransfer:
                               return "PasterStalledMidTransfer";
                           }
                           return "";
                         });

// One window, two properties, two transfers in parts: each is its own.
TEST_F(ClipboardPasterTest, OneWindowGetsEachOfTwoPropertiesWhole) {
  Paster paster(*display_);
  paster.Ask("image/bmp", "FIRST");
  paster.Ask("image/bmp", "SECOND");
  const std::optional<Atom> first = paster.Answer("image/bmp");
  const std::optional<Atom> second = paster.Answer("image/bmp");
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(*first, paster.Intern("FIRST"));
  EXPECT_EQ(*second, paster.Intern("SECOND"));
  const std::optional<std::string> a = paster.Read(*first), b = paster.Read(*second);
  EXPECT_TRUE(a == bmp_) << "the first";
  EXPECT_TRUE(b == bmp_) << "the second";
}

// The region marked on the overlay goes to the file, then to the clipboard as every grab does.
TEST_F(ClipboardTest, ASelectedRegionGoesToTheFileAndTheClipboard) {
  const std::string file = display_->Dir().File("region.bmp");
  auto program = display_->Start(Command({"--select", "--clipboard", file}), "select.log");
  std::optional<SelectionWindow> window;
  ASSERT_TRUE(
      WaitFor([&] { return (window = FindOverlay(*display_, program->Pid())).has_value(); }, 20s))
      << ReadTextFile(display_->Dir().File("select.log"));
  ASSERT_TRUE(ClickTwice(*display_, 100, 120, 301, 250));
  ASSERT_TRUE(program->Wait(20s));
  EXPECT_EQ(program->ExitCode(), 0) << ReadTextFile(display_->Dir().File("select.log"));
  const pid_t server = ClipboardServer(*display_);
  EXPECT_GT(server, 0);
  EXPECT_NE(server, program->Pid());
  // The file is the region (as the selection tests show): the clipboard holds the same pixels.
  const std::string pasted = display_->Dir().File("pasted.png");
  ASSERT_TRUE(Paste(*display_, "image/png", pasted));
  const RgbImage fromFile = ReadBmp(BmpReader::Pillow, file),
                 fromClipboard = ReadPng(BmpReader::Pillow, pasted);
  ASSERT_TRUE(fromFile.Error.empty()) << fromFile.Error;
  EXPECT_EQ(fromFile.Width, 202);  // both corners inside
  EXPECT_EQ(fromFile.Height, 131);
  EXPECT_EQ(fromClipboard.Width, fromFile.Width);
  EXPECT_EQ(fromClipboard.Height, fromFile.Height);
  EXPECT_TRUE(fromClipboard.Pixels == fromFile.Pixels);
}

TEST_F(ClipboardTest, RefusedWhereItCannotServe) {
  const std::string file = display_->Dir().File("kept.bmp");
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  const Case cases[] = {
      {{"env", "WAYLAND_DISPLAY=wayland-9", QUORVANE_BINARY, "--full", "--clipboard"}, "Wayland"},
      {{"env", "WAYLAND_DISPLAY=wayland-9", QUORVANE_BINARY, "--full", "-c", file}, "Wayland"},
      {Command({"--full", ""}), "Missing FILE"},
  };
  for (const Case& c : cases) {
    const CommandResult r = display_->Run(c.args, 30s);
    EXPECT_EQ(r.ExitCode, 2) << c.args.back();
    EXPECT_NE(r.Errors.find(c.says), std::string::npos) << r.Errors;
    EXPECT_EQ(std::count(r.Errors.begin(), r.Errors.end(), '\n'), 1) << r.Errors;
  }
  EXPECT_EQ(SelectionOwner(*display_, "CLIPBOARD"), static_cast<Window>(None));
  EXPECT_TRUE(ReadBinaryFile(file).empty()) << "nothing written before the refusal";
}

// The X bell as one client sees it.
class BellWatch {
 public:
  explicit BellWatch(const XvfbDisplay& display) : display_(XOpenDisplay(display.Name().c_str())) {
    int opcode, error, major = XkbMajorVersion, minor = XkbMinorVersion;
    ok_ = display_ && XkbQueryExtension(display_, &opcode, &event_, &error, &major, &minor) &&
          XkbSelectEvents(display_, XkbUseCoreKbd, XkbBellNotifyMask, XkbBellNotifyMask);
    if (display_) XSync(display_, False);
  }
  ~BellWatch() {
    if (display_) XCloseDisplay(display_);
  }
  BellWatch(const BellWatch&) = delete;
  BellWatch& operator=(const BellWatch&) = delete;
  bool Ok() const { return ok_; }
  // Bells rung since the last call.
  int Rung() {
    int bells = 0;
    while (XPending(display_)) {
      XEvent e;
      XNextEvent(display_, &e);
      bells += e.type == event_ && reinterpret_cast<XkbEvent*>(&e)->any.xkb_type == XkbBellNotify;
    }
    return bells;
  }

 private:
  Display* display_;
  int event_ = 0;
  bool ok_ = false;
};

// The window program, driven with real input (xdotool: XTest).
class WindowProgram {
 public:
  explicit WindowProgram(XvfbDisplay& display) : display_(display) {
    program_ = display.Start({QUORVANE_BINARY}, "quorvane.log");
    EXPECT_TRUE(WaitFor([&] { return (window_ = MainWindow()) != 0; }, 20s)) << "no main window";
  }
  ChildProcess& Process() { return *program_; }
  std::string Log() const { return ReadTextFile(display_.Dir().File("quorvane.log")); }

  bool Click(int x, int y) {
    return display_
        .Run({"xdotool", "mousemove", "--window", std::to_string(window_), std::to_string(x),
              std::to_string(y), "click", "1"})
        .Ok();
  }
  // Ctrl+C as typed into the window, which has the focus then.
  bool CopyKey() {
    return display_
        .Run({"xdotool", "windowactivate", "--sync", std::to_string(window_), "key", "ctrl+c"})
        .Ok();
  }
  // 全屏抓图: the window goes, and comes back (a new native window) once the grab is in it.
  bool FullScreenGrab() {
    const unsigned long before = window_;
    if (!Click(68, 388)) return false;
    return WaitFor([&] { return (window_ = MainWindow()) != 0 && window_ != before; }, 10s);
  }
  bool Exit() { return Click(444, 388) && program_->Wait(20s); }

 private:
  // The visible window titled exactly "Quorvane"; 0 while there is none.
  unsigned long MainWindow() const {
    CommandResult r =
        display_.Run({"xdotool", "search", "--onlyvisible", "--name", "^Quorvane$"}, 5s);
    std::istringstream ids(r.Output);
    unsigned long id = 0;
    ids >> id;
    return r.Ok() ? id : 0;
  }
  XvfbDisplay& display_;
  std::shared_ptr<ChildProcess> program_;
  unsigned long window_ = 0;
};

TEST_F(ClipboardTest, CtrlCWithoutAGrabOnlyBeeps) {
  ASSERT_TRUE(
      display_->Run({"sh", "-c", "echo before | xclip -selection clipboard >/dev/null 2>&1"}).Ok());
  // xclip takes the clipboard from a background process of its own, after it has returned.
  ASSERT_TRUE(WaitFor([&] { return SelectionOwner(*display_, "CLIPBOARD") != None; }));
  const Window before = SelectionOwner(*display_, "CLIPBOARD");
  WindowProgram program(*display_);
  BellWatch bell(*display_);
  ASSERT_TRUE(bell.Ok());
  ASSERT_TRUE(program.CopyKey());
  int rung = 0;
  EXPECT_TRUE(WaitFor([&] { return (rung += bell.Rung()) > 0; }, 10s)) << program.Log();
  EXPECT_EQ(SelectionOwner(*display_, "CLIPBOARD"), before);
  EXPECT_EQ(display_->Run({"xclip", "-o", "-selection", "clipboard"}).Output, "before\n");
  EXPECT_TRUE(program.Exit());
  EXPECT_EQ(program.Process().ExitCode(), 0);
}

// With a clipboard manager the picture is still there once the program has gone; without one it
// goes with the program, which shows that the manager, not a process left behind, keeps it.
class CtrlCCopiesTheGrab : public ClipboardTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CtrlCCopiesTheGrab, AndAfterExitOnlyAClipboardManagerKeepsIt) {
  const bool manager = GetParam();
  std::shared_ptr<ChildProcess> bus, xfsettingsd;
  if (manager) {
    // A session bus of its own (xfconf), ended by its pid with the display. No accessibility bus;
    // settings in the test's folder.
    const std::string home = display_->Dir().File("home"), socket = display_->Dir().File("bus");
    ASSERT_TRUE(RunCommand({"mkdir", "-p", home}).Ok());
    bus = display_->Start({"dbus-daemon", "--session", "--nofork", "--address=unix:path=" + socket},
                          "dbus.log");
    ASSERT_TRUE(WaitFor([&] { return fs::exists(socket); }, 20s))
        << ReadTextFile(display_->Dir().File("dbus.log"));
    xfsettingsd =
        display_->Start({"env", "HOME=" + home, "XDG_CONFIG_HOME=" + home, "NO_AT_BRIDGE=1",
                         "GTK_A11Y=none", "DBUS_SESSION_BUS_ADDRESS=unix:path=" + socket,
                         "xfsettingsd", "--no-daemon", "--disable-wm-check"},
                        "xfsettingsd.log");
    ASSERT_TRUE(
        WaitFor([&] { return SelectionOwner(*display_, "CLIPBOARD_MANAGER") != None; }, 30s))
        << ReadTextFile(display_->Dir().File("xfsettingsd.log"));
  }
  WindowProgram program(*display_);
  ASSERT_TRUE(program.FullScreenGrab()) << program.Log();
  ASSERT_TRUE(program.CopyKey());
  ASSERT_TRUE(
      WaitFor([&] { return Targets(*display_).find("image/png") != std::string::npos; }, 10s))
      << program.Log();
  const std::string targets = Targets(*display_);
  for (const char* target : {"image/bmp", "image/jpeg", "application/x-qt-image"})
    EXPECT_NE(targets.find(target), std::string::npos) << target << " in " << targets;
  EXPECT_TRUE(ClipboardShows(*display_, reference_, 0, 0, kWidth, kHeight));

  ASSERT_TRUE(program.Exit()) << program.Log();
  EXPECT_EQ(program.Process().ExitCode(), 0) << program.Log();
  if (manager) {
    EXPECT_TRUE(ClipboardShows(*display_, reference_, 0, 0, kWidth, kHeight));
    // xfconfd, which the bus started, saves its settings as it ends: into this program's private
    // folders, so it is ended and waited for while they still exist.
    EndBusClients("unix:path=" + display_->Dir().File("bus"), "--session");
  } else {
    EXPECT_FALSE(Paste(*display_, "image/png", display_->Dir().File("gone.png")));
  }
}

INSTANTIATE_TEST_SUITE_P(Manager, CtrlCCopiesTheGrab, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Running" : "None"; });

}  // namespace
}  // namespace quorvane::test

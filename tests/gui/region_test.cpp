// Region capture as a user does it, on a private X display with openbox and the test picture:
// the region command is pressed, the frozen screen is marked with two real mouse presses (xdotool),
// and the region that lands in the preview is compared with the X server's own copy of the screen.
//
// A Qt application connects to one display for its whole life, so each display (depth, scale) is
// a child run of this same program: the cases of RegionCapture start it with the display's
// settings in the environment, and it runs the OnThisDisplay cases on one display. Those cases
// exist only in a child run: elsewhere (CTest's listing, a run by hand) they are filtered out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QWidget>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "src/Unit1.h"
#include "src/Unit2.h"
#include "tests/support/Process.h"
#include "tests/support/XvfbDisplay.h"
#include "tests/support/Xwd.h"
#include "vcl/platform/Gui.h"

// Last: Xlib's macros (Bool, Status, None) would break the headers above.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Button1
#undef Button2
#undef Button3

namespace quorvane::test {
namespace {

using namespace std::chrono_literals;

// ---- the parent: one child run per display ----

struct DisplayCase {
  const char* name;
  int depth;
  const char* scale;   // QT_SCALE_FACTOR
  const char* filter;  // which cases of the child run there
};

const DisplayCase kDisplays[] = {
    {"Depth24", 24, "1", "*"},
    {"Depth16", 16, "1", "*Region*:*Shown*"},
    {"Depth8", 8, "1", "*Region*:*Shown*"},
    {"Depth24Scale2", 24, "2", "*Region*:*Shown*:*Cancel*"},
};

void PrintTo(const DisplayCase& c, std::ostream* os) {
  *os << c.name;
}

class RegionCapture : public ::testing::TestWithParam<DisplayCase> {};

TEST_P(RegionCapture, OnItsOwnDisplay) {
  const DisplayCase& c = GetParam();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::string filter = "--gtest_filter=";
  for (std::string rest = c.filter; !rest.empty();) {
    std::string one = rest.substr(0, rest.find(':'));
    rest = rest.find(':') == std::string::npos ? "" : rest.substr(rest.find(':') + 1);
    filter += "OnThisDisplay." + one + (rest.empty() ? "" : ":");
  }
  const CommandResult r = RunCommand({"env", "QUORVANE_REGION_DEPTH=" + std::to_string(c.depth),
                                      std::string("QT_SCALE_FACTOR=") + c.scale, self, filter},
                                     std::chrono::seconds(240));
  EXPECT_EQ(r.ExitCode, 0) << r.Output << r.Errors;
  EXPECT_NE(r.Output.find("[  PASSED  ]"), std::string::npos) << r.Output;
  EXPECT_EQ(r.Output.find("[  PASSED  ] 0 tests"), std::string::npos) << "no case ran:\n"
                                                                      << r.Output;
}

INSTANTIATE_TEST_SUITE_P(Displays, RegionCapture, ::testing::ValuesIn(kDisplays),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the child: cases on one display ----

// Counts bells as XKB reports them to a connection of its own, so that what the program's
// connection does cannot hide one.
class BellCounter {
 public:
  explicit BellCounter(const std::string& display) {
    int major = XkbMajorVersion, minor = XkbMinorVersion, error = 0, reason = 0;
    dpy_ = XkbOpenDisplay(display.c_str(), &xkbEvent_, &error, &major, &minor, &reason);
    if (!dpy_) throw std::runtime_error("no XKB connection to " + display);
    XkbSelectEvents(dpy_, XkbUseCoreKbd, XkbBellNotifyMask, XkbBellNotifyMask);
    XSync(dpy_, False);
  }
  ~BellCounter() { XCloseDisplay(dpy_); }
  int Count() {
    XSync(dpy_, False);
    while (XPending(dpy_)) {
      XEvent event;
      XNextEvent(dpy_, &event);
      if (event.type == xkbEvent_ &&
          reinterpret_cast<XkbEvent&>(event).any.xkb_type == XkbBellNotify)
        ++count_;
    }
    return count_;
  }

 private:
  Display* dpy_ = nullptr;
  int xkbEvent_ = 0;
  int count_ = 0;
};

struct Point {
  int x, y;
};

// A client window's place on the root window in device pixels.
struct Place {
  int x, y, width, height;
  bool operator==(const Place&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Place& p) {
  return os << p.width << "x" << p.height << "+" << p.x << "+" << p.y;
}

class OnThisDisplay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* depth = std::getenv("QUORVANE_REGION_DEPTH");
    const char* scale = std::getenv("QT_SCALE_FACTOR");
    // Room for the main window's buttons at its designed place, however large Qt draws it.
    const int factor = scale ? std::max(1, std::atoi(scale)) : 1;
    display_ = new XvfbDisplay(
        {.Width = 800 * factor, .Height = 700 * factor, .Depth = depth ? std::atoi(depth) : 24});
    reference_ = new XwdImage(display_->Reference());
    bells_ = new BellCounter(display_->Name());
    vcl::Application->Initialize();
    vcl::Application->CreateForm(Form1);
    vcl::Application->CreateForm(Form2);
    ASSERT_NE(Form2, nullptr);
    Form1->Show();
  }
  // The display outlives the application: the process ends with Qt still connected to it, and
  // the fixture ends the server at exit.

  void SetUp() override {
    if (!Form1) GTEST_SKIP() << "the forms could not be created";
    ASSERT_TRUE(Until([] { return OnScreen(Form1) && !Form2->Visible(); }))
        << "not idle: " << Form1->Visible() << Form1->Widget()->isVisible() << Form2->Visible();
  }

  static Display* X() { return display_->Connection(); }

  // Runs the program's event loop until `condition` holds.
  static bool Until(const std::function<bool()>& condition,
                    std::chrono::milliseconds timeout = 10s) {
    return WaitFor(
        [&] {
          QApplication::processEvents(QEventLoop::AllEvents, 5);
          return condition();
        },
        timeout, 2ms);
  }

  static bool OnScreen(vcl::TForm* form) {
    if (!form->Visible() || !form->Widget()->isVisible()) return false;
    XWindowAttributes a;
    if (!XGetWindowAttributes(X(), form->Widget()->winId(), &a)) return false;
    return a.map_state == IsViewable;
  }

  // Where the server has the window now; none while it is not viewable.
  static std::optional<Place> OnServer(QWidget* top) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(X(), top->winId(), &a) || a.map_state != IsViewable)
      return std::nullopt;
    int rx = 0, ry = 0;
    Window child;
    if (!XTranslateCoordinates(X(), top->winId(), DefaultRootWindow(X()), 0, 0, &rx, &ry, &child))
      return std::nullopt;
    return Place{rx, ry, a.width, a.height};
  }
  // Where Qt thinks the window is, in device pixels.
  static Place InQt(QWidget* top) {
    const qreal ratio = top->devicePixelRatioF();
    const QPoint global = top->mapToGlobal(QPoint(0, 0));
    auto device = [ratio](int logical) { return static_cast<int>(std::lround(logical * ratio)); };
    return {device(global.x()), device(global.y()), device(top->width()), device(top->height())};
  }

  // Qt's idea of the window's place and size is what the server has: whatever the window manager
  // did to it (placing, maximizing) has been seen by the program.
  static bool Settled(QWidget* top) {
    const std::optional<Place> server = OnServer(top);
    if (!server) return false;
    const qreal ratio = top->devicePixelRatioF();
    const QPoint global = top->mapToGlobal(QPoint(0, 0));
    // Scaled places and sizes are whole logical pixels; the server's may lie between two of them.
    auto near = [ratio](int logical, int device) {
      return std::abs(logical * ratio - device) < ratio;
    };
    return near(top->width(), server->width) && near(top->height(), server->height) &&
           near(global.x(), server->x) && near(global.y(), server->y);
  }

  // Where openbox puts the window once it has carried out the state Qt asked for. Maximized: the
  // work area less the frame. Normal after being maximized: back where it was before. Otherwise
  // wherever it was placed. openbox sets _NET_WM_STATE first and moves and resizes the window
  // afterwards, and Qt and the server agree on the old place meanwhile, so neither the state nor
  // that agreement says that the window has arrived.
  static std::optional<Place> Destination(QWidget* top) {
    if (top->windowState() & Qt::WindowMaximized) {
      const Window root = DefaultRootWindow(X());
      const std::vector<long> desktop =
          Property(root, XInternAtom(X(), "_NET_CURRENT_DESKTOP", False), XA_CARDINAL);
      const std::size_t first = 4 * static_cast<std::size_t>(desktop.empty() ? 0 : desktop.front());
      const std::vector<long> area =
          Property(root, XInternAtom(X(), "_NET_WORKAREA", False), XA_CARDINAL);
      const std::vector<long> frame =
          Property(top->winId(), XInternAtom(X(), "_NET_FRAME_EXTENTS", False),
                   XA_CARDINAL);  // left right top bottom
      if (area.size() < first + 4 || frame.size() != 4) return std::nullopt;
      return Place{static_cast<int>(area[first] + frame[0]),
                   static_cast<int>(area[first + 1] + frame[2]),
                   static_cast<int>(area[first + 2] - frame[0] - frame[1]),
                   static_cast<int>(area[first + 3] - frame[2] - frame[3])};
    }
    const auto before = beforeMaximized_.find(top);
    if (before != beforeMaximized_.end()) return before->second;
    return OnServer(top);
  }
  static bool Arrived(QWidget* top) {
    const std::optional<Place> server = OnServer(top), destination = Destination(top);
    return server && destination && *server == *destination;
  }

  // Asks for a window state and waits until openbox and the program are done with it.
  static ::testing::AssertionResult ChangeState(vcl::TForm* form, vcl::TWindowState state) {
    QWidget* top = form->Widget();
    if (state == vcl::wsMaximized && form->WindowState() == vcl::wsNormal) {
      const ::testing::AssertionResult ready = Ready(top);
      if (!ready) return ready;
      beforeMaximized_[top] = *OnServer(top);
    }
    form->SetWindowState(state);
    if (!Until([&] { return form->WindowState() == state; }))
      return ::testing::AssertionFailure()
             << "the form did not take state " << static_cast<int>(state);
    const ::testing::AssertionResult ready = Ready(top);
    if (ready && state == vcl::wsNormal) beforeMaximized_.erase(top);
    return ready;
  }

  // The window manager is done with the window as far as input goes: it is mapped, managed
  // (WM_STATE says normal), holds the keyboard focus, and is maximized or not as the program
  // asked. Qt's own state says none of this: it takes a state as soon as it asks for it, while
  // openbox may still move and resize the window under a click sent meanwhile.
  static bool ReadyForInput(QWidget* top) {
    // Looked up each time: a form that was minimized and hidden gets a new native window.
    const Window window = top->winId();
    XWindowAttributes a;
    if (!XGetWindowAttributes(X(), window, &a) || a.map_state != IsViewable) return false;
    const Atom wmState = XInternAtom(X(), "WM_STATE", False);
    const std::vector<long> state = Property(window, wmState, wmState);
    if (state.empty() || state.front() != NormalState) return false;
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(X(), &focus, &revert);
    if (!Within(focus, window)) return false;
    const std::vector<long> states =
        Property(window, XInternAtom(X(), "_NET_WM_STATE", False), XA_ATOM);
    auto has = [&](const char* name) {
      return std::find(states.begin(), states.end(),
                       static_cast<long>(XInternAtom(X(), name, False))) != states.end();
    };
    const bool maximized =
        has("_NET_WM_STATE_MAXIMIZED_VERT") && has("_NET_WM_STATE_MAXIMIZED_HORZ");
    return maximized == bool(top->windowState() & Qt::WindowMaximized);
  }
  // A property of 32-bit items (which Xlib hands out as longs); empty if the window has none.
  static std::vector<long> Property(Window window, Atom name, Atom type) {
    Atom actualType = 0;
    int actualFormat = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(X(), window, name, 0, 64, False, type, &actualType, &actualFormat,
                           &count, &after, &data) != Success)
      return {};
    std::vector<long> values;
    if (actualType == type && actualFormat == 32) {
      const long* longs = reinterpret_cast<const long*>(data);
      values.assign(longs, longs + count);
    }
    if (data) XFree(data);
    return values;
  }
  // Whether `inner` is `outer` or lies inside it.
  static bool Within(Window inner, Window outer) {
    while (inner != 0 && inner != PointerRoot) {
      if (inner == outer) return true;
      Window root = 0, parent = 0, *children = nullptr;
      unsigned count = 0;
      if (!XQueryTree(X(), inner, &root, &parent, &children, &count)) return false;
      if (children) XFree(children);
      if (inner == root) return false;
      inner = parent;
    }
    return false;
  }
  // Both the window manager and the program are done with the window: input sent now reaches
  // what the program thinks lies at that place.
  static ::testing::AssertionResult Ready(QWidget* top) {
    if (Until([top] { return ReadyForInput(top) && Arrived(top) && Settled(top); }))
      return ::testing::AssertionSuccess();
    XWindowAttributes a{};
    XGetWindowAttributes(X(), top->winId(), &a);
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(X(), &focus, &revert);
    auto place = [](const std::optional<Place>& p) {
      std::ostringstream os;
      if (p)
        os << *p;
      else
        os << "none";
      return os.str();
    };
    // One stream: gtest starts a new one for each value given to an AssertionResult, which would
    // drop std::hex.
    std::ostringstream why;
    why << "window 0x" << std::hex << top->winId() << std::dec << " not ready: map state "
        << a.map_state << ", focus on 0x" << std::hex << focus << std::dec << ", Qt state "
        << static_cast<int>(top->windowState()) << ", ready for input " << ReadyForInput(top)
        << "; on the server " << place(OnServer(top)) << ", expected there "
        << place(Destination(top)) << ", in Qt " << InQt(top);
    return ::testing::AssertionFailure() << why.str();
  }

  // Where a control's pixel (x, y) lies on the screen: device pixels, as input and xwd see them.
  // The window's place is the server's; only the control's offset in it is Qt's.
  static Point OnRoot(vcl::TControl* control, int x, int y) {
    QWidget* w = control->Widget();
    QWidget* top = w->window();
    const QPoint offset = w->mapTo(top, QPoint(0, 0));
    const qreal ratio = top->devicePixelRatioF();
    int rx = 0, ry = 0;
    Window child;
    XTranslateCoordinates(X(), top->winId(), DefaultRootWindow(X()), 0, 0, &rx, &ry, &child);
    return {rx + static_cast<int>(std::lround(offset.x() * ratio)) + x,
            ry + static_cast<int>(std::lround(offset.y() * ratio)) + y};
  }

  static void Xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    const CommandResult r = display_->Run(args);
    ASSERT_TRUE(r.Ok()) << r.Errors;
  }
  static Point Pointer() {
    Window root, child;
    int x = 0, y = 0, wx, wy;
    unsigned mask;
    XQueryPointer(X(), DefaultRootWindow(X()), &root, &child, &x, &y, &wx, &wy, &mask);
    return {x, y};
  }
  static void MoveTo(Point p) {
    // xdotool's --sync waits for a motion that never comes when the pointer is there already.
    const Point now = Pointer();
    if (now.x == p.x && now.y == p.y) return;
    Xdotool({"mousemove", "--sync", std::to_string(p.x), std::to_string(p.y)});
  }
  static void Click(Point p, int button = 1) {
    MoveTo(p);
    Xdotool({"click", std::to_string(button)});
  }
  static void ClickButton(vcl::TButton* button) {
    const qreal ratio = button->Widget()->devicePixelRatioF();
    ASSERT_TRUE(Ready(button->Widget()->window())) << "the window did not settle";
    Click(OnRoot(button, static_cast<int>(button->Width() * ratio / 2),
                 static_cast<int>(button->Height() * ratio / 2)));
  }
  // A point of the frozen picture, as it lies in the selection window's client area.
  static Point InPicture(int x, int y) { return OnRoot(Form2->Image1, x, y); }

  // The region command up to the frozen screen, maximized and settled where the window manager
  // put it.
  static void OpenSelection() {
    ClickButton(Form1->Button2);
    ASSERT_TRUE(Until([] {
      return OnScreen(Form2) && Form2->WindowState() == vcl::wsMaximized && CrossActive;
    })) << "the selection window did not come";
    ASSERT_TRUE(Ready(Form2->Widget())) << "the selection window did not settle";
  }
  static void WaitBack() {
    ASSERT_TRUE(Until([] { return !Form2->Visible() && OnScreen(Form1); }))
        << "the main window did not come back";
  }
  static void MarkRegion(Point first, Point second, int button = 1) {
    OpenSelection();
    Click(InPicture(first.x, first.y), button);
    ASSERT_TRUE(Until([] { return Selecting; })) << "the first press did not arrive";
    Click(InPicture(second.x, second.y), button);
    WaitBack();
  }

  static std::vector<std::uint8_t> Bytes(const vcl::PixelBuffer& p) {
    std::vector<std::uint8_t> bytes;
    const std::size_t row = static_cast<std::size_t>(p.Width()) * p.Format().BitsPerPixel / 8;
    for (int y = 0; y < p.Height(); ++y) bytes.insert(bytes.end(), p.Row(y), p.Row(y) + row);
    return bytes;
  }
  static const vcl::TBitmap* Preview() { return Form1->Image1->Picture()->Bitmap(); }
  static ::testing::AssertionResult FrozenPictureIsTheScreen() {
    return SamePixels(*Form2->Image1->Picture()->Bitmap()->Pixels(), *reference_);
  }

  static XvfbDisplay* display_;
  static XwdImage* reference_;
  static BellCounter* bells_;
  // Where each window that ChangeState maximized was before, until it is back there.
  static std::map<QWidget*, Place> beforeMaximized_;
};
XvfbDisplay* OnThisDisplay::display_ = nullptr;
XwdImage* OnThisDisplay::reference_ = nullptr;
BellCounter* OnThisDisplay::bells_ = nullptr;
std::map<QWidget*, Place> OnThisDisplay::beforeMaximized_;

TEST_F(OnThisDisplay, RegionIsTheMarkedBlockInEitherOrder) {
  struct Marking {
    Point first, second;
    Point topLeft;
    int width, height;
  };
  // Odd points too: at a scale of 2 they lie between two logical pixels.
  const Marking markings[] = {
      {{100, 80}, {40, 20}, {40, 20}, 60, 60},
      {{40, 20}, {100, 80}, {40, 20}, 60, 60},
      {{33, 75}, {97, 21}, {33, 21}, 64, 54},
  };
  std::vector<std::vector<std::uint8_t>> cuts;
  for (const Marking& m : markings) {
    SCOPED_TRACE("first press at " + std::to_string(m.first.x) + "," + std::to_string(m.first.y));
    MarkRegion(m.first, m.second);
    const vcl::TBitmap* cut = Preview();
    ASSERT_NE(cut, nullptr);
    ASSERT_EQ(cut->Width(), m.width);
    ASSERT_EQ(cut->Height(), m.height);
    ASSERT_FALSE(cut->Empty());
    EXPECT_TRUE(SameFormat(cut->Format(), *reference_));
    EXPECT_TRUE(SamePixels(*cut->Pixels(), *reference_, m.topLeft.x, m.topLeft.y));
    EXPECT_TRUE(FrozenPictureIsTheScreen()) << "a mark was left in the frozen picture";
    cuts.push_back(Bytes(*cut->Pixels()));
  }
  EXPECT_EQ(cuts[0], cuts[1]) << "the two orders gave different bytes";
}

TEST_F(OnThisDisplay, RegionOfZeroWidthIsAnEmptyBitmap) {
  MarkRegion({50, 30}, {50, 70}, 3);
  ASSERT_NE(Preview(), nullptr);
  EXPECT_TRUE(Preview()->Empty());
  EXPECT_EQ(Preview()->Width(), 0);
  EXPECT_EQ(Preview()->Height(), 40);
  EXPECT_FALSE(Selecting);
  EXPECT_FALSE(CrossActive);
}

TEST_F(OnThisDisplay, DoubleClickIsTwoPressesAtOnePoint) {
  OpenSelection();
  MoveTo(InPicture(70, 50));
  Xdotool({"click", "--repeat", "2", "--delay", "80", "1"});
  WaitBack();
  ASSERT_NE(Preview(), nullptr);
  EXPECT_TRUE(Preview()->Empty());
  EXPECT_EQ(Preview()->Height(), 0);
  // No third press reached the hidden window.
  EXPECT_FALSE(Selecting);
  EXPECT_TRUE(FrozenPictureIsTheScreen());
}

TEST_F(OnThisDisplay, OneBeepWhenTheSelectionWindowAppears) {
  const int before = bells_->Count();
  OpenSelection();
  ASSERT_TRUE(Until([&] { return bells_->Count() > before; })) << "no beep";
  EXPECT_EQ(bells_->Count(), before + 1);
  Click(InPicture(10, 10));
  ASSERT_TRUE(Until([] { return Selecting; }));
  Click(InPicture(30, 30));
  WaitBack();
  Until([] { return false; }, 200ms);  // lets a stray bell from taking the region arrive
  EXPECT_EQ(bells_->Count(), before + 1) << "taking the region made a sound";
}

TEST_F(OnThisDisplay, MaximizedMainWindowComesBackMaximized) {
  ASSERT_TRUE(ChangeState(Form1, vcl::wsMaximized));
  MarkRegion({100, 80}, {40, 20});
  EXPECT_TRUE(Until([] { return Form1->WindowState() == vcl::wsMaximized; }))
      << "came back in state " << static_cast<int>(Form1->WindowState());
  ASSERT_NE(Preview(), nullptr);
  EXPECT_TRUE(SamePixels(*Preview()->Pixels(), *reference_, 40, 20));
  ASSERT_TRUE(ChangeState(Form1, vcl::wsNormal));
}

// Esc, Alt+F4 (the window manager's close, as its close box and menu do it) and the close box
// itself give the selection up; the grab before it stays the current grab, and the next region
// capture works.
TEST_F(OnThisDisplay, CancelKeepsThePreviousGrab) {
  struct Way {
    const char* name;
    bool band;  // cancel with the band out rather than the crosshair
    void (*cancel)();
  };
  const Way ways[] = {
      {"Esc", false,
       [] {
         Xdotool({"key", "Escape"});
       }},
      {"Esc with the band out", true,
       [] {
         Xdotool({"key", "Escape"});
       }},
      {"Alt+F4", true,
       [] {
         Xdotool({"key", "alt+F4"});
       }},
      {"close box", false,
       [] {
         // openbox's close button is the rightmost of the title bar (layout "NLIMC").
         long* extents = nullptr;
         Atom type;
         int format;
         unsigned long count = 0, after = 0;
         Window window = Form2->Widget()->winId();
         XGetWindowProperty(X(), window, XInternAtom(X(), "_NET_FRAME_EXTENTS", False), 0, 4, False,
                            XA_CARDINAL, &type, &format, &count, &after,
                            reinterpret_cast<unsigned char**>(&extents));
         ASSERT_EQ(count, 4u);
         const int title = static_cast<int>(extents[2]);
         XFree(extents);
         XWindowAttributes a;
         XGetWindowAttributes(X(), window, &a);
         const Point origin = OnRoot(Form2, 0, 0);
         Click({origin.x + a.width - title / 2, origin.y - title / 2});
       }},
      // The next round shows the selection window again: on a new window, since this one is gone.
      {"window destroyed by another client", true,
       [] {
         Xdotool({"windowclose", std::to_string(Form2->Widget()->winId())});
       }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    MarkRegion({10, 10}, {30, 25});
    const vcl::TBitmap* before = Preview();
    ASSERT_NE(before, nullptr);
    const std::vector<std::uint8_t> grab = Bytes(*before->Pixels());

    OpenSelection();
    MoveTo(InPicture(60, 50));
    ASSERT_TRUE(Until([] { return CrossX == 60 && CrossY == 50; }));
    if (way.band) {
      Click(InPicture(60, 50));
      MoveTo(InPicture(90, 70));
      ASSERT_TRUE(Until([] { return Selecting && BandX == 90 && BandY == 70; }));
    }
    ASSERT_TRUE(Until([] { return Form2->Widget()->isActiveWindow(); }))
        << "the selection window has no focus";
    way.cancel();
    WaitBack();
    EXPECT_FALSE(Selecting);
    EXPECT_FALSE(CrossActive);
    ASSERT_EQ(Preview(), before);
    EXPECT_EQ(Preview()->Width(), 20);
    EXPECT_EQ(Bytes(*Preview()->Pixels()), grab);
    EXPECT_TRUE(FrozenPictureIsTheScreen()) << "a mark was left in the frozen picture";

    MarkRegion({100, 80}, {40, 20});
    ASSERT_NE(Preview(), nullptr);
    ASSERT_EQ(Preview()->Width(), 60);
    EXPECT_TRUE(SamePixels(*Preview()->Pixels(), *reference_, 40, 20));
  }
}

// Another client may destroy the selection window the moment it is mapped, while the program
// still waits for the window manager to show it: that too is a cancel, and the next region
// capture works on a new window.
TEST_F(OnThisDisplay, DestroyedAsItAppearsIsACancel) {
  MarkRegion({10, 10}, {30, 25});
  const vcl::TBitmap* before = Preview();
  ASSERT_NE(before, nullptr);
  // The window the next show maps, watched from a connection of its own before it is mapped.
  const Window window = Form2->Widget()->winId();
  Display* watcher = XOpenDisplay(display_->Name().c_str());
  ASSERT_NE(watcher, nullptr);
  XSelectInput(watcher, window, StructureNotifyMask);
  XSync(watcher, False);
  std::atomic<bool> destroyed = false;
  std::thread destroyer([watcher, window, &destroyed] {
    XEvent e;
    do XNextEvent(watcher, &e);
    while (e.type != MapNotify && e.type != DestroyNotify);
    if (e.type == MapNotify) XDestroyWindow(watcher, window);
    XCloseDisplay(watcher);
    destroyed = true;
  });
  ClickButton(Form1->Button2);
  // The program runs its region command meanwhile: the delay, the grab, the window.
  const bool appeared = Until([&] { return destroyed.load(); }, 20s);
  if (!appeared) {  // ends the watcher's wait
    XDestroyWindow(X(), window);
    XFlush(X());
  }
  destroyer.join();
  ASSERT_TRUE(appeared) << "the selection window was not mapped";
  WaitBack();
  EXPECT_FALSE(Selecting);
  EXPECT_FALSE(CrossActive);
  EXPECT_EQ(Preview(), before);

  MarkRegion({100, 80}, {40, 20});
  ASSERT_NE(Preview(), nullptr);
  ASSERT_EQ(Preview()->Width(), 60);
  EXPECT_TRUE(SamePixels(*Preview()->Pixels(), *reference_, 40, 20));
}

// What the selection window shows is the frozen picture one pixel to one device pixel from the
// client area's corner: the picture with its crosshair, read back from the server.
// What the selection window shows is the frozen picture with the mark as drawn, one picture pixel
// per device pixel: the crosshair after a move, then the band after the first corner and a drag.
TEST_F(OnThisDisplay, ShownOnePixelPerDevicePixel) {
  OpenSelection();
  const Point origin = InPicture(0, 0);
  const QWidget* client = Form2->Image1->Widget();
  const qreal ratio = client->devicePixelRatioF();
  const std::uint32_t significant = (std::uint64_t{1} << reference_->Depth) - 1;
  auto shownAsFrozen = [&](const char* what) {
    const vcl::PixelBuffer& frozen = *Form2->Image1->Picture()->Bitmap()->Pixels();
    const int w = std::min({frozen.Width(), static_cast<int>(client->width() * ratio),
                            display_->RootWidth() - origin.x});
    const int h = std::min({frozen.Height(), static_cast<int>(client->height() * ratio),
                            display_->RootHeight() - origin.y});
    long differing = 0;
    EXPECT_TRUE(Until(
        [&] {
          const XwdImage shown = display_->Reference();
          differing = 0;
          for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
              if ((shown.Pixel(origin.x + x, origin.y + y) & significant) !=
                  (StoredPixel(frozen, x, y) & significant))
                ++differing;
          return differing == 0;
        },
        10s))
        << what << ": " << differing << " shown pixels differ from the frozen picture";
  };
  MoveTo(InPicture(33, 44));
  ASSERT_TRUE(Until([] { return CrossX == 33 && CrossY == 44; })) << CrossX << "," << CrossY;
  shownAsFrozen("crosshair");
  Click(InPicture(33, 44));
  MoveTo(InPicture(151, 97));
  ASSERT_TRUE(Until([] { return Selecting && BandX == 151 && BandY == 97; }))
      << BandX << "," << BandY;
  shownAsFrozen("band");
  Xdotool({"key", "Escape"});
  WaitBack();
}

}  // namespace
}  // namespace quorvane::test

// The parent names the child's display in QUORVANE_REGION_DEPTH; without it this is the parent.
int main(int argc, char** argv) {
  quorvane::test::UsePrivateEnvironment();
  vcl::platform::InstallWindowServices();
  ::testing::InitGoogleTest(&argc, argv);
  if (!std::getenv("QUORVANE_REGION_DEPTH")) {
    std::string filter = GTEST_FLAG_GET(filter);
    filter += filter.find('-') == std::string::npos ? "-" : ":";
    GTEST_FLAG_SET(filter, filter + "OnThisDisplay.*");
  }
  return RUN_ALL_TESTS();
}

// The main window and the full-screen command on a private X display with openbox and the test
// picture on the root window.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <memory>
#include <string>
#include <vector>

#include "src/Unit1.h"
#include "src/Unit2.h"
#include "tests/support/AppDisplay.h"
#include "tests/support/FormsTest.h"
#include "tests/support/XvfbDisplay.h"
#include "vcl/core/ScreenDevice.h"
#include "vcl/platform/x11/XScreen.h"
#include "vcl/widgets/Forms.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
// The form's fields share these names.
#undef Button1
#undef Button2
#undef Button3
#undef Button4
#undef Button5

using namespace vcl;
using namespace std::chrono_literals;

namespace quorvane::test {
namespace {

// What one X client sees of the main window and of the bell, in the order the server sent it.
class XWatch {
 public:
  // Top-level windows (the window manager's frames) appear and go as children of the root; the
  // main window gets a new native window each time it comes back from being minimized.
  explicit XWatch(unsigned long window) : display_(XOpenDisplay(nullptr)), window_(window) {
    int major = XkbMajorVersion, minor = XkbMinorVersion, opcode = 0, error = 0;
    bell_ok_ = XkbQueryExtension(display_, &opcode, &xkbEvent_, &error, &major, &minor);
    XkbSelectEvents(display_, XkbUseCoreKbd, XkbBellNotifyMask, XkbBellNotifyMask);
    XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
    XSync(display_, False);
  }
  ~XWatch() { XCloseDisplay(display_); }
  bool BellSupported() const { return bell_ok_; }

  // Everything the server has sent so far: "map", "unmap" (of top-level windows), "bell".
  const std::vector<std::string>& Events() {
    XSync(display_, False);
    while (XPending(display_)) {
      XEvent e;
      XNextEvent(display_, &e);
      if (e.type == MapNotify && !e.xmap.override_redirect)
        events_.push_back("map");
      else if (e.type == UnmapNotify)
        events_.push_back("unmap");
      else if (e.type == xkbEvent_ &&
               reinterpret_cast<XkbEvent*>(&e)->any.xkb_type == XkbBellNotify)
        events_.push_back("bell");
    }
    return events_;
  }

  unsigned long Window() const { return window_; }

  // The window manager has taken the window in (ICCCM: it sets WM_STATE): only then has it a
  // frame with a close box, and only then does the window manager act on a request to close it;
  // a request that arrives before the window's map request is dropped.
  bool Managed() {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    const int status =
        XGetWindowProperty(display_, window_, XInternAtom(display_, "WM_STATE", False), 0, 2, False,
                           AnyPropertyType, &type, &format, &items, &after, &data);
    if (data) XFree(data);
    return status == Success && type != 0 && items > 0;
  }

  // What the close box does: ask the window manager to close the window.
  void CloseByWindowManager() {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window_;
    e.xclient.message_type = XInternAtom(display_, "_NET_CLOSE_WINDOW", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = CurrentTime;
    e.xclient.data.l[1] = 2;  // from a pager or taskbar, as a user's click
    XSendEvent(display_, DefaultRootWindow(display_), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(display_);
  }

 private:
  Display* display_;
  unsigned long window_;
  int xkbEvent_ = -1;
  bool bell_ok_ = false;
  std::vector<std::string> events_;
};

class MainWindowTest : public FormsTest {
 protected:
  void Start(int depth) {
    StartForms(depth);
    if (!display_ || HasFatalFailure()) return;
    ASSERT_EQ(Application->MainForm(), Form1);
  }

  bool Visible() const { return Form1->Widget()->isVisible(); }
  // Starts the full-screen command and waits until its grab is in the preview; `afterGrab` runs
  // right after the grab's tick.
  void FullScreenCommand(const std::function<void()>& afterGrab = {}) {
    TNotifyEvent tick = Form1->Timer1->OnTimer;
    Form1->Timer1->OnTimer = [tick, afterGrab](TObject* sender) {
      tick(sender);
      if (afterGrab) afterGrab();
    };
    Form1->Button1->Click();
    EXPECT_FALSE(Visible()) << "the window gets out of the way";
    EXPECT_TRUE(Form1->Timer1->Enabled());
    ASSERT_TRUE(Pump([&] { return Form1->Image1->Picture()->Bitmap() != nullptr && Visible(); }));
  }
  // Shows the main window maximized, runs `meanwhile`, then the full-screen command, which brings
  // the window back normal: at its normal size, not the maximized one.
  void ComesBackNormal(const std::function<void()>& meanwhile) {
    Form1->SetWindowState(wsMaximized);
    Form1->Show();
    ASSERT_TRUE(
        Pump([&] { return Form1->WindowState() == wsMaximized && Form1->ClientWidth() > 700; }));
    meanwhile();
    FullScreenCommand();
    EXPECT_TRUE(Pump([&] { return Form1->ClientWidth() == 518 && Form1->ClientHeight() == 555; }))
        << Form1->ClientWidth() << " x " << Form1->ClientHeight();
    EXPECT_EQ(Form1->WindowState(), wsNormal);
    EXPECT_FALSE(Form1->Widget()->windowState() & (Qt::WindowMaximized | Qt::WindowMinimized));
  }
  // The main window as it paints itself.
  QImage Rendered() const { return Form1->Widget()->grab().toImage(); }
};

// Blue pixels of the panel's caption inside the preview's box.
int CaptionPixels(const QImage& window) {
  int blue = 0;
  for (int y = 0; y < 360; ++y)
    for (int x = 16; x < 16 + 480; ++x) {
      QRgb p = window.pixel(x, y);
      if (qBlue(p) > 200 && qRed(p) < 60 && qGreen(p) < 60) ++blue;
    }
  return blue;
}

class FullScreenGrab : public MainWindowTest, public ::testing::WithParamInterface<int> {};

TEST_P(FullScreenGrab, EqualsTheServersCopyAndShrinksIntoThePreview) {
  Start(GetParam());
  if (!display_) return;
  Form1->Show();
  ASSERT_TRUE(Pump([&] { return Visible(); }));
  EXPECT_GT(CaptionPixels(Rendered()), 50) << "an empty preview lets the caption show through";

  QSize rightAfter;
  std::chrono::steady_clock::time_point grabbed;
  FullScreenCommand([&] {
    rightAfter = QSize(Form1->Image1->Width(), Form1->Image1->Height());
    grabbed = std::chrono::steady_clock::now();
  });
  const TBitmap* grab = Form1->Image1->Picture()->Bitmap();
  ASSERT_NE(grab->Pixels(), nullptr);
  EXPECT_EQ(rightAfter, QSize(vcl::Screen->Width(), vcl::Screen->Height()));
  EXPECT_EQ(grab->Width(), 800);
  EXPECT_EQ(grab->Height(), 600);
  EXPECT_TRUE(SameFormat(grab->Pixels()->Format(), reference_));
  EXPECT_TRUE(SamePixels(*grab->Pixels(), reference_));

  // Within one tick of the preview timer (500 ms, plus the loop's slack) it is 480 x 360 again,
  // showing the whole grab scaled down, and the caption is gone.
  EXPECT_TRUE(WaitFor(
      [&] {
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        return Form1->Image1->Width() == 480 && Form1->Image1->Height() == 360;
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(grabbed + 750ms -
                                                            std::chrono::steady_clock::now()),
      1ms));
  QImage shown = Rendered();
  // Nearest-pixel scaling: the preview's pixels are grab pixels.
  int matching = 0, samples = 0;
  for (int y = 10; y < 360; y += 37)
    for (int x = 10; x < 480; x += 41) {
      ++samples;
      QRgb p = shown.pixel(16 + x, y);
      const int sx = x * 800 / 480, sy = y * 600 / 360;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          std::uint32_t v =
              grab->Pixels()->Format().RgbFromPixel(reference_.Pixel(sx + dx, sy + dy));
          if ((v & 0xF8F8F8) == (p & 0xF8F8F8)) {
            ++matching;
            dx = dy = 2;
          }
        }
    }
  EXPECT_GE(matching * 10, samples * 9) << matching << " of " << samples;
}

INSTANTIATE_TEST_SUITE_P(Depths, FullScreenGrab, ::testing::Values(24, 16),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "Depth" + std::to_string(info.param);
                         });

TEST_F(MainWindowTest, AMaximizedMainWindowComesBackNormal) {
  Start(24);
  if (!display_) return;
  ComesBackNormal([] {});
}

// Plays the window manager's part in the order it can take while it maximizes a window: the state
// read as normal for a moment, then a new size, then the maximized state. Each step is sent once
// the program has seen the one before (Qt reads the state property when its notice arrives).
class StateReports {
 public:
  explicit StateReports(unsigned long window)
      : x_(XOpenDisplay(nullptr)),
        window_(window),
        state_(XInternAtom(x_, "_NET_WM_STATE", False)) {}
  ~StateReports() { XCloseDisplay(x_); }
  void Normal() { SetState({}); }
  void Maximized() {
    SetState({XInternAtom(x_, "_NET_WM_STATE_MAXIMIZED_VERT", False),
              XInternAtom(x_, "_NET_WM_STATE_MAXIMIZED_HORZ", False)});
  }
  void Size(int width, int height) {
    XEvent e{};
    e.xconfigure.type = ConfigureNotify;
    e.xconfigure.event = e.xconfigure.window = window_;
    e.xconfigure.y = 20;
    e.xconfigure.width = width;
    e.xconfigure.height = height;
    XSendEvent(x_, window_, False, StructureNotifyMask, &e);
    XFlush(x_);
  }

 private:
  void SetState(const std::vector<Atom>& atoms) {
    XChangeProperty(x_, window_, state_, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(atoms.data()),
                    static_cast<int>(atoms.size()));
    XFlush(x_);
  }
  Display* x_;
  unsigned long window_;
  Atom state_;
};

TEST_F(MainWindowTest, ASizeReportedBeforeTheMaximizedStateIsNotTheNormalOne) {
  Start(24);
  if (!display_) return;
  ComesBackNormal([&] {
    StateReports reports(Form1->Widget()->winId());
    reports.Normal();
    ASSERT_TRUE(Pump([&] { return Form1->WindowState() == wsNormal; }));
    reports.Size(900, 650);
    ASSERT_TRUE(Pump([&] { return Form1->ClientWidth() == 900; }));
    reports.Maximized();
    ASSERT_TRUE(Pump([&] { return Form1->WindowState() == wsMaximized; }));
  });
}

TEST_F(MainWindowTest, BeepsOnceAfterTheWindowIsShownAgain) {
  Start(24);
  if (!display_) return;
  Form1->Show();
  ASSERT_TRUE(Pump([&] { return Visible(); }));
  XWatch watch(Form1->Widget()->winId());
  ASSERT_TRUE(watch.BellSupported());
  FullScreenCommand();
  // The bell request follows the grab's Show; give the server a round trip to have sent it.
  ASSERT_TRUE(Pump([&] {
    auto& e = watch.Events();
    return std::count(e.begin(), e.end(), "bell") > 0;
  }));
  // Let anything else the command might do arrive: one more tick of the preview timer.
  Pump([] { return false; }, 600ms);
  std::vector<std::string> events = watch.Events();
  ASSERT_EQ(std::count(events.begin(), events.end(), "bell"), 1);
  auto bell = std::find(events.begin(), events.end(), "bell");
  auto lastMap = std::find(events.rbegin(), events.rend(), "map");
  ASSERT_NE(lastMap, events.rend()) << "the window was never mapped again";
  EXPECT_LT(lastMap.base() - events.begin(), bell - events.begin() + 1)
      << "the bell came before the window";
  EXPECT_NE(std::find(events.begin(), events.end(), "unmap"), events.end())
      << "the window was never hidden";
}

// A screen that cannot be read: the grab fails half-way.
class UnreadableScreen : public ScreenDevice {
 public:
  UnreadableScreen() : real_(platform::x11::MakeXScreenDevice()) {}
  bool Available() override { return true; }
  PixelFormat Format() override { return real_->Format(); }
  int Width() override { return real_->Width(); }
  int Height() override { return real_->Height(); }
  std::shared_ptr<PixelBuffer> Read(const TRect&) override {
    throw EOutOfResources(SOutOfResources);
  }

 private:
  std::unique_ptr<ScreenDevice> real_;
};

TEST_F(MainWindowTest, AFailedGrabShowsTheErrorBoxAndBringsTheWindowBack) {
  Start(24);
  if (!display_) return;
  Form1->SetWindowState(wsMaximized);
  Form1->Show();
  ASSERT_TRUE(Pump([&] { return Form1->WindowState() == wsMaximized; }));
  auto previous = SetScreenDevice(std::make_unique<UnreadableScreen>());
  std::vector<TErrorBoxInfo> shown;
  bool visibleDuringBox = true;
  Application->SetErrorBoxObserver([&](const TErrorBoxInfo& box) {
    shown.push_back(box);
    visibleDuringBox = Visible();
    Application->DismissErrorBox();
  });
  Form1->Button1->Click();
  ASSERT_TRUE(Pump([&] { return !shown.empty() && Visible(); }));
  SetScreenDevice(std::move(previous));

  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, "Out of system resources.");
  EXPECT_EQ(shown[0].caption, Application->Title());
  EXPECT_FALSE(visibleDuringBox) << "the box comes first, then the window";
  EXPECT_FALSE(Form1->Timer1->Enabled());
  EXPECT_EQ(Form1->Image1->Picture()->Bitmap(), nullptr) << "no grab arrived";
  EXPECT_TRUE(
      Pump([&] { return Form1->WindowState() == wsNormal && Form1->ClientWidth() == 518; }));
}

// The close box and the exit button end the message loop the same way.
class EndingTheProgram : public MainWindowTest, public ::testing::WithParamInterface<bool> {};

TEST_P(EndingTheProgram, EndsTheMessageLoop) {
  Start(24);
  if (!display_) return;
  const bool closeBox = GetParam();
  std::unique_ptr<XWatch> watch;
  bool watchdog = false;
  // Both fire inside Run's loop and die with the test.
  QTimer act, guard;
  act.setSingleShot(true);
  guard.setSingleShot(true);
  // The first tick comes while Show waits for the window to appear: a user presses the button or
  // the close box only once the window is on the screen in its frame, so until then the act is
  // retried.
  QObject::connect(&act, &QTimer::timeout, [&] {
    QWindow* window = Form1->Widget()->windowHandle();
    if (!Visible() || !window || !window->isExposed()) return act.start(5);
    if (closeBox) {
      if (!watch || watch->Window() != Form1->Widget()->winId())
        watch = std::make_unique<XWatch>(Form1->Widget()->winId());
      if (!watch->Managed()) return act.start(5);
      watch->CloseByWindowManager();
    } else {
      Form1->Button4->Click();
    }
  });
  QObject::connect(&guard, &QTimer::timeout, [&] {
    watchdog = true;
    QCoreApplication::exit(3);
  });
  act.start(0);
  guard.start(10000);
  Application->Run();  // shows the main form first
  EXPECT_FALSE(watchdog);
  EXPECT_TRUE(Application->Terminated());
  EXPECT_FALSE(Visible());
  EXPECT_EQ(Application->ExitCode(), 0);
}

INSTANTIATE_TEST_SUITE_P(Ways, EndingTheProgram, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "CloseBox" : "ExitButton");
                         });

}  // namespace
}  // namespace quorvane::test

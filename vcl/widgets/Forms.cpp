#include "vcl/widgets/Forms.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QFile>
#include <QIcon>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMoveEvent>
#include <QPainter>
#include <QPointer>
#include <QResizeEvent>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <new>
#include <string>
#include <utility>

#include "vcl/core/SysUtils.h"
#include "vcl/platform/Gui.h"
#include "vcl/platform/Platform.h"
#include "vcl/platform/Windows.h"
#include "vcl/widgets/QtBridge.h"

namespace vcl {

using platform::TWindowServices;

// ---- the event dispatch ----

void Dispatch(const std::function<void()>& handler) {
  try {
    handler();
  } catch (...) {
    if (Application) {
      Application->HandleException(std::current_exception());
    } else {
      std::cerr << "Unhandled exception outside the application\n";
    }
  }
}

TFailureGuard::TFailureGuard(std::function<void()> recover)
    : recover_(std::move(recover)), uncaught_(std::uncaught_exceptions()) {}

TFailureGuard::~TFailureGuard() {
  if (std::uncaught_exceptions() > uncaught_ && Application)
    Application->AfterErrorBox(std::move(recover_));
}

// ---- forms ----

namespace detail {
namespace {
int showing = 0;
std::vector<std::function<void()>> heldTicks;
}  // namespace
bool ShowInProgress() {
  return showing > 0;
}
void DeferUntilShown(std::function<void()> tick) {
  heldTicks.push_back(std::move(tick));
}
}  // namespace detail

namespace {

class FormWidget : public QWidget {
 public:
  explicit FormWidget(TForm* form) : form_(form) {}
  void DropNativeWindow() {
    destroy(true, true);
    setWindowState(Qt::WindowNoState);
  }

 protected:
  void paintEvent(QPaintEvent* event) override {
    QPainter painter(this);
    painter.fillRect(event->rect(), ToQColor(form_->Color()));
  }
  void closeEvent(QCloseEvent* event) override {
    // The form decides (and hides or ends the program itself); Qt's own close would destroy state.
    event->ignore();
    form_->HandleCloseRequest();
  }
  void keyPressEvent(QKeyEvent* event) override {
    std::uint16_t key = 0;
    int k = event->key();
    if (k == Qt::Key_Escape)
      key = VK_ESCAPE;
    else if (k == Qt::Key_Return || k == Qt::Key_Enter)
      key = VK_RETURN;
    else if ((k >= Qt::Key_A && k <= Qt::Key_Z) || (k >= Qt::Key_0 && k <= Qt::Key_9))
      key = static_cast<std::uint16_t>(k);
    if (key == 0) return QWidget::keyPressEvent(event);
    form_->HandleKey(key, ShiftFrom(event->modifiers()));
  }
  void resizeEvent(QResizeEvent*) override { form_->WindowResized(width(), height()); }
  void moveEvent(QMoveEvent*) override { form_->WindowMoved(x(), y()); }

 private:
  TForm* form_;
};

// Showing a window is synchronous for the program, as it is on the system the program was written
// for: what comes after Show (a beep, a grab) comes after the window is on the screen. The window
// manager maps it in its own time; wait for that, within reason, without taking user input.
// Runs the loop (without user input, timers held back) until `done`, for at most two seconds.
void WaitForWindowManager(const std::function<bool()>& done) {
  if (!platform::Windows().HasCapability(TWindowServices::WindowsWaitForTheManager)) return;
  ++detail::showing;
  QElapsedTimer waited;
  waited.start();
  while (!done() && waited.elapsed() < 2000)
    QCoreApplication::processEvents(
        QEventLoop::ExcludeUserInputEvents | QEventLoop::WaitForMoreEvents, 20);
  // Input that came meanwhile (a click, a key, the window manager's close request) was set
  // aside, and the loop looks at it again only when the next event from the server wakes it:
  // without one, a close box pressed just as the window appeared would go unanswered.
  if (auto* dispatcher = QCoreApplication::eventDispatcher()) dispatcher->wakeUp();
  if (--detail::showing == 0) {
    std::vector<std::function<void()>> ticks;
    ticks.swap(detail::heldTicks);
    for (auto& tick : ticks) QTimer::singleShot(0, QCoreApplication::instance(), std::move(tick));
  }
}

// False when the window is still not on the screen after the wait. A window that something run
// during the wait hid again (a close request answered meanwhile), or that another client
// destroyed (`lost`), is not waited for any longer.
bool WaitUntilShown(QWidget* w, Qt::WindowState wanted, const bool& lost) {
  QWindow* window = w->windowHandle();
  if (!window || wanted == Qt::WindowMinimized) return true;
  const auto settled = [w, window, &lost] {
    return lost || !w->isVisible() || window->isExposed();
  };
  WaitForWindowManager(settled);
  return settled() || !platform::Windows().HasCapability(TWindowServices::WindowsWaitForTheManager);
}

// Also for minimizing: a window hidden right after it was minimized must not get the window
// manager's late word that it is iconic once it is shown again. A Wayland compositor says no
// such word (xdg-shell has no minimized state, and sway ignores the request): nothing to wait
// for, and hiding takes the window off the screen at once anyway.
void WaitUntilMinimized(QWidget* w) {
  QWindow* window = w->windowHandle();
  if (!window || !platform::Windows().HasCapability(TWindowServices::WindowManagerReportsMinimized))
    return;
  WaitForWindowManager(
      [window] { return !window->isExposed() && (window->windowStates() & Qt::WindowMinimized); });
}

}  // namespace

TForm::TForm(TComponent* owner) : TWinControl(owner) {
  auto* widget = new FormWidget(this);
  widget->setAttribute(Qt::WA_OpaquePaintEvent);
  SetWidget(widget);
  platform::Windows().WatchWindowLoss(widget, [this] { WindowLost(); });
  // A form is created hidden: Visible reads false until the first Show.
  TControl::SetVisible(false);
}

TForm::~TForm() {
  if (Application && Application->MainForm() == this) Application->ResetMainForm();
  // The components' widgets live inside ours: they go first.
  DestroyComponents();
}

void TForm::LoadLayout(const TClassInfo& info, const std::string& resourcePath) {
  ReadLayoutResource(this, info, resourcePath);
}

int TForm::ClientWidth() const {
  return std::max(Width() - FrameWidth, 0);
}
int TForm::ClientHeight() const {
  return std::max(Height() - FrameHeight, 0);
}

void TForm::SetClientWidth(int value) {
  if (value + FrameWidth != Width()) SetWidth(value + FrameWidth);
}
void TForm::SetClientHeight(int value) {
  if (value + FrameHeight != Height()) SetHeight(value + FrameHeight);
}

namespace {
bool LeftNormal(const QWidget* w) {
  return w->windowState() & (Qt::WindowMaximized | Qt::WindowMinimized | Qt::WindowFullScreen);
}
}  // namespace

void TForm::TakeNormalBounds() {
  normal_ = Rect(Left(), Top(), Left() + Width(), Top() + Height());
}

// A top-level window places its frame at Left, Top; its client area has the client size.
void TForm::ApplyGeometry() {
  QWidget* w = Widget();
  if (!w) return;
  if (following_) return;
  // Bounds the program sets in the normal state are its normal bounds. The window manager's
  // reports are not taken here: it can report the maximized size while Qt still reads normal.
  if (!LeftNormal(w)) TakeNormalBounds();
  if (w->pos() != QPoint(Left(), Top())) w->move(Left(), Top());
  if (w->size() != QSize(ClientWidth(), ClientHeight())) w->resize(ClientWidth(), ClientHeight());
}

void TForm::WindowMoved(int left, int top) {
  following_ = true;
  SetBounds(left, top, Width(), Height());
  following_ = false;
}

void TForm::WindowResized(int clientWidth, int clientHeight) {
  following_ = true;
  SetBounds(Left(), Top(), clientWidth + FrameWidth, clientHeight + FrameHeight);
  following_ = false;
}

void TForm::CaptionChanged() {
  Widget()->setWindowTitle(ToQString(Caption()));
}

bool TForm::SetProperty(const std::string& name, const TLayoutValue& value, TLayoutReader& reader) {
  if (name == "WindowState") {
    SetWindowState(reader.Enum<TWindowState>(
        value,
        {{"wsNormal", wsNormal}, {"wsMinimized", wsMinimized}, {"wsMaximized", wsMaximized}}));
  } else if (name == "ClientWidth") {
    SetClientWidth(static_cast<int>(reader.Integer(value)));
  } else if (name == "ClientHeight") {
    SetClientHeight(static_cast<int>(reader.Integer(value)));
  } else if (name == "OnClose") {
    OnClose = reader.Handler<TCloseEvent>(value);
  } else if (name == "OnKeyDown") {
    OnKeyDown = reader.Handler<TKeyEvent>(value);
  } else if (name == "BorderStyle") {
    reader.Enum<int>(value, {{"bsSizeable", 0}});
  } else if (name == "BorderIcons") {
    for (const std::string& item : reader.Set(value))
      if (item != "biSystemMenu" && item != "biMinimize" && item != "biMaximize")
        reader.Fail("Invalid property value " + item);
  } else if (name == "Position") {
    reader.Enum<int>(value, {{"poDesigned", 0}});
  } else if (name == "FormStyle") {
    reader.Enum<int>(value, {{"fsNormal", 0}});
  } else if (name == "PixelsPerInch" || name == "TextHeight") {
    // The layouts are drawn at 96 pixels per inch with a 13-pixel text height, which is what the
    // substituted fonts give here: nothing to scale.
    reader.Integer(value);
  } else {
    return TWinControl::SetProperty(name, value, reader);
  }
  return true;
}

TWindowState TForm::WindowState() const {
  QWidget* w = Widget();
  if (!w->isVisible()) return windowState_;
  Qt::WindowStates s = w->windowState();
  if (s & Qt::WindowMinimized) return wsMinimized;
  if (s & Qt::WindowMaximized) return wsMaximized;
  return wsNormal;
}

void TForm::SetWindowState(TWindowState state) {
  windowState_ = state;
  if (Widget()->isVisible()) ApplyWindowState();
}

void TForm::ApplyWindowState() {
  QWidget* w = Widget();
  switch (windowState_) {
    case wsNormal:
      // Back from maximized or minimized: the normal bounds, not the last ones.
      if (!w->isVisible() && !normal_.IsEmpty()) {
        w->setWindowState(Qt::WindowNoState);
        SetBounds(normal_.Left, normal_.Top, normal_.Width(), normal_.Height());
        ApplyGeometry();
      }
      w->showNormal();
      break;
    case wsMinimized:
      if (w->isVisible() && !LeftNormal(w)) TakeNormalBounds();
      w->showMinimized();
      WaitUntilMinimized(w);
      break;
    case wsMaximized:
      // Leaving the normal state on the screen (a hidden window's were taken as it was hidden).
      if (w->isVisible() && !LeftNormal(w)) TakeNormalBounds();
      w->showMaximized();
      break;
  }
}

void TForm::Show() {
  SetVisible(true);
}
void TForm::Hide() {
  SetVisible(false);
}

void TForm::SetVisible(bool visible) {
  QWidget* w = Widget();
  if (visible) {
    // A window manager that is starting can take the map request and never answer it (between
    // taking over the screen and managing windows): asked once more, it answers a new one.
    if (!ShowOnScreen()) {
      w->hide();
      if (!ShowOnScreen())
        std::cerr << (Application ? Application->Title() : std::string("vcl"))
                  << ": the window manager has not shown the window \"" << Caption()
                  << "\", asked twice\n";
    }
  } else if (w->isVisible()) {
    // Leaving the screen in the normal state: where the user put it is where it comes back.
    if (!LeftNormal(w)) TakeNormalBounds();
    bool iconic = WindowState() == wsMinimized || windowState_ == wsMinimized;
    windowState_ = WindowState();
    if (iconic) windowState_ = wsMinimized;
    // A Wayland compositor that prevents focus stealing (KWin) brings a window shown again to
    // the front only with a token asked while it had the user's input, which is now.
    frontToken_ = platform::Windows().FrontToken(*w);
    w->hide();
    // A minimized window keeps Qt's and the window manager's notion of being iconic (the hints
    // it maps with, the state Qt leaves by mapping first): shown again it would come back
    // iconified. A hidden window needs no native window; the next Show makes a fresh one.
    // A window destroyed by another client cannot be shown again either.
    if (iconic || windowLost_) static_cast<FormWidget*>(w)->DropNativeWindow();
    windowLost_ = false;
  }
  TControl::SetVisible(visible);
}

bool TForm::ShowOnScreen() {
  QWidget* w = Widget();
  ApplyWindowState();
  w->raise();
  w->activateWindow();
  const bool shown = WaitUntilShown(w,
                                    windowState_ == wsMinimized   ? Qt::WindowMinimized
                                    : windowState_ == wsMaximized ? Qt::WindowMaximized
                                                                  : Qt::WindowNoState,
                                    windowLost_);
  // Qt asks for its own token only now, for a window that has no input yet, while another one
  // is active: a compositor that prevents focus stealing refuses it, and the window stays behind.
  if (windowState_ != wsMinimized)
    platform::Windows().BringToFront(*w, std::exchange(frontToken_, {}));
  return shown;
}

void TForm::WindowLost() {
  windowLost_ = true;
  // Lost while a Show waits for the window manager (this form's, the window destroyed as it
  // appeared, or another's): answered once that Show has returned, as timer ticks are, so that
  // the handler that called Show runs to its end before the form's close, not after it.
  if (detail::ShowInProgress()) {
    QPointer<QWidget> alive(Widget());
    detail::DeferUntilShown([this, alive] {
      // A hide meanwhile dropped the lost window, and whatever hid the form has answered for it.
      if (alive && windowLost_) WindowLost();
    });
    return;
  }
  if (HandleCloseRequest()) return;
  // The form stays open (its OnClose said so): on a new window.
  Hide();
  Show();
}

void TForm::Close() {
  TCloseAction action = TCloseAction::caHide;
  if (OnClose) OnClose(this, action);
  if (action == TCloseAction::caNone) return;
  if (Application && Application->MainForm() == this) {
    Hide();
    Application->Terminate();
  } else if (action == TCloseAction::caMinimize) {
    SetWindowState(wsMinimized);
  } else {
    Hide();
  }
}

bool TForm::HandleCloseRequest() {
  Dispatch([this] { Close(); });
  return !Widget()->isVisible();
}

void TForm::HandleKey(std::uint16_t key, TShiftState shift) {
  if (OnKeyDown) Dispatch([&] { OnKeyDown(this, key, shift); });
}

// ---- the application ----

namespace {
// Qt keeps references to these for the application's lifetime.
int qtArgc = 1;
char* qtArgv[] = {program_invocation_name, nullptr};
}  // namespace

std::string TitleFromExecutable(const std::string& path) {
  std::string name =
      path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
  name = name.substr(0, name.find('.'));
  for (size_t i = 1; i < name.size(); ++i)
    name[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
  return name;
}

TApplication::TApplication(TComponent* owner) : TComponent(owner) {}

TApplication::~TApplication() = default;

namespace {
// Qt ends a program whose display cannot be opened with a fatal message and abort(): a core dump
// and status 134 for what is a plain error of the environment. While the application object
// connects, messages are held back; the fatal one becomes the command line's one line and status
// 2, and on success the held ones go out as they would have.
struct HeldMessage {
  QtMsgType type;
  const char *file, *function, *category;  // literals in Qt's code
  int line;
  QString text;
};
std::vector<HeldMessage>* heldMessages = nullptr;

// Qt looks into the user's runtime folder while it starts, whether or not it needs anything there;
// without XDG_RUNTIME_DIR it says so on standard error and makes a folder of its own under the
// temporary folder (/tmp/runtime-root), which stays. A program started without one (a bare X
// display, a service, a script) gets a private folder instead: mkdtemp makes it 0700, and it goes
// when the program ends.
class TPrivateRuntimeDir {
 public:
  TPrivateRuntimeDir() {
    const char* given = std::getenv("XDG_RUNTIME_DIR");
    if (given && *given) return;
    const char* temporary = std::getenv("TMPDIR");
    std::string pattern =
        std::string(temporary && *temporary ? temporary : "/tmp") + "/quorvane-runtime-XXXXXX";
    if (!::mkdtemp(pattern.data())) return;  // Qt's own way then
    path_ = pattern;
    setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
  }
  ~TPrivateRuntimeDir() { Remove(); }
  TPrivateRuntimeDir(const TPrivateRuntimeDir&) = delete;
  TPrivateRuntimeDir& operator=(const TPrivateRuntimeDir&) = delete;

  void Remove() {
    if (path_.empty()) return;
    std::error_code ignored;  // what cannot be removed is left as Qt would have left its own
    std::filesystem::remove_all(path_, ignored);
    path_.clear();
  }

 private:
  std::string path_;
};
TPrivateRuntimeDir* privateRuntimeDir = nullptr;

void HoldMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (type == QtFatalMsg) {
    if (privateRuntimeDir) privateRuntimeDir->Remove();
    std::cerr << Application->Title() << ": "
              << WithFullStop(platform::ThePlatform().CannotConnectMessage()) << '\n';
    std::_Exit(2);
  }
  heldMessages->push_back(
      {type, context.file, context.function, context.category, context.line, text});
}

void ConnectToTheDisplay() {
  std::vector<HeldMessage> held;
  heldMessages = &held;
  // A build without the session's window system could only show windows that grab nothing.
  const std::string lacking = platform::ThePlatform().Lacking();
  if (!lacking.empty()) {
    std::cerr << Application->Title() << ": " << WithFullStop(lacking) << '\n';
    std::_Exit(2);
  }
  static TPrivateRuntimeDir runtime;
  privateRuntimeDir = &runtime;
  const QtMessageHandler outer = qInstallMessageHandler(HoldMessage);
  platform::ChooseQtPlatform();
  // The windows' app id (Wayland) and desktop-file hint (X11) name the installed desktop file.
  QGuiApplication::setDesktopFileName(QStringLiteral(QUORVANE_APP_ID));
  static QApplication* app = new QApplication(qtArgc, qtArgv);
  (void)app;
  qInstallMessageHandler(outer);
  heldMessages = nullptr;
  for (const HeldMessage& m : held)
    qt_message_output(m.type, QMessageLogContext(m.file, m.line, m.function, m.category), m.text);
}
}  // namespace

void TApplication::Initialize() {
  title_ = TitleFromExecutable(program_invocation_name);
  // At a file-size limit (ulimit -f) a save's write then fails with EFBIG and its error box says
  // so, rather than the program ending without a word and taking the user's grab with it.
  std::signal(SIGXFSZ, SIG_IGN);
  if (!QApplication::instance()) ConnectToTheDisplay();
  // Posted to the application's thread, whose event loop runs the timer.
  PixelBuffer::SetSpareBlockSchedule(
      [](std::chrono::milliseconds after, std::function<void()> call) {
        if (QCoreApplication* app = QCoreApplication::instance())
          QMetaObject::invokeMethod(
              app,
              [after, call = std::move(call)] {
                QTimer::singleShot(after, QCoreApplication::instance(), call);
              },
              Qt::QueuedConnection);
      });
  QApplication::setQuitOnLastWindowClosed(false);
  if (QFile::exists(":/MAINICON.ico")) QApplication::setWindowIcon(QIcon(":/MAINICON.ico"));
}

void TApplication::ReportStartupFailure(const std::exception& e) {
  std::cerr << title_ << ": " << WithFullStop(e.what()) << '\n';
  startupFailed_ = true;
  exitCode_ = 1;
  ShowException(e);
}

namespace {
// Qt's application object otherwise lives until the process is gone, and so leaves the display
// without a word: what the program put on the clipboard is lost with it. Ended, Qt first hands the
// clipboard to a clipboard manager where one runs (X11: the CLIPBOARD_MANAGER selection's
// SAVE_TARGETS). Registered when the loop ends, so that it runs before the destructors of
// everything Qt made until then. The forms' widgets stay as they are: only their windows go.
// Only where the platform hands the clipboard over that way (Gui.h): elsewhere Qt hands nothing
// over, and ending it can leave the window system's proxies behind (Qt 6.4 on Wayland).
void EndQtAtExit() {
  if (platform::Windows().HasCapability(TWindowServices::QtHandsTheClipboardOverAtExit))
    delete QCoreApplication::instance();
}
}  // namespace

void TApplication::Run() {
  if (startupFailed_ || !mainForm_) return;
  terminated_ = false;
  mainForm_->Show();
  if (!terminated_) QApplication::exec();
  terminated_ = true;
  static const bool registered = std::atexit(EndQtAtExit) == 0;
  (void)registered;
}

void TApplication::Terminate() {
  terminated_ = true;
  QCoreApplication::exit(0);
}

void TApplication::HandleException(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::bad_alloc&) {
    ShowException(EOutOfResources("Out of memory"));
  } catch (const std::exception& ex) {
    ShowException(ex);
  } catch (...) {
    ShowException(Exception("Unknown exception"));
  }
}

void TApplication::ShowException(const std::exception& e) {
  TErrorBoxInfo info{title_, WithFullStop(e.what())};
  {
    QMessageBox box(QMessageBox::Critical, ToQString(info.caption), ToQString(info.text),
                    QMessageBox::Ok);
    box.setWindowModality(Qt::ApplicationModal);
    void* outer = errorBox_;
    errorBox_ = &box;
    if (observer_) {
      auto observer = observer_;
      QTimer::singleShot(0, &box, [observer, info] { observer(info); });
    }
    box.exec();
    errorBox_ = outer;
  }
  std::vector<std::function<void()>> actions;
  actions.swap(afterError_);
  for (auto& action : actions) Dispatch(action);
}

void TApplication::AfterErrorBox(std::function<void()> action) {
  afterError_.push_back(std::move(action));
}

void TApplication::SetErrorBoxObserver(std::function<void(const TErrorBoxInfo&)> observer) {
  observer_ = std::move(observer);
}

void TApplication::DismissErrorBox() {
  if (errorBox_) static_cast<QMessageBox*>(errorBox_)->done(QMessageBox::Ok);
}

int TScreen::Width() const {
  return GetSystemMetrics(SM_CXSCREEN);
}
int TScreen::Height() const {
  return GetSystemMetrics(SM_CYSCREEN);
}

// Never destroyed: the process ends with its windows, and Qt's own objects are gone by the time
// static destructors would free them.
TApplication* Application = new TApplication(nullptr);
TScreen* Screen = new TScreen;

}  // namespace vcl

#pragma once
// Forms, the application object and the screen.
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "vcl/widgets/Controls.h"
#include "vcl/core/Types.h"

namespace vcl {

enum class TWindowState { wsNormal, wsMinimized, wsMaximized };
enum class TCloseAction { caNone, caHide, caMinimize };
using TCloseEvent = std::function<void(TObject* Sender, TCloseAction& Action)>;

inline constexpr TWindowState wsNormal = TWindowState::wsNormal;
inline constexpr TWindowState wsMinimized = TWindowState::wsMinimized;
inline constexpr TWindowState wsMaximized = TWindowState::wsMaximized;

// A top-level window. Its stored Width and Height are the outer size of a window with a sizeable
// border and a caption bar (a 4-pixel border around a client area and a 19-pixel caption), so the
// client area is 8 pixels narrower and 27 pixels lower; Left and Top place the frame.
class TForm : public TWinControl {
 public:
  static constexpr int FrameWidth = 8;
  static constexpr int FrameHeight = 27;

  explicit TForm(TComponent* owner);
  ~TForm() override;
  std::string ClassName() const override { return "TForm"; }

  // Shows the window in its window state and brings it to the front.
  void Show();
  void Hide();
  // Asks the window to close: OnClose may change the action (caHide by default). The main form's
  // close ends the application's message loop; any other form is only hidden.
  void Close();
  void SetVisible(bool visible) override;

  // On a visible window the state takes effect at once; on a hidden one it is stored and applied
  // at the next Show. Reading it on a visible window gives what the window manager made of it.
  TWindowState WindowState() const;
  void SetWindowState(TWindowState state);

  int ClientWidth() const override;
  int ClientHeight() const override;
  void SetClientWidth(int value);
  void SetClientHeight(int value);

  // Bindable from the layout: OnClose = FormClose, OnKeyDown = FormKeyDown. Key presses anywhere in
  // the window reach OnKeyDown.
  TCloseEvent OnClose;
  TKeyEvent OnKeyDown;

  bool SetProperty(const std::string& name, const TLayoutValue& value,
                   TLayoutReader& reader) override;

  // Reads this form's layout compiled into the program (":/Unit1.dfm"); raises on a name that
  // does not resolve. Derived forms call it at the end of their constructor.
  void LoadLayout(const TClassInfo& info, const std::string& resourcePath);

  // Layer internals: the window manager asked the window to close (close box, Alt+F4).
  bool HandleCloseRequest();
  void HandleKey(std::uint16_t key, TShiftState shift);
  // The window manager moved or resized the window (frame position, client size).
  void WindowMoved(int left, int top);
  void WindowResized(int clientWidth, int clientHeight);
  // Another client destroyed the window: a close, as from the window manager.
  void WindowLost();

 protected:
  void CaptionChanged() override;
  void ApplyGeometry() override;

 private:
  void ApplyWindowState();
  // Asks for the window in its state and waits for the window manager; false if it is not shown.
  bool ShowOnScreen();
  // Taken once, as the window leaves the normal state (and whenever the program sets bounds in it).
  void TakeNormalBounds();
  TWindowState windowState_ = TWindowState::wsNormal;
  bool following_ = false;   // taking the window manager's geometry, not imposing one
  TRect normal_;             // the frame's bounds in the normal state, to come back to
  bool windowLost_ = false;  // the native window is gone: the next hide drops it
  std::string frontToken_;   // Wayland: lets the window come back to the front once shown again
};

// Runs `recover` after the application's error box when the handler it lives in ends with an
// exception, so that a failed command can bring its window back. Does nothing on success.
class TFailureGuard {
 public:
  explicit TFailureGuard(std::function<void()> recover);
  ~TFailureGuard();
  TFailureGuard(const TFailureGuard&) = delete;
  TFailureGuard& operator=(const TFailureGuard&) = delete;

 private:
  std::function<void()> recover_;
  int uncaught_;
};

// What the error box showed; tests observe it.
struct TErrorBoxInfo {
  std::string caption, text;
};

class TApplication : public TComponent {
 public:
  explicit TApplication(TComponent* owner);
  ~TApplication() override;
  std::string ClassName() const override { return "TApplication"; }

  // Starts the windowing system (connects to the display).
  void Initialize();
  // Creates a form owned by the application; the first form created is the main form. An error
  // while a form is created (a layout that does not resolve) is shown in the error box and written
  // to stderr, and ends the program with a non-zero exit code: the remaining CreateForm calls and
  // Run do nothing.
  template <class T>
  void CreateForm(T*& reference) {
    if (startupFailed_) return;
    try {
      reference = new T(this);
      if (!mainForm_) mainForm_ = reference;
    } catch (const std::exception& e) {
      reference = nullptr;
      ReportStartupFailure(e);
    }
  }
  // Shows the main form and runs the message loop until the main form closes.
  void Run();
  // Ends the message loop.
  void Terminate();
  bool Terminated() const { return terminated_; }
  // A form could not be created: the program ends with ExitCode() 1.
  bool StartupFailed() const { return startupFailed_; }
  int ExitCode() const { return exitCode_; }

  TForm* MainForm() const { return mainForm_; }
  // The executable's file name up to its first dot, every letter after the first in lower case.
  const std::string& Title() const { return title_; }

  // The error box: WithFullStop(message) as its text, the title as its caption, the error icon and
  // one OK button; modal. Afterwards the recover actions of failed handlers run.
  void ShowException(const std::exception& e);
  void HandleException(std::exception_ptr e);
  void AfterErrorBox(std::function<void()> action);

  // Tests: called while the error box is open (the box is closed when the observer returns if it
  // asked to close it via DismissErrorBox, or stays until a user presses OK).
  void SetErrorBoxObserver(std::function<void(const TErrorBoxInfo&)> observer);
  void DismissErrorBox();
  // Forgets the main form (tests that create and free forms one after another).
  void ResetMainForm(TForm* form = nullptr) { mainForm_ = form; }

 private:
  void ReportStartupFailure(const std::exception& e);
  TForm* mainForm_ = nullptr;
  bool terminated_ = false;
  int exitCode_ = 0;
  std::string title_;
  std::vector<std::function<void()>> afterError_;
  std::function<void(const TErrorBoxInfo&)> observer_;
  bool startupFailed_ = false;
  void* errorBox_ = nullptr;  // the QMessageBox while it is open
};

// The title rule on a path ("/usr/bin/QUORVANE.bin" -> "Quorvane").
std::string TitleFromExecutable(const std::string& path);

// The primary monitor.
class TScreen {
 public:
  int Width() const;
  int Height() const;
};

extern TApplication* Application;
extern TScreen* Screen;

}  // namespace vcl

#pragma once
// Actions: a command that a key runs, bound in code, with no control of its own in the layout.
#include <QPointer>
#include <QShortcut>
#include <string>

#include "vcl/widgets/Classes.h"

namespace vcl {

class TForm;

// A key anywhere in its form's window (while the window is active, whichever control has the
// focus) runs OnExecute, through the application's error handling like any event.
class TAction : public TComponent {
 public:
  explicit TAction(TForm* owner);
  ~TAction() override;
  std::string ClassName() const override { return "TAction"; }

  // The key as Qt reads it in text: "Ctrl+C". Qt maps it to the platform's own keys.
  void SetShortCut(const std::string& keys);
  TNotifyEvent OnExecute;

 private:
  QPointer<QShortcut> shortcut_;  // the form's widget owns it too
};

}  // namespace vcl

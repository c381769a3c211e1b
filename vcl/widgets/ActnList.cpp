#include "vcl/widgets/ActnList.h"

#include <QKeySequence>
#include <QShortcut>
#include <QWidget>

#include "vcl/widgets/Forms.h"
#include "vcl/widgets/QtBridge.h"

namespace vcl {

// A shortcut rather than the form's OnKeyDown: the form's key event stays free for a layout to
// bind, and Qt's shortcut map sees the key before a focused control can swallow it.
TAction::TAction(TForm* owner) : TComponent(owner), shortcut_(new QShortcut(owner->Widget())) {
  shortcut_->setContext(Qt::WindowShortcut);
  QObject::connect(shortcut_, &QShortcut::activated, shortcut_, [this] { Fire(OnExecute, this); });
}

TAction::~TAction() {
  delete shortcut_;  // unless the form's widget took it with itself
}

void TAction::SetShortCut(const std::string& keys) {
  shortcut_->setKey(QKeySequence(ToQString(keys), QKeySequence::PortableText));
}

}  // namespace vcl

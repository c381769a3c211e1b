#include <QApplication>

#include "vcl/platform/Windows.h"

namespace vcl {

// The X bell: every kind of beep sounds the same here.
bool MessageBeep(unsigned) {
  QApplication::beep();
  return true;
}

}  // namespace vcl

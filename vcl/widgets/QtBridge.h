#pragma once
// Conversions between the layer's values and Qt's, for the layer's own widgets.
#include <QColor>
#include <QImage>
#include <QString>
#include <functional>
#include <string>

#include "vcl/widgets/Classes.h"
#include "vcl/core/Graphics.h"

namespace vcl {

inline QColor ToQColor(TColor color) {
  TColor rgb = ColorToRGB(color);
  return QColor(rgb & 0xFF, (rgb >> 8) & 0xFF, (rgb >> 16) & 0xFF);
}

// While a form waits for the window manager to show it, timer ticks are held back and delivered
// once Show has returned, as a synchronous Show on the original platform would have it.
namespace detail {
bool ShowInProgress();
void DeferUntilShown(std::function<void()> tick);
}  // namespace detail

// The modifier keys held, as the handlers' shift state.
inline TShiftState ShiftFrom(Qt::KeyboardModifiers modifiers) {
  TShiftState shift = 0;
  if (modifiers & Qt::ShiftModifier) shift |= ssShift;
  if (modifiers & Qt::ControlModifier) shift |= ssCtrl;
  if (modifiers & Qt::AltModifier) shift |= ssAlt;
  return shift;
}

inline QString ToQString(const std::string& s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

}  // namespace vcl

#pragma once
// Conversions between the layer's values and Qt's, for the layer's own widgets.
#include <QColor>
#include <QImage>
#include <QString>
#include <string>

#include "vcl/Graphics.h"

namespace vcl {

inline QColor ToQColor(TColor color) {
  TColor rgb = ColorToRGB(color);
  return QColor(rgb & 0xFF, (rgb >> 8) & 0xFF, (rgb >> 16) & 0xFF);
}

inline QString ToQString(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

}  // namespace vcl

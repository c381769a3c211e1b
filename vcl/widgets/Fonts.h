#pragma once
// Fonts as the stored layouts name them. The stored names stay as they are; the layer substitutes
// fonts that exist here ("楷体_GB2312" -> a Kai-style CJK font, "MS Sans Serif" -> a plain sans).
#include <string>

#include "vcl/core/Graphics.h"

class QFont;

namespace vcl {

enum TFontStyle : unsigned {
  fsBold = 1u << 0,
  fsItalic = 1u << 1,
  fsUnderline = 1u << 2,
  fsStrikeOut = 1u << 3
};
using TFontStyles = unsigned;  // an or of TFontStyle

inline constexpr int DEFAULT_CHARSET = 1;
inline constexpr int GB2312_CHARSET = 134;

struct TFont {
  std::string Name = "MS Sans Serif";
  // Negative: the character height in pixels; positive: the cell height in pixels.
  int Height = -11;
  TFontStyles Style = 0;
  TColor Color = clWindowText;
  int Charset = DEFAULT_CHARSET;
  bool operator==(const TFont&) const = default;
};

// The family that draws a stored font name here.
std::string SubstituteFontName(const std::string& name);
// The Qt font for a stored font (the layer's widgets use it).
QFont ToQFont(const TFont& font);

}  // namespace vcl

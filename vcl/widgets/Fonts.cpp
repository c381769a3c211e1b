#include "vcl/widgets/Fonts.h"

#include <QFont>
#include <QString>
#include <QStringList>

namespace vcl {

std::string SubstituteFontName(const std::string& name) {
  // The stored layouts name the fonts of the system they were designed on.
  if (name == "楷体_GB2312" || name == "楷体" || name == "KaiTi" || name == "KaiTi_GB2312")
    return "AR PL UKai CN";
  if (name == "MS Sans Serif" || name == "MS Shell Dlg" || name == "Tahoma") return "DejaVu Sans";
  return name;
}

QFont ToQFont(const TFont& font) {
  QFont q;
  q.setFamilies(QStringList{QString::fromStdString(SubstituteFontName(font.Name)),
                            QString::fromStdString(font.Name)});
  // Negative heights are character heights; positive ones include the internal leading, which
  // is about a fifth of the cell in the fonts used here.
  int pixels = font.Height < 0 ? -font.Height : (font.Height * 4 + 2) / 5;
  q.setPixelSize(pixels > 0 ? pixels : 11);
  q.setBold(font.Style & fsBold);
  q.setItalic(font.Style & fsItalic);
  q.setUnderline(font.Style & fsUnderline);
  q.setStrikeOut(font.Style & fsStrikeOut);
  return q;
}

}  // namespace vcl

/*
 * Runs a modal save-file dialog with a picture preview beside its file list, and turns a stored
 * filter string and default extension into the forms Qt expects. SetProperty fills the settings
 * from a layout, and Execute copies them into a fresh QFileDialog on each call. Only an accepted
 * dialog writes the file name and filter index back, so a cancelled one leaves the settings as
 * they were. While it is open, the dialog's currentChanged signal drives the preview.
 */
#include "vcl/widgets/ExtDlgs.h"

#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGuiApplication>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QResizeEvent>
#include <QScreen>

#include "vcl/widgets/Controls.h"
#include "vcl/widgets/QtBridge.h"

namespace vcl {

namespace {

std::string Trimmed(const std::string& s) {
  const auto first = s.find_first_not_of(' ');
  // Only spaces count as blank. Without this return, an all-blank string would make substr throw.
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

// Empty parts are kept, so "a||b" gives three parts and an empty string gives one. NameFiltersFrom
// relies on this to keep descriptions and patterns in step.
std::vector<std::string> Split(const std::string& s, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t at; (at = s.find(separator, start)) != std::string::npos; start = at + 1)
    parts.push_back(s.substr(start, at - start));
  parts.push_back(s.substr(start));
  return parts;
}

// The pane beside the file list: the selected picture file, fitted into the pane.
class PicturePreview : public QLabel {
 public:
  PicturePreview() {
    setObjectName("preview");
    setAlignment(Qt::AlignCenter);
    setFrameShape(QFrame::StyledPanel);
    setMinimumSize(160, 160);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    ShowFile({});
  }

  void ShowFile(const QString& path) {
    // Cleared first, so a folder or an unreadable file ends as a null image and Fit shows the text
    // instead of the previous picture.
    picture_ = QImage();
    if (!path.isEmpty() && QFileInfo(path).isFile()) {
      QImageReader reader(path);
      reader.setAutoTransform(true);
      picture_ = reader.read();
    }
    Fit();
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QLabel::resizeEvent(event);
    // Scaled again from the full-size picture_, so repeated resizing does not add up losses.
    Fit();
  }

 private:
  void Fit() {
    if (picture_.isNull()) {
      setPixmap({});
      setText(tr("No preview"));
      return;
    }
    // Room is counted in device pixels: a 150 by 150 area at ratio 2 holds 300 by 300, so a 600 by
    // 300 picture shrinks to 300 by 150 and covers 150 by 75 on the label. Smaller pictures are
    // not enlarged.
    const QSize room = contentsRect().size() * devicePixelRatioF();
    QImage shown = picture_;
    if (shown.width() > room.width() || shown.height() > room.height())
      shown = shown.scaled(room, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QPixmap pixmap = QPixmap::fromImage(shown);
    pixmap.setDevicePixelRatio(devicePixelRatioF());
    setPixmap(pixmap);
  }

  QImage picture_;
};

// Qt has no backing-store format for palette screens: nothing it paints there shows, and a line
// edit painting its cursor dereferences the paint engine that is missing. Its paint events are
// dropped there, which loses nothing that could be seen.
class DropPaintEvents : public QObject {
 protected:
  bool eventFilter(QObject*, QEvent* event) override { return event->type() == QEvent::Paint; }
};

bool PaletteScreen() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  return screen && screen->depth() <= 8;
}

// Null, which leaves the dialog without a parent, when the owner is null, not a control, or has no
// widget.
QWidget* WindowOf(TComponent* owner) {
  auto* control = dynamic_cast<TControl*>(owner);
  return control && control->Widget() ? control->Widget()->window() : nullptr;
}

}  // namespace

std::vector<std::string> NameFiltersFrom(const std::string& filter) {
  std::vector<std::string> filters;
  if (filter.empty()) return filters;
  const std::vector<std::string> parts = Split(filter, '|');
  // A last description without patterns is dropped: "A|*.a|B" yields one filter.
  for (std::size_t i = 0; i + 1 < parts.size(); i += 2) {
    std::string patterns;
    for (const std::string& pattern : Split(parts[i + 1], ';')) {
      const std::string p = Trimmed(pattern);
      if (p.empty()) continue;
      patterns += (patterns.empty() ? "" : " ") + p;
    }
    const std::string description = Trimmed(parts[i]);
    const std::string ownPatterns = "(" + patterns + ")";
    // The comparison is with the space-joined patterns: "Pictures (*.a;*.b)" with "*.a;*.b" does
    // not end in "(*.a *.b)" and gets that appended. The size test keeps the subtraction from
    // wrapping.
    const bool endsInThem = description.size() >= ownPatterns.size() &&
                            description.compare(description.size() - ownPatterns.size(),
                                                ownPatterns.size(), ownPatterns) == 0;
    filters.push_back(endsInThem ? description : description + " " + ownPatterns);
  }
  return filters;
}

std::string SuffixFrom(const std::string& defaultExt) {
  std::string suffix = Trimmed(defaultExt);
  // The star must go before the dot: "*.bmp" becomes ".bmp", then "bmp".
  if (suffix.starts_with('*')) suffix.erase(0, 1);
  if (suffix.starts_with('.')) suffix.erase(0, 1);
  return suffix;
}

TSavePictureDialog::TSavePictureDialog(TComponent* owner) : TComponent(owner) {}

bool TSavePictureDialog::Execute() {
  QFileDialog dialog(WindowOf(Owner()));
  // Qt's own dialog, not the desktop's: the preview pane needs its widgets.
  dialog.setOptions(QFileDialog::DontUseNativeDialog | QFileDialog::DontConfirmOverwrite);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setSizeGripEnabled(true);
  if (!title_.empty()) dialog.setWindowTitle(ToQString(title_));
  // File names are the file system's bytes; Qt's names are decoded from them.
  if (!initialDir_.empty()) dialog.setDirectory(QFile::decodeName(initialDir_.c_str()));

  QStringList filters;
  for (const std::string& f : NameFiltersFrom(filter_)) filters << ToQString(f);
  if (!filters.isEmpty()) {
    dialog.setNameFilters(filters);
    // An index outside the list leaves the dialog's own initial choice.
    if (filterIndex_ >= 1 && filterIndex_ <= filters.size())
      dialog.selectNameFilter(filters[filterIndex_ - 1]);
  }
  dialog.setDefaultSuffix(ToQString(SuffixFrom(defaultExt_)));
  if (!fileName_.empty()) dialog.selectFile(QFile::decodeName(fileName_.c_str()));

  // Created without a parent; adding it to the layout makes the dialog its owner.
  auto* preview = new PicturePreview;
  if (auto* grid = qobject_cast<QGridLayout*>(dialog.layout()))
    grid->addWidget(preview, 0, grid->columnCount(), grid->rowCount(), 1);
  else
    dialog.layout()->addWidget(preview);
  QObject::connect(&dialog, &QFileDialog::currentChanged, preview, &PicturePreview::ShowFile);
  // Declared outside the condition so that the filter lives through exec.
  DropPaintEvents dropPaint;
  if (PaletteScreen())
    for (QLineEdit* edit : dialog.findChildren<QLineEdit*>()) edit->installEventFilter(&dropPaint);

  if (dialog.exec() != QDialog::Accepted) return false;
  const QStringList chosen = dialog.selectedFiles();
  if (chosen.isEmpty()) return false;
  fileName_ = QFile::encodeName(QFileInfo(chosen.front()).absoluteFilePath()).toStdString();
  // A filter that is not found keeps the old index; of two identical entries the first is
  // reported.
  if (const qsizetype index = filters.indexOf(dialog.selectedNameFilter()); index >= 0)
    filterIndex_ = static_cast<int>(index) + 1;
  return true;
}

bool TSavePictureDialog::SetProperty(const std::string& name, const TLayoutValue& value,
                                     TLayoutReader& reader) {
  if (name == "Filter")
    filter_ = reader.String(value);
  else if (name == "DefaultExt")
    defaultExt_ = reader.String(value);
  else if (name == "FilterIndex")
    filterIndex_ = static_cast<int>(reader.Integer(value));
  else if (name == "FileName")
    fileName_ = reader.String(value);
  else if (name == "Title")
    title_ = reader.String(value);
  else if (name == "InitialDir")
    initialDir_ = reader.String(value);
  else
    return TComponent::SetProperty(name, value, reader);
  return true;
}

}  // namespace vcl

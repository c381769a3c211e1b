#pragma once
// The picture save dialog: a save-file dialog with a preview of the picture file selected in its
// list.
#include <string>
#include <vector>

#include "vcl/widgets/Classes.h"

namespace vcl {

class TSavePictureDialog : public TComponent {
 public:
  explicit TSavePictureDialog(TComponent* owner);
  std::string ClassName() const override { return "TSavePictureDialog"; }

  // Shows the dialog modally over the owner's window; the program's timers keep firing meanwhile.
  // True when the user confirmed a file name: FileName() is then its absolute path (the file
  // system's bytes, as SaveToFile takes them), and the dialog offers it as the initial name the
  // next time it opens.
  bool Execute();

  const std::string& FileName() const { return fileName_; }
  void SetFileName(const std::string& value) { fileName_ = value; }
  // "Description|*.a;*.b|Description|*.c": pairs of a shown text and its patterns.
  const std::string& Filter() const { return filter_; }
  void SetFilter(const std::string& value) { filter_ = value; }
  // One-based index into the filter's pairs; after a confirmed dialog the type that was chosen.
  int FilterIndex() const { return filterIndex_; }
  void SetFilterIndex(int value) { filterIndex_ = value; }
  // Appended to a name typed without an extension; "*.bmp", ".bmp" and "bmp" mean the same.
  const std::string& DefaultExt() const { return defaultExt_; }
  void SetDefaultExt(const std::string& value) { defaultExt_ = value; }
  // Empty: the dialog's own title, and the folder the dialog starts in by itself.
  const std::string& Title() const { return title_; }
  void SetTitle(const std::string& value) { title_ = value; }
  const std::string& InitialDir() const { return initialDir_; }
  void SetInitialDir(const std::string& value) { initialDir_ = value; }

  bool SetProperty(const std::string& name, const TLayoutValue& value,
                   TLayoutReader& reader) override;

 private:
  std::string fileName_, filter_, defaultExt_, title_, initialDir_;
  int filterIndex_ = 1;
};

// The filter's pairs as the dialog lists them, "Bitmaps (*.bmp)": a description that does not
// end in its own patterns gets them appended, since the list derives the patterns from the text
// in the last parentheses.
std::vector<std::string> NameFiltersFrom(const std::string& filter);
// The suffix a default extension stands for: "*.bmp" -> "bmp".
std::string SuffixFrom(const std::string& defaultExt);

}  // namespace vcl

#pragma once
// The picture save dialog.
#include <string>

#include "vcl/Classes.h"

namespace vcl {

class TSavePictureDialog : public TComponent {
 public:
  explicit TSavePictureDialog(TComponent* owner);
  std::string ClassName() const override { return "TSavePictureDialog"; }
  // Shows the dialog modally; true when the user confirmed a file name.
  bool Execute();
  const std::string& FileName() const { return fileName_; }
  void SetFileName(const std::string& value) { fileName_ = value; }
  const std::string& Filter() const { return filter_; }
  const std::string& DefaultExt() const { return defaultExt_; }
  bool SetProperty(const std::string& name, const TLayoutValue& value,
                   TLayoutReader& reader) override;

 private:
  std::string fileName_, filter_, defaultExt_;
};

}  // namespace vcl

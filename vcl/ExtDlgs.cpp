// Placeholder until the save dialog lands: holds the stored settings, never confirms.
#include "vcl/ExtDlgs.h"

namespace vcl {

TSavePictureDialog::TSavePictureDialog(TComponent* owner) : TComponent(owner) {}

bool TSavePictureDialog::Execute() { return false; }

bool TSavePictureDialog::SetProperty(const std::string& name, const TLayoutValue& value,
                                     TLayoutReader& reader) {
  if (name == "Filter") filter_ = reader.String(value);
  else if (name == "DefaultExt") defaultExt_ = reader.String(value);
  else return TComponent::SetProperty(name, value, reader);
  return true;
}

}  // namespace vcl

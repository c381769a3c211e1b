#include "vcl/widgets/Classes.h"

#include <algorithm>

namespace vcl {

const TClassInfo::Field* TClassInfo::FindField(const std::string& name) const {
  for (const Field& f : fields_)
    if (f.name == name) return &f;
  return nullptr;
}

const TClassInfo::Method* TClassInfo::FindMethod(const std::string& name) const {
  for (const Method& m : methods_)
    if (m.name == name) return &m;
  return nullptr;
}

TComponent::TComponent(TComponent* owner) : owner_(owner) {
  if (owner_) owner_->components_.push_back(this);
}

TComponent::~TComponent() {
  DestroyComponents();
  if (owner_) {
    auto& list = owner_->components_;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
  }
}

// Newest first, so that a control dies before the container it was put into.
void TComponent::DestroyComponents() {
  while (!components_.empty()) delete components_.back();
}

bool TComponent::SetProperty(const std::string& name, const TLayoutValue& value,
                             TLayoutReader& reader) {
  if (name == "Tag") {
    reader.Integer(value);
    return true;
  }
  return false;
}

// Components that are not controls (timers, dialogs) have no place among the controls.
void TComponent::InsertChild(TComponent*) {}

}  // namespace vcl

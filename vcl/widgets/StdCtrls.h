#pragma once
// Buttons and labels.
#include "vcl/widgets/Controls.h"

namespace vcl {

class TButton : public TControl {
 public:
  explicit TButton(TComponent* owner);
  std::string ClassName() const override { return "TButton"; }
  // Presses the button as a click would.
  void Click();
  TNotifyEvent OnClick;
  bool SetProperty(const std::string& name, const TLayoutValue& value,
                   TLayoutReader& reader) override;

 protected:
  void CaptionChanged() override;
  void FontChanged() override;
};

// A line of text. With AutoSize (the default) it takes the size of its text; it fills its area
// with its colour (the parent's unless set) behind the text.
class TLabel : public TControl {
 public:
  explicit TLabel(TComponent* owner);
  std::string ClassName() const override { return "TLabel"; }
  bool AutoSize() const { return autoSize_; }
  void SetAutoSize(bool value);
  bool SetProperty(const std::string& name, const TLayoutValue& value,
                   TLayoutReader& reader) override;
  void Loaded() override;

 protected:
  void CaptionChanged() override;
  void FontChanged() override;
  void ColorChanged() override;

 private:
  void AdjustSize();
  bool autoSize_ = true;
};

}  // namespace vcl

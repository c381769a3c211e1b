#pragma once
// Panels, image controls and timers.
#include <memory>

#include "vcl/widgets/Controls.h"
#include "vcl/core/Graphics.h"

class QTimer;

namespace vcl {

enum class TBevelCut { bvNone, bvLowered, bvRaised };

// A raised (or lowered) box whose caption is drawn centred beneath its children.
class TPanel : public TWinControl {
 public:
  explicit TPanel(TComponent* owner);
  std::string ClassName() const override { return "TPanel"; }
  TBevelCut BevelOuter() const { return bevelOuter_; }
  int BevelWidth() const { return bevelWidth_; }
  bool SetProperty(const std::string& name, const TLayoutValue& value,
                   TLayoutReader& reader) override;

 protected:
  void CaptionChanged() override;
  void FontChanged() override;
  void ColorChanged() override;

 private:
  TBevelCut bevelOuter_ = TBevelCut::bvRaised;
  int bevelWidth_ = 1;
};

// Shows its picture: scaled to its own size (nearest pixel, no smoothing) when Stretch is true,
// otherwise unscaled from its top-left corner. Without a picture it draws nothing, so its parent
// shows through; once it has a picture it is opaque in its whole box. A drawing on the picture
// repaints only the rectangle that changed.
class TImage : public TControl {
 public:
  explicit TImage(TComponent* owner);
  ~TImage() override;
  std::string ClassName() const override { return "TImage"; }

  TPicture* Picture() const { return picture_.get(); }
  // The canvas of the picture's bitmap; a picture without one first gets a bitmap of the
  // control's size.
  TCanvas* Canvas();
  bool Stretch() const { return stretch_; }
  void SetStretch(bool value);
  // On X, an unscaled picture can be shown straight from its pixels in a window of the
  // control's own, each drawing on the canvas appearing at once, without a repaint: for a large
  // picture that is drawn on while it is shown. Elsewhere, or scaled, it is painted as usual.
  void SetDirectDisplay(bool value);

  // Mouse coordinates are the picture's pixels when it is shown unscaled.
  TMouseEvent OnMouseDown;
  TMouseEvent OnMouseUp;
  TMouseMoveEvent OnMouseMove;

  bool SetProperty(const std::string& name, const TLayoutValue& value,
                   TLayoutReader& reader) override;

  // Layer internals: whether the control has a picture (and so is opaque).
  bool HasPicture() const;

 private:
  void PictureChanged(const TRect& changed);
  std::unique_ptr<TPicture> picture_;
  bool stretch_ = false;
};

// Calls OnTimer every Interval milliseconds while Enabled. Raises EOutOfResources
// ("Not enough timers available") when enabling it cannot start a system timer.
class TTimer : public TComponent {
 public:
  explicit TTimer(TComponent* owner);
  ~TTimer() override;
  std::string ClassName() const override { return "TTimer"; }
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool value);
  int Interval() const { return interval_; }
  void SetInterval(int value);
  TNotifyEvent OnTimer;
  bool SetProperty(const std::string& name, const TLayoutValue& value,
                   TLayoutReader& reader) override;

 private:
  void Update();
  QTimer* timer_ = nullptr;
  bool enabled_ = true;
  int interval_ = 1000;
  bool held_ = false;  // a tick waits for a Show to finish
};

}  // namespace vcl

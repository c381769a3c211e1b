#pragma once
// Visual controls: a position and size in the parent's client area, a font, a colour, children.
// Each control is a Qt widget underneath; the program only sees the properties.
//
// Positions and sizes are the layout's pixels (Qt's device-independent pixels). A picture shown
// unscaled is drawn one bitmap pixel to one device pixel, and mouse coordinates are reported in
// those pixels.
#include <string>
#include <vector>

#include "vcl/widgets/Classes.h"
#include "vcl/widgets/Fonts.h"
#include "vcl/core/Graphics.h"

class QWidget;

namespace vcl {

enum class TAlign { alNone, alTop, alBottom, alLeft, alRight, alClient };

class TWinControl;

// A colour as a layout stores it: clBtnFace, clBlue, or a number.
TColor ColorFrom(const TLayoutValue& value, const TLayoutReader& reader);

class TControl : public TComponent {
 public:
  explicit TControl(TComponent* owner);
  ~TControl() override;

  TWinControl* Parent() const { return parent_; }
  void SetParent(TWinControl* parent);

  int Left() const { return left_; }
  int Top() const { return top_; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  void SetLeft(int value) { SetBounds(value, top_, width_, height_); }
  void SetTop(int value) { SetBounds(left_, value, width_, height_); }
  void SetWidth(int value) { SetBounds(left_, top_, value, height_); }
  void SetHeight(int value) { SetBounds(left_, top_, width_, value); }
  virtual void SetBounds(int left, int top, int width, int height);
  // The inner size (equal to the outer size except for forms).
  virtual int ClientWidth() const { return width_; }
  virtual int ClientHeight() const { return height_; }

  TAlign Align() const { return align_; }
  void SetAlign(TAlign align);

  bool Visible() const { return visible_; }
  virtual void SetVisible(bool visible);
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool enabled);

  const std::string& Caption() const { return caption_; }
  void SetCaption(const std::string& caption);

  TColor Color() const { return color_; }
  void SetColor(TColor color);
  bool ParentColor() const { return parentColor_; }
  const TFont& Font() const { return font_; }
  void SetFont(const TFont& font);
  bool ParentFont() const { return parentFont_; }
  int TabOrder() const { return tabOrder_; }

  // Forces a repaint of the whole control.
  void Invalidate();

  bool SetProperty(const std::string& name, const TLayoutValue& value,
                   TLayoutReader& reader) override;

  // The widget underneath (the layer's own units and tests only).
  QWidget* Widget() const { return widget_; }

 protected:
  // Subclasses create their widget in their constructor and hand it over here.
  void SetWidget(QWidget* widget);
  virtual void CaptionChanged() {}
  virtual void FontChanged() {}
  virtual void ColorChanged() {}
  // Re-applies the parent's colour and font where they are inherited.
  void ParentChanged();
  // Puts the widget where Left, Top, Width and Height say.
  virtual void ApplyGeometry();

 private:
  friend class TWinControl;
  TWinControl* parent_ = nullptr;
  QWidget* widget_ = nullptr;
  int left_ = 0, top_ = 0, width_ = 0, height_ = 0;
  TAlign align_ = TAlign::alNone;
  bool visible_ = true, enabled_ = true;
  std::string caption_;
  TColor color_ = clBtnFace;
  bool parentColor_ = true;
  TFont font_;
  bool parentFont_ = true;
  int tabOrder_ = -1;
};

// A control that holds other controls.
class TWinControl : public TControl {
 public:
  explicit TWinControl(TComponent* owner);
  ~TWinControl() override;

  int ControlCount() const { return static_cast<int>(controls_.size()); }
  TControl* Controls(int index) const { return controls_[static_cast<std::size_t>(index)]; }
  void InsertChild(TComponent* child) override;
  void SetBounds(int left, int top, int width, int height) override;
  void Loaded() override;

  // Lays the aligned children out in the client area (alTop, alClient, ...).
  void Realign();

 private:
  friend class TControl;
  void Insert(TControl* control);
  void Remove(TControl* control);
  void ApplyTabOrder();
  std::vector<TControl*> controls_;
};

}  // namespace vcl

#include "vcl/widgets/Controls.h"

#include <QWidget>
#include <algorithm>

#include "vcl/widgets/QtBridge.h"

namespace vcl {

TControl::TControl(TComponent* owner) : TComponent(owner) {}

TControl::~TControl() {
  if (parent_) parent_->Remove(this);
  delete widget_;
}

void TControl::SetWidget(QWidget* widget) {
  widget_ = widget;
  ApplyGeometry();
}

void TControl::SetParent(TWinControl* parent) {
  if (parent == parent_) return;
  if (parent_) parent_->Remove(this);
  parent_ = parent;
  if (parent_) {
    parent_->Insert(this);
    if (widget_) {
      widget_->setParent(parent_->Widget());
      ApplyGeometry();
      widget_->setVisible(visible_);
    }
    ParentChanged();
    if (align_ != TAlign::alNone) parent_->Realign();
  }
}

void TControl::ParentChanged() {
  if (!parent_) return;
  if (parentColor_) {
    color_ = parent_->Color();
    ColorChanged();
    Invalidate();
  }
  if (parentFont_) {
    font_ = parent_->Font();
    if (widget_) widget_->setFont(ToQFont(font_));
    FontChanged();
  }
  if (auto* self = dynamic_cast<TWinControl*>(this))
    for (int i = 0; i < self->ControlCount(); ++i) self->Controls(i)->ParentChanged();
}

void TControl::SetBounds(int left, int top, int width, int height) {
  if (left == left_ && top == top_ && width == width_ && height == height_) return;
  left_ = left;
  top_ = top;
  width_ = std::max(width, 0);
  height_ = std::max(height, 0);
  ApplyGeometry();
}

void TControl::ApplyGeometry() {
  if (widget_) widget_->setGeometry(left_, top_, width_, height_);
}

void TControl::SetAlign(TAlign align) {
  align_ = align;
  if (parent_) parent_->Realign();
}

void TControl::SetVisible(bool visible) {
  visible_ = visible;
  if (widget_ && parent_) widget_->setVisible(visible);
}

void TControl::SetEnabled(bool enabled) {
  enabled_ = enabled;
  if (widget_) widget_->setEnabled(enabled);
}

void TControl::SetCaption(const std::string& caption) {
  if (caption == caption_) return;
  caption_ = caption;
  CaptionChanged();
  Invalidate();
}

void TControl::SetColor(TColor color) {
  parentColor_ = false;
  color_ = color;
  ColorChanged();
  Invalidate();
  if (auto* self = dynamic_cast<TWinControl*>(this))
    for (int i = 0; i < self->ControlCount(); ++i) self->Controls(i)->ParentChanged();
}

void TControl::SetFont(const TFont& font) {
  parentFont_ = false;
  font_ = font;
  if (widget_) widget_->setFont(ToQFont(font_));
  FontChanged();
  Invalidate();
  if (auto* self = dynamic_cast<TWinControl*>(this))
    for (int i = 0; i < self->ControlCount(); ++i) self->Controls(i)->ParentChanged();
}

void TControl::Invalidate() {
  if (widget_) widget_->update();
}

namespace {
TFontStyles StylesFrom(const std::vector<std::string>& items, const TLayoutReader& reader) {
  TFontStyles styles = 0;
  for (const std::string& item : items) {
    if (item == "fsBold")
      styles |= fsBold;
    else if (item == "fsItalic")
      styles |= fsItalic;
    else if (item == "fsUnderline")
      styles |= fsUnderline;
    else if (item == "fsStrikeOut")
      styles |= fsStrikeOut;
    else
      reader.Fail("Invalid property value " + item);
  }
  return styles;
}

int CharsetFrom(const TLayoutValue& value, const TLayoutReader& reader) {
  if (value.kind == TLayoutValue::Kind::Integer) return static_cast<int>(value.integer);
  return reader.Enum<int>(value, {{"DEFAULT_CHARSET", DEFAULT_CHARSET},
                                  {"ANSI_CHARSET", 0},
                                  {"GB2312_CHARSET", GB2312_CHARSET}});
}
}  // namespace

TColor ColorFrom(const TLayoutValue& value, const TLayoutReader& reader) {
  if (value.kind == TLayoutValue::Kind::Integer) return static_cast<TColor>(value.integer);
  return reader.Enum<TColor>(value, {{"clBlack", clBlack},
                                     {"clWhite", clWhite},
                                     {"clRed", clRed},
                                     {"clBlue", clBlue},
                                     {"clLime", clLime},
                                     {"clBtnFace", clBtnFace},
                                     {"clWindowText", clWindowText}});
}

bool TControl::SetProperty(const std::string& name, const TLayoutValue& value,
                           TLayoutReader& reader) {
  auto integer = [&] { return static_cast<int>(reader.Integer(value)); };
  if (name == "Left")
    SetLeft(integer());
  else if (name == "Top")
    SetTop(integer());
  else if (name == "Width")
    SetWidth(integer());
  else if (name == "Height")
    SetHeight(integer());
  else if (name == "Caption")
    SetCaption(reader.String(value));
  else if (name == "Visible")
    SetVisible(reader.Boolean(value));
  else if (name == "Enabled")
    SetEnabled(reader.Boolean(value));
  else if (name == "TabOrder")
    tabOrder_ = integer();
  else if (name == "Color")
    SetColor(ColorFrom(value, reader));
  else if (name == "ParentColor") {
    parentColor_ = reader.Boolean(value);
    ParentChanged();
  } else if (name == "ParentFont") {
    parentFont_ = reader.Boolean(value);
    ParentChanged();
  } else if (name == "Align") {
    SetAlign(reader.Enum<TAlign>(value, {{"alNone", TAlign::alNone},
                                         {"alTop", TAlign::alTop},
                                         {"alBottom", TAlign::alBottom},
                                         {"alLeft", TAlign::alLeft},
                                         {"alRight", TAlign::alRight},
                                         {"alClient", TAlign::alClient}}));
  } else if (name.rfind("Font.", 0) == 0) {
    TFont font = font_;
    std::string part = name.substr(5);
    if (part == "Name")
      font.Name = reader.String(value);
    else if (part == "Height")
      font.Height = integer();
    else if (part == "Size")
      font.Height = -(integer() * 96 + 36) / 72;
    else if (part == "Style")
      font.Style = StylesFrom(reader.Set(value), reader);
    else if (part == "Color")
      font.Color = ColorFrom(value, reader);
    else if (part == "Charset")
      font.Charset = CharsetFrom(value, reader);
    else
      return false;
    SetFont(font);
  } else {
    return TComponent::SetProperty(name, value, reader);
  }
  return true;
}

// ---- TWinControl ----

TWinControl::TWinControl(TComponent* owner) : TControl(owner) {}

// Children that outlive their container keep their widgets: Qt would delete them with ours.
TWinControl::~TWinControl() {
  for (TControl* c : controls_) {
    c->parent_ = nullptr;
    if (c->widget_) c->widget_->setParent(nullptr);
  }
}

void TWinControl::InsertChild(TComponent* child) {
  if (auto* control = dynamic_cast<TControl*>(child)) control->SetParent(this);
}

void TWinControl::Insert(TControl* control) {
  controls_.push_back(control);
}

void TWinControl::Remove(TControl* control) {
  controls_.erase(std::remove(controls_.begin(), controls_.end(), control), controls_.end());
}

void TWinControl::SetBounds(int left, int top, int width, int height) {
  TControl::SetBounds(left, top, width, height);
  Realign();
}

void TWinControl::Loaded() {
  Realign();
  ApplyTabOrder();
}

void TWinControl::Realign() {
  int left = 0, top = 0, right = ClientWidth(), bottom = ClientHeight();
  auto place = [](TControl* c, int l, int t, int w, int h) {
    c->left_ = l;
    c->top_ = t;
    c->width_ = std::max(w, 0);
    c->height_ = std::max(h, 0);
    c->ApplyGeometry();
    if (auto* wc = dynamic_cast<TWinControl*>(c)) wc->Realign();
  };
  for (TAlign pass :
       {TAlign::alTop, TAlign::alBottom, TAlign::alLeft, TAlign::alRight, TAlign::alClient}) {
    for (TControl* c : controls_) {
      if (c->align_ != pass || !c->visible_) continue;
      switch (pass) {
        case TAlign::alTop:
          place(c, left, top, right - left, c->height_);
          top += c->height_;
          break;
        case TAlign::alBottom:
          place(c, left, bottom - c->height_, right - left, c->height_);
          bottom -= c->height_;
          break;
        case TAlign::alLeft:
          place(c, left, top, c->width_, bottom - top);
          left += c->width_;
          break;
        case TAlign::alRight:
          place(c, right - c->width_, top, c->width_, bottom - top);
          right -= c->width_;
          break;
        case TAlign::alClient:
          place(c, left, top, right - left, bottom - top);
          break;
        case TAlign::alNone:
          break;
      }
    }
  }
}

void TWinControl::ApplyTabOrder() {
  std::vector<TControl*> ordered;
  for (TControl* c : controls_)
    if (c->tabOrder_ >= 0 && c->Widget() && c->Widget()->focusPolicy() != Qt::NoFocus)
      ordered.push_back(c);
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](TControl* a, TControl* b) { return a->tabOrder_ < b->tabOrder_; });
  for (size_t i = 1; i < ordered.size(); ++i)
    QWidget::setTabOrder(ordered[i - 1]->Widget(), ordered[i]->Widget());
}

}  // namespace vcl

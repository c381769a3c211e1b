/*
 * Implements a button and a text label on top of Qt widgets. Each constructor creates its widget,
 * hands it to SetWidget and then gives it the control's font. A click travels from Qt's signal
 * through Click to OnClick. The label's widget draws from the control's current caption, font and
 * colour at each paint, while AdjustSize fits the bounds to the text.
 */
#include "vcl/widgets/StdCtrls.h"

#include <QFontMetrics>
#include <QPaintEvent>
#include <QPainter>
#include <QPushButton>

#include "vcl/widgets/QtBridge.h"

namespace vcl {

// ---- TButton ----

TButton::TButton(TComponent* owner) : TControl(owner) {
  auto* button = new QPushButton();
  // Otherwise Qt would let Enter press the button when it has the focus in a dialog.
  button->setAutoDefault(false);
  // With the button as context, the connection ends when the button is destroyed.
  QObject::connect(button, &QPushButton::clicked, button, [this] { Click(); });
  SetWidget(button);
  button->setFont(ToQFont(Font()));
}

void TButton::Click() {
  Fire(OnClick, this);
}

void TButton::CaptionChanged() {
  static_cast<QPushButton*>(Widget())->setText(ToQString(Caption()));
}

void TButton::FontChanged() {
  // Works on a copy, so only the text colour changes and the other roles are kept.
  QPalette palette = Widget()->palette();
  palette.setColor(QPalette::ButtonText, ToQColor(Font().Color));
  Widget()->setPalette(palette);
}

bool TButton::SetProperty(const std::string& name, const TLayoutValue& value,
                          TLayoutReader& reader) {
  if (name == "OnClick")
    OnClick = reader.Handler<TNotifyEvent>(value);
  else
    return TControl::SetProperty(name, value, reader);
  return true;
}

// ---- TLabel ----

namespace {
class LabelWidget : public QWidget {
 public:
  // The attribute tells Qt not to erase the background, so paintEvent must fill the whole exposed
  // area itself.
  explicit LabelWidget(TLabel* label) : label_(label) { setAttribute(Qt::WA_OpaquePaintEvent); }

 protected:
  void paintEvent(QPaintEvent* event) override {
    QPainter painter(this);
    painter.fillRect(event->rect(), ToQColor(label_->Color()));
    painter.setPen(ToQColor(label_->Font().Color));
    painter.setFont(font());
    QFontMetrics metrics(font());
    // drawText takes the baseline; an offset of one ascent puts the top of the text at the
    // widget's top edge.
    painter.drawText(0, metrics.ascent(), ToQString(label_->Caption()));
  }

 private:
  TLabel* label_;
};
}  // namespace

TLabel::TLabel(TComponent* owner) : TControl(owner) {
  auto* widget = new LabelWidget(this);
  SetWidget(widget);
  widget->setFont(ToQFont(Font()));
}

void TLabel::SetAutoSize(bool value) {
  autoSize_ = value;
  AdjustSize();
}

void TLabel::AdjustSize() {
  if (!autoSize_) return;
  QFontMetrics metrics(ToQFont(Font()));
  QString text = ToQString(Caption());
  // Left and Top stay, so the label grows to the right and down; an empty caption gives width 0
  // but keeps the line height.
  SetBounds(Left(), Top(), metrics.horizontalAdvance(text), metrics.height());
}

void TLabel::CaptionChanged() {
  AdjustSize();
}
void TLabel::FontChanged() {
  AdjustSize();
}
void TLabel::ColorChanged() {
  Invalidate();
}
void TLabel::Loaded() {
  AdjustSize();
}

bool TLabel::SetProperty(const std::string& name, const TLayoutValue& value,
                         TLayoutReader& reader) {
  if (name == "AutoSize")
    SetAutoSize(reader.Boolean(value));
  else if (name == "Transparent") {
    // False is accepted and changes nothing; True ends the reading with an error.
    if (reader.Boolean(value)) reader.Fail("Transparent labels are not supported");
  } else {
    bool known = TControl::SetProperty(name, value, reader);
    // The stored size is the designer's: the text decides.
    if (known && (name == "Width" || name == "Height")) AdjustSize();
    return known;
  }
  return true;
}

}  // namespace vcl

#include "vcl/widgets/ExtCtrls.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <cmath>
#include <functional>

#include "vcl/core/Pixels.h"
#include "vcl/platform/Gui.h"
#include "vcl/widgets/ImageView.h"
#include "vcl/widgets/Jpeg.h"
#include "vcl/widgets/QtBridge.h"

namespace vcl {

using platform::TWindowServices;

// ---- TPanel ----

namespace {
class PanelWidget : public QWidget {
 public:
  explicit PanelWidget(TPanel* panel) : panel_(panel) { setAttribute(Qt::WA_OpaquePaintEvent); }

 protected:
  void paintEvent(QPaintEvent* event) override {
    QPainter painter(this);
    painter.fillRect(event->rect(), ToQColor(panel_->Color()));
    QRect r = rect();
    int bevel = panel_->BevelOuter() == TBevelCut::bvNone ? 0 : panel_->BevelWidth();
    if (bevel > 0) {
      bool raised = panel_->BevelOuter() == TBevelCut::bvRaised;
      QColor light(255, 255, 255), dark(128, 128, 128);
      for (int i = 0; i < bevel; ++i) {
        QRect b = r.adjusted(i, i, -i, -i);
        painter.setPen(raised ? light : dark);
        painter.drawLine(b.topLeft(), b.topRight());
        painter.drawLine(b.topLeft(), b.bottomLeft());
        painter.setPen(raised ? dark : light);
        painter.drawLine(b.bottomLeft(), b.bottomRight());
        painter.drawLine(b.topRight(), b.bottomRight());
      }
    }
    // The caption lies beneath the children: whatever they paint covers it.
    painter.setPen(ToQColor(panel_->Font().Color));
    painter.setFont(font());
    painter.drawText(r, Qt::AlignCenter, ToQString(panel_->Caption()));
  }

 private:
  TPanel* panel_;
};
}  // namespace

TPanel::TPanel(TComponent* owner) : TWinControl(owner) {
  auto* widget = new PanelWidget(this);
  SetWidget(widget);
  widget->setFont(ToQFont(Font()));
}

void TPanel::CaptionChanged() {
  Invalidate();
}
void TPanel::FontChanged() {
  Invalidate();
}
void TPanel::ColorChanged() {
  Invalidate();
}

bool TPanel::SetProperty(const std::string& name, const TLayoutValue& value,
                         TLayoutReader& reader) {
  if (name == "BevelOuter") {
    bevelOuter_ = reader.Enum<TBevelCut>(value, {{"bvNone", TBevelCut::bvNone},
                                                 {"bvLowered", TBevelCut::bvLowered},
                                                 {"bvRaised", TBevelCut::bvRaised}});
  } else if (name == "BevelWidth") {
    bevelWidth_ = static_cast<int>(reader.Integer(value));
  } else {
    return TWinControl::SetProperty(name, value, reader);
  }
  Invalidate();
  return true;
}

// ---- TImage ----

namespace {

TShiftState MouseShift(const QSinglePointEvent* event) {
  TShiftState shift = ShiftFrom(event->modifiers());
  const Qt::MouseButtons b = event->buttons();
  if (b & Qt::LeftButton) shift |= ssLeft;
  if (b & Qt::RightButton) shift |= ssRight;
  if (b & Qt::MiddleButton) shift |= ssMiddle;
  return shift;
}

// The widget's box in device pixels, `ratio` of them to a logical pixel: Qt's device pixel
// ratio, or the output's real scale where the picture is shown on a surface of its own.
TRect DeviceBounds(const QWidget& widget, qreal ratio) {
  return Rect(0, 0, static_cast<int>(std::ceil(widget.width() * ratio)),
              static_cast<int>(std::ceil(widget.height() * ratio)));
}

// Device pixels: a picture shown unscaled has one bitmap pixel per device pixel. Qt rounds a
// widget's event position to whole logical pixels, which at a scale of 2 loses every odd device
// pixel; the position in the window keeps the fraction, and the widget's offset in the window is
// whole logical pixels. A widget with a window of its own is that window. `shift`: where the
// picture starts in the widget, when not at its corner (logical pixels).
QPoint DevicePixelOf(const QWidget& widget, const QSinglePointEvent* event, qreal ratio,
                     QPoint shift = {}) {
  const QPoint offset =
      widget.internalWinId() ? QPoint(0, 0) : widget.mapTo(widget.window(), QPoint(0, 0));
  // Wayland sends positions in 1/256 of a logical pixel, which the compositor may have rounded
  // down from the device pixel the pointer is on (mutter: 153 at 1.25 arrives as 122.398): one
  // such step more keeps that pixel.
  constexpr qreal kWaylandStep = 1.0 / 256;
  const QPointF local =
      event->scenePosition() - QPointF(offset + shift) + QPointF(kWaylandStep, kWaylandStep);
  // A position on the far edge, which a fractional scale or a pointer held past the edge gives,
  // is the last pixel, not one past it.
  const TRect bounds = DeviceBounds(widget, ratio);
  return {
      std::clamp(static_cast<int>(std::floor(local.x() * ratio)), 0, std::max(bounds.Right - 1, 0)),
      std::clamp(static_cast<int>(std::floor(local.y() * ratio)), 0,
                 std::max(bounds.Bottom - 1, 0))};
}

// Where no picture lies, the control shows its parent's colour: it is opaque in its whole box.
TColor BackgroundOf(const TImage& image) {
  return ColorToRGB(image.Parent() ? image.Parent()->Color() : clBtnFace);
}

// The decoded JPEG as Qt sees it, without a copy: bytes red, green, blue.
QImage WrapRgb24(const PixelBuffer& pixels) {
  return QImage(pixels.Data(), pixels.Width(), pixels.Height(), pixels.Stride(),
                QImage::Format_RGB888);
}

// What the control shows: its bitmap's pixels or the decoded JPEG. A JPEG that cannot be decoded
// is reported once, by the error box after the paint that found it (never from inside a paint
// event), and shows nothing from then on.
class ShownPicture {
 public:
  explicit ShownPicture(TImage* image) : image_(image) {}

  const PixelBuffer* Pixels() {
    TPicture* picture = image_->Picture();
    if (TBitmap* bitmap = picture->Bitmap()) return bitmap->Pixels();
    auto* jpeg = dynamic_cast<TJPEGImage*>(picture->OtherGraphic());
    if (!jpeg || broken_) return nullptr;
    try {
      return &jpeg->Pixels();
    } catch (...) {
      broken_ = true;
      std::exception_ptr error = std::current_exception();
      QTimer::singleShot(0, [error] { Dispatch([error] { std::rethrow_exception(error); }); });
      return nullptr;
    }
  }

  QImage Image() {
    const PixelBuffer* pixels = Pixels();
    if (!pixels) return QImage();
    return image_->Picture()->Bitmap() ? WrapForDisplay(*pixels) : WrapRgb24(*pixels);
  }

 private:
  TImage* image_;
  bool broken_ = false;
};

// Work done once after the events being handled now, however often it is asked for meanwhile.
class AfterEvents {
 public:
  AfterEvents(QObject* context, std::function<void()> action)
      : context_(context), action_(std::move(action)) {}
  void Ask() {
    if (pending_) return;
    pending_ = true;
    QMetaObject::invokeMethod(
        context_,
        [this] {
          pending_ = false;
          action_();
        },
        Qt::QueuedConnection);
  }

 private:
  QObject* context_;
  std::function<void()> action_;
  bool pending_ = false;
};

// The usual way: Qt paints the picture through its backing store, scaled to the box or unscaled
// from its top-left corner, only in the rectangles asked for.
class QtPaintedPicture {
 public:
  QtPaintedPicture(QWidget* widget, TImage* image, ShownPicture* shown)
      : widget_(widget), image_(image), shown_(shown) {}

  void Paint(const QPaintEvent* event) {
    if (!image_->HasPicture()) return;  // the parent shows through
    QPainter painter(widget_);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    const QImage shown = shown_->Image();
    QRegion uncovered(event->rect());
    if (!shown.isNull()) {
      if (image_->Stretch()) {
        painter.drawImage(QRectF(widget_->rect()), shown, QRectF(shown.rect()));
        uncovered = QRegion();
      } else {
        uncovered -= PaintUnscaled(painter, shown, event->region());
      }
      MakeOpaque(painter, shown, event->region());
    }
    const QColor background = ToQColor(BackgroundOf(*image_));
    for (const QRect& r : uncovered) painter.fillRect(r, background);
  }

 private:
  // Qt takes the padding byte of 32-bit pixels for alpha where a window's buffer has an alpha
  // channel (Wayland's ARGB8888 surfaces, unlike X's depth-24 windows): a screen's pixels leave
  // it 0, which would show the desktop through the picture, and the inverting pen makes it 0xFF.
  // Filling under what is drawn with opaque black makes every pixel opaque and keeps its colour.
  static void MakeOpaque(QPainter& painter, const QImage& shown, const QRegion& region) {
    const QImage::Format f = shown.format();
    if (f != QImage::Format_RGB32 && f != QImage::Format_RGBX8888 && f != QImage::Format_RGB30 &&
        f != QImage::Format_BGR30)
      return;
    if (!platform::Windows().HasCapability(TWindowServices::WindowBuffersHaveAlpha)) return;
    painter.setCompositionMode(QPainter::CompositionMode_DestinationOver);
    for (const QRect& r : region) painter.fillRect(r, Qt::black);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
  }

  // One bitmap pixel to one device pixel, and only the rectangles asked for: the picture may be a
  // whole 4K screen and the event four one-pixel strips across it, whose bounding box is the
  // whole picture. The source rectangle scales the logical target back to device pixels (a device
  // pixel ratio set on the image would detach it: a copy of the whole picture per paint). Returns
  // the picture's box.
  QRect PaintUnscaled(QPainter& painter, const QImage& shown, const QRegion& region) const {
    const qreal ratio = widget_->devicePixelRatioF();
    const QRectF picture(0, 0, shown.width() / ratio, shown.height() / ratio);
    // Qt's raster engine splits a draw of more than about a hundred rows across its thread pool;
    // for a one-pixel column of a 4K screen that costs a thread wake-up per 64 rows for a few
    // bytes each, so narrow rectangles are drawn in bands it keeps to itself.
    constexpr int kBand = 64;
    for (const QRect& r : region) {
      const QRectF area = QRectF(r) & picture;
      if (area.isEmpty()) continue;
      const qreal band = r.width() * ratio < kBand ? kBand / ratio : area.height();
      for (qreal top = area.top(); top < area.bottom(); top += band) {
        const QRectF target(area.left(), top, area.width(), std::min(band, area.bottom() - top));
        painter.drawImage(target, shown, QRectF(target.topLeft() * ratio, target.size() * ratio));
      }
    }
    return QRect(QPoint(0, 0), picture.size().toSize());
  }

  QWidget* widget_;
  TImage* image_;
  ShownPicture* shown_;
};

// Direct display: the widget has a native window of its own and the unscaled picture is put into
// it by the platform's presenter, without Qt's backing store, a changed rectangle at once, as it
// changes.
class DirectPicture {
 public:
  // `active` says whether the widget still presents this way when a deferred put comes due;
  // `fallBack` is called when the window turns out not to take pictures this way.
  DirectPicture(QWidget* widget, TImage* image, ShownPicture* shown, std::function<bool()> active,
                std::function<void()> fallBack)
      : widget_(widget),
        image_(image),
        shown_(shown),
        active_(std::move(active)),
        fallBack_(std::move(fallBack)),
        // Sent once the handler that draws is over: one wake-up of the server for all it drew.
        flush_(widget,
               [this] {
                 if (presenter_) presenter_->Flush();
               }),
        put_(widget, [this] {
          QRegion region;
          region.swap(exposed_);
          if (active_()) PutExposed(region);
        }) {}

  // Mapping a window brings an expose of the window and one of its parent, each of the whole
  // picture: what arrives together is put once, right after.
  void Exposed(const QRegion& region) {
    exposed_ += region;
    put_.Ask();
  }
  // Puts a changed rectangle of the picture (its pixels are device pixels) into the window now.
  // False when the change must go the usual way, as a repaint.
  bool PutNow(const TRect& changed) {
    platform::TPresenter* x = Presenter();
    const PixelBuffer* pixels = shown_->Pixels();
    if (!x || !pixels) return false;
    const TRect area = Intersect(changed, DeviceBounds(*widget_, widget_->devicePixelRatioF()));
    // The window shows the picture as it was before this change: a rectangle the change only
    // inverted is inverted there too, by the server, and nothing is sent but the request.
    TBitmap* bitmap = image_->Picture()->Bitmap();
    if (bitmap && bitmap->ChangeInvertsRect()) {
      x->Invert(area);
      // Sent at once: the server inverts this line in its frame while the next one is drawn here.
      x->Flush();
      return true;
    }
    x->Put(*pixels, area);
    flush_.Ask();
    return true;
  }

 private:
  platform::TPresenter* Presenter() {
    if (!widget_->internalWinId()) return nullptr;
    if (!presenter_ || !presenter_->Presents(*widget_))
      presenter_ = platform::Windows().MakePresenter(*widget_);
    return presenter_.get();
  }

  void PutExposed(const QRegion& region) {
    platform::TPresenter* x = Presenter();
    if (!x) return fallBack_();
    const PixelBuffer* pixels = image_->HasPicture() ? shown_->Pixels() : nullptr;
    const int pw = pixels ? pixels->Width() : 0, ph = pixels ? pixels->Height() : 0;
    const std::uint32_t background =
        pixels::SwapRedBlue(static_cast<std::uint32_t>(BackgroundOf(*image_)));
    const qreal ratio = widget_->devicePixelRatioF();
    const TRect bounds = DeviceBounds(*widget_, ratio);
    for (const QRect& r : region) {
      const TRect d = Intersect(Rect(static_cast<int>(std::floor(r.left() * ratio)),
                                     static_cast<int>(std::floor(r.top() * ratio)),
                                     static_cast<int>(std::ceil((r.right() + 1) * ratio)),
                                     static_cast<int>(std::ceil((r.bottom() + 1) * ratio))),
                                bounds);
      if (d.IsEmpty()) continue;
      if (pixels) x->Put(*pixels, Intersect(d, Rect(0, 0, pw, ph)));
      // Opaque in its whole box, even where no picture lies: right of it, then below it.
      const TRect right = Rect(std::max(d.Left, pw), d.Top, d.Right, d.Bottom);
      if (!right.IsEmpty() && right.Left < right.Right) x->Fill(right, background);
      const TRect below = Rect(d.Left, std::max(d.Top, ph), std::min(d.Right, pw), d.Bottom);
      if (below.Left < below.Right && below.Top < below.Bottom) x->Fill(below, background);
    }
    x->Flush();
  }

  QWidget* widget_;
  TImage* image_;
  ShownPicture* shown_;
  std::function<bool()> active_;
  std::function<void()> fallBack_;
  AfterEvents flush_, put_;
  QRegion exposed_;
  std::unique_ptr<platform::TPresenter> presenter_;
};

// On Wayland: the unscaled picture on a surface of its own over the widget, one picture pixel per
// device pixel at any scale of the output (Qt's own drawing is at whole-number scales only), and
// a changed rectangle put there in place, without Qt's backing store, once the events being
// handled now are over.
class SurfacePicture {
 public:
  SurfacePicture(QWidget* widget, ShownPicture* shown)
      : widget_(widget), shown_(shown), commit_(widget, [this] { Commit(); }) {
    // Changes that wait for the compositor's next frame are looked at again this often: the
    // frame's callback arrives on a queue that Qt's event loop does not watch.
    retry_.setSingleShot(true);
    retry_.setInterval(2);
    QObject::connect(&retry_, &QTimer::timeout, widget, [this] { Commit(); });
  }

  // The widget exposed: with `whole`, the whole picture onto the surface, made anew for a window
  // whose surface Qt made anew. Whether the surface shows the picture.
  bool Present(bool whole) {
    const bool fresh = !presenter_ || !presenter_->Serves(*widget_->window());
    // A part exposed shows what the surface has; a surface made anew needs the whole picture.
    if (!whole && !fresh) return !shownSize_.isEmpty();
    const PixelBuffer* pixels = shown_->Pixels();
    platform::TSurfacePresenter* p = Presenter();
    if (!p || !pixels) return false;
    const QPoint at = widget_->mapTo(widget_->window(), QPoint(0, 0));
    try {
      p->Show(*pixels, at.x(), at.y(), widget_->width(), widget_->height());
    } catch (const Exception&) {
      // No memory for the surface's buffers: Qt paints the picture, as where there is no surface.
      Hidden();
      return false;
    }
    if (p->Pending()) retry_.start();
    // A new surface shows from the next commit of the window's own, which Qt makes when it has
    // painted: one pixel of it painted again makes sure one comes after this.
    if (fresh) QTimer::singleShot(0, widget_, [w = widget_] { w->update(QRect(0, 0, 1, 1)); });
    shownSize_ = QSize(pixels->Width(), pixels->Height());
    changed_.clear();
    return true;
  }
  // The widget's logical pixels that the surface covers whole.
  QRect Covered() const {
    const qreal scale = Scale();
    return QRect(Shift(), QSize(static_cast<int>(shownSize_.width() / scale),
                                static_cast<int>(shownSize_.height() / scale)));
  }
  // Where the picture starts in the widget (logical pixels): off its corner only where that lies
  // between device pixels.
  QPoint Shift() const {
    if (!presenter_ || shownSize_.isEmpty()) return {};
    const TPoint s = presenter_->Shift();
    return {s.X, s.Y};
  }
  // See DirectPicture::PutNow.
  bool PutNow(const TRect& changed, bool inverts) {
    if (!presenter_ || !presenter_->Serves(*widget_->window())) return false;
    changed_.push_back({changed, inverts});
    commit_.Ask();
    return true;
  }
  // The window's surface goes with the window.
  void Hidden() {
    retry_.stop();
    presenter_.reset();
    changed_.clear();
    shownSize_ = QSize();
  }
  // Device pixels per logical pixel of the output the widget is on.
  qreal Scale() const {
    return presenter_ ? presenter_->Scale() : platform::Windows().DeviceScale(*widget_);
  }

 private:
  platform::TSurfacePresenter* Presenter() {
    QWidget& window = *widget_->window();
    if (!presenter_ || !presenter_->Serves(window))
      presenter_ = platform::Windows().MakeSurfacePresenter(window);
    return presenter_.get();
  }
  void Commit() {
    const PixelBuffer* pixels = shown_->Pixels();
    if (!presenter_ || !pixels) return;
    presenter_->Update(*pixels, changed_);
    changed_.clear();
    if (presenter_->Pending()) retry_.start();
  }

  QWidget* widget_;
  ShownPicture* shown_;
  AfterEvents commit_;
  QTimer retry_;
  std::vector<platform::TSurfacePresenter::Change> changed_;
  QSize shownSize_;  // of the picture on the surface, device pixels
  std::unique_ptr<platform::TSurfacePresenter> presenter_;
};

// The control's widget: it chooses how its picture is presented (directly while that is asked
// for, possible and unscaled; painted by Qt otherwise) and maps the mouse to picture pixels.
class ImageWidget : public QWidget {
 public:
  explicit ImageWidget(TImage* image)
      : image_(image),
        shown_(image),
        painted_(this, image, &shown_),
        direct_(
            this, image, &shown_, [this] { return Direct(); }, [this] { FallBackToQt(); }),
        surface_(this, &shown_) {
    setMouseTracking(true);
  }

  void SetDirect(bool on) {
    wantsSurface_ = on && platform::Windows().HasCapability(TWindowServices::SurfacePresenters);
    if (!wantsSurface_) surface_.Hidden();
    wantsDirect_ = on && platform::Windows().HasCapability(TWindowServices::Presenters);
    if (wantsDirect_) {
      setAttribute(Qt::WA_DontCreateNativeAncestors);
      setAttribute(Qt::WA_NativeWindow);
    }
    UpdatePaintOnScreen();
  }
  bool Direct() const { return wantsDirect_ && !image_->Stretch(); }
  bool OnSurface() const { return wantsSurface_ && !image_->Stretch(); }
  void UpdatePaintOnScreen() {
    setAttribute(Qt::WA_PaintOnScreen, Direct());
    setAttribute(Qt::WA_NoSystemBackground, Direct());
    // Unscaled, the picture hangs from the top-left corner: a larger window needs only its new
    // parts put.
    setAttribute(Qt::WA_StaticContents, Direct());
  }
  QPaintEngine* paintEngine() const override { return Direct() ? nullptr : QWidget::paintEngine(); }

  // See DirectPicture::PutNow.
  bool PutNow(const TRect& changed) {
    if (OnSurface()) {
      const TBitmap* bitmap = image_->Picture()->Bitmap();
      return isVisible() && surface_.PutNow(changed, bitmap && bitmap->ChangeInvertsRect());
    }
    return Direct() && isVisible() && direct_.PutNow(changed);
  }
  // Device pixels per logical pixel, as the picture is shown.
  qreal Ratio() const { return OnSurface() ? surface_.Scale() : devicePixelRatioF(); }
  // Where the picture starts in the widget.
  QPoint PictureShift() const { return OnSurface() ? surface_.Shift() : QPoint(); }

 protected:
  void paintEvent(QPaintEvent* event) override {
    if (Direct()) return direct_.Exposed(event->region());
    // The whole picture goes onto its surface when the whole widget is exposed; Qt then paints
    // only where the picture does not lie, the rest being covered by the surface.
    if (OnSurface() && surface_.Present(event->region().contains(rect()))) {
      const QRegion outside = event->region() - surface_.Covered();
      if (outside.isEmpty()) return;
      QPaintEvent rest(outside);
      return painted_.Paint(&rest);
    }
    painted_.Paint(event);
  }
  void hideEvent(QHideEvent*) override { surface_.Hidden(); }
  void mousePressEvent(QMouseEvent* event) override { Press(event, image_->OnMouseDown); }
  void mouseReleaseEvent(QMouseEvent* event) override { Press(event, image_->OnMouseUp); }
  // A window that appears under the pointer has the pointer move onto it, as the system the
  // program was written for tells it; a Wayland compositor says only that the pointer entered
  // (sway, when the window appears under a pointer that has stopped), and the crosshair would
  // wait for the next move of the mouse. The window system's entry is the window's: the ones Qt
  // gives the widgets may come from a position it kept from before.
  void showEvent(QShowEvent*) override {
    if (QWindow* w = window()->windowHandle()) {
      w->removeEventFilter(this);
      w->installEventFilter(this);
    }
  }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Enter && event->spontaneous() && isVisible()) {
      auto* enter = static_cast<QEnterEvent*>(event);
      const QPoint offset = mapTo(window(), QPoint(0, 0));
      if (rect().contains(enter->scenePosition().toPoint() - offset)) {
        const QPoint at = DevicePixelOf(*this, enter, Ratio(), PictureShift());
        Fire(image_->OnMouseMove, image_, MouseShift(enter), at.x(), at.y());
      }
    }
    return QWidget::eventFilter(watched, event);
  }
  void mouseDoubleClickEvent(QMouseEvent* event) override { Press(event, image_->OnMouseDown); }
  void mouseMoveEvent(QMouseEvent* event) override {
    const QPoint at = DevicePixelOf(*this, event, Ratio(), PictureShift());
    Fire(image_->OnMouseMove, image_, MouseShift(event), at.x(), at.y());
  }

 private:
  void Press(QMouseEvent* event, const TMouseEvent& handler) {
    TMouseButton button = event->button() == Qt::RightButton    ? TMouseButton::mbRight
                          : event->button() == Qt::MiddleButton ? TMouseButton::mbMiddle
                                                                : TMouseButton::mbLeft;
    const QPoint at = DevicePixelOf(*this, event, Ratio(), PictureShift());
    Fire(handler, image_, button, MouseShift(event), at.x(), at.y());
  }

  // Not a window of the screen's depth: Qt paints it after all.
  void FallBackToQt() {
    wantsDirect_ = false;
    UpdatePaintOnScreen();
    update();
  }

  TImage* image_;
  ShownPicture shown_;
  QtPaintedPicture painted_;
  DirectPicture direct_;
  SurfacePicture surface_;
  bool wantsDirect_ = false, wantsSurface_ = false;
};

}  // namespace

TImage::TImage(TComponent* owner) : TControl(owner), picture_(std::make_unique<TPicture>()) {
  SetWidget(new ImageWidget(this));
  picture_->OnChange = [this](const TRect& changed) { PictureChanged(changed); };
}

TImage::~TImage() {
  picture_->OnChange = nullptr;
}

bool TImage::HasPicture() const {
  return picture_->Graphic() != nullptr;
}

TCanvas* TImage::Canvas() {
  if (!picture_->Bitmap()) {
    if (picture_->OtherGraphic())
      throw EInvalidOperation("Can only modify an image if it contains a bitmap");
    TBitmap bitmap;
    bitmap.SetWidth(Width());
    bitmap.SetHeight(Height());
    picture_->SetBitmap(&bitmap);
  }
  return picture_->Bitmap()->Canvas();
}

void TImage::SetStretch(bool value) {
  if (value == stretch_) return;
  stretch_ = value;
  if (auto* w = static_cast<ImageWidget*>(Widget())) w->UpdatePaintOnScreen();
  Invalidate();
}

void TImage::SetDirectDisplay(bool value) {
  if (auto* w = static_cast<ImageWidget*>(Widget())) w->SetDirect(value);
}

void TImage::PictureChanged(const TRect& changed) {
  QWidget* w = Widget();
  if (!w) return;
  w->setAttribute(Qt::WA_OpaquePaintEvent, HasPicture());
  int pw = picture_->Width(), ph = picture_->Height();
  if (changed.IsEmpty() || pw <= 0 || ph <= 0 || changed == Rect(0, 0, pw, ph)) {
    w->update();
    return;
  }
  if (!stretch_ && static_cast<ImageWidget*>(w)->PutNow(changed)) return;
  // Only what the drawing touched, rounded outwards to whole logical pixels.
  double sx, sy;
  if (stretch_) {
    sx = static_cast<double>(w->width()) / pw;
    sy = static_cast<double>(w->height()) / ph;
  } else {
    sx = sy = 1.0 / w->devicePixelRatioF();
  }
  int left = static_cast<int>(std::floor(changed.Left * sx)) - 1;
  int top = static_cast<int>(std::floor(changed.Top * sy)) - 1;
  int right = static_cast<int>(std::ceil(changed.Right * sx)) + 1;
  int bottom = static_cast<int>(std::ceil(changed.Bottom * sy)) + 1;
  w->update(QRect(QPoint(left, top), QPoint(right - 1, bottom - 1)));
}

bool TImage::SetProperty(const std::string& name, const TLayoutValue& value,
                         TLayoutReader& reader) {
  if (name == "Stretch") {
    SetStretch(reader.Boolean(value));
  } else if (name == "Center") {
    if (reader.Boolean(value)) reader.Fail("Centred pictures are not supported");
  } else if (name == "Picture.File") {
    const std::string& file = reader.String(value);
    std::string ext =
        file.substr(file.rfind('.') == std::string::npos ? file.size() : file.rfind('.'));
    if (ext != ".jpg" && ext != ".jpeg")
      reader.Fail("Unknown picture file extension (" + ext + ")");
    auto jpeg = std::make_unique<TJPEGImage>();
    jpeg->LoadFromBytes(reader.ReadFile(file));
    picture_->SetGraphic(std::move(jpeg));
  } else if (name == "OnMouseDown") {
    OnMouseDown = reader.Handler<TMouseEvent>(value);
  } else if (name == "OnMouseUp") {
    OnMouseUp = reader.Handler<TMouseEvent>(value);
  } else if (name == "OnMouseMove") {
    OnMouseMove = reader.Handler<TMouseMoveEvent>(value);
  } else {
    return TControl::SetProperty(name, value, reader);
  }
  return true;
}

// ---- TTimer ----

TTimer::TTimer(TComponent* owner) : TComponent(owner), timer_(new QTimer()) {
  QObject::connect(timer_, &QTimer::timeout, timer_, [this] {
    if (!detail::ShowInProgress()) return Fire(OnTimer, this);
    if (held_) return;
    held_ = true;
    QPointer<QTimer> alive(timer_);
    detail::DeferUntilShown([this, alive] {
      if (!alive) return;
      held_ = false;
      if (enabled_) Fire(OnTimer, this);
    });
  });
  Update();
}

TTimer::~TTimer() {
  delete timer_;
}

void TTimer::SetEnabled(bool value) {
  if (value == enabled_) return;
  enabled_ = value;
  Update();
}

void TTimer::SetInterval(int value) {
  if (value == interval_) return;
  interval_ = value;
  Update();
}

void TTimer::Update() {
  timer_->stop();
  if (!enabled_ || interval_ <= 0) return;
  timer_->start(interval_);
  if (timer_->timerId() == -1) throw EOutOfResources(SNoTimers);
}

bool TTimer::SetProperty(const std::string& name, const TLayoutValue& value,
                         TLayoutReader& reader) {
  if (name == "Enabled")
    SetEnabled(reader.Boolean(value));
  else if (name == "Interval")
    SetInterval(static_cast<int>(reader.Integer(value)));
  else if (name == "OnTimer")
    OnTimer = reader.Handler<TNotifyEvent>(value);
  else
    return TComponent::SetProperty(name, value, reader);
  return true;
}

}  // namespace vcl

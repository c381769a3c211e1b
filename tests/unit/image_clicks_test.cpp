// Where a click on an unscaled picture lands: the picture's device pixel under the pointer, at
// device pixel ratios 1 and 2, and the last pixel for a position on the far edge (which a
// fractional scale, or a pointer held past the edge of a full-screen window, gives), never one
// past it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QWidget>
#include <cstdlib>

#include "tests/support/Process.h"
#include "vcl/widgets/ExtCtrls.h"
#include "vcl/widgets/Forms.h"

using namespace vcl;

namespace {

class TClickForm : public TForm {
 public:
  explicit TClickForm(TComponent* owner) : TForm(owner) {}
  std::string ClassName() const override { return "TClickForm"; }
};

// Presses at `local` (logical coordinates of the image control) and returns where the
// control's OnMouseDown says it was.
TPoint PressAt(TImage& image, QPointF local) {
  TPoint at{-1, -1};
  image.OnMouseDown = [&](TObject*, TMouseButton, TShiftState, int X, int Y) { at = {X, Y}; };
  QWidget* w = image.Widget();
  const QPointF scene = QPointF(w->mapTo(w->window(), QPoint(0, 0))) + local;
  QMouseEvent press(QEvent::MouseButtonPress, local, scene, w->mapToGlobal(local), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(w, &press);
  return at;
}

// In a child process: Qt's scale is fixed when its application starts. The presses' results,
// "X,Y" each.
std::string ClicksAtScale(const char* scale) {
  return quorvane::test::ReportFromChild([scale] {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("QT_SCALE_FACTOR", scale, 1);
    Application->Initialize();
    TClickForm form(nullptr);
    auto* image = new TImage(&form);
    image->SetParent(&form);
    image->SetBounds(0, 0, 40, 30);
    TBitmap picture;
    picture.SetWidth(200);
    picture.SetHeight(200);
    image->Picture()->SetBitmap(&picture);
    form.Show();
    std::string report = "ratio " + std::to_string(image->Widget()->devicePixelRatioF()) + ":";
    // Inside; the origin; on the far edge; past it; before the origin.
    for (QPointF p : {QPointF(10.5, 3.5), QPointF(0, 0), QPointF(40, 30), QPointF(41.5, 35),
                      QPointF(-1, -0.5)}) {
      const TPoint at = PressAt(*image, p);
      report += ' ';  // not " " + the number: GCC 12 sees a false overlap there (-Wrestrict)
      report += std::to_string(at.X) + "," + std::to_string(at.Y);
    }
    return report;
  });
}

TEST(ImageClicks, DevicePixelsClampedToTheControlAtScaleOne) {
  EXPECT_EQ(ClicksAtScale("1"), "ratio 1.000000: 10,3 0,0 39,29 39,29 0,0");
}

TEST(ImageClicks, DevicePixelsClampedToTheControlAtScaleTwo) {
  EXPECT_EQ(ClicksAtScale("2"), "ratio 2.000000: 21,7 0,0 79,59 79,59 0,0");
}

}  // namespace

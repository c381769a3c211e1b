/*
 * Runs the main window, whose Image1 holds the current grab. A full grab takes two steps: a button
 * handler hides the window and starts Timer1, whose handler takes the picture and shows the window
 * again. For a region, control passes to Form2, which fills Image1 and shows this window through
 * the global Form1. Saving and copying read whatever picture Image1 then holds.
 */
#include "src/Unit1.h"

#include "src/Unit2.h"
#include "src/capture/ScreenGrab.h"
#include "vcl/widgets/ActnList.h"
#include "vcl/widgets/Clipbrd.h"
#include "vcl/platform/Gui.h"
#include "vcl/platform/Windows.h"

using namespace vcl;

TForm1* Form1 = nullptr;

const TClassInfo& TForm1::Published() {
  static const auto info = TPublished<TForm1>("TForm1")
                               .Field("SaveDialog1", &TForm1::SaveDialog1)
                               .Field("Timer1", &TForm1::Timer1)
                               .Field("Panel1", &TForm1::Panel1)
                               .Field("Image1", &TForm1::Image1)
                               .Field("Button1", &TForm1::Button1)
                               .Field("Button2", &TForm1::Button2)
                               .Field("Button3", &TForm1::Button3)
                               .Field("Button4", &TForm1::Button4)
                               .Field("Timer2", &TForm1::Timer2)
                               .Field("Image2", &TForm1::Image2)
                               .Field("Label1", &TForm1::Label1)
                               .Field("Label2", &TForm1::Label2)
                               .Field("Label3", &TForm1::Label3)
                               .Field("Label4", &TForm1::Label4)
                               .Field("Label5", &TForm1::Label5)
                               .Method("Button4Click", &TForm1::Button4Click)
                               .Method("Timer1Timer", &TForm1::Timer1Timer)
                               .Method("Button1Click", &TForm1::Button1Click)
                               .Method("Button3Click", &TForm1::Button3Click)
                               .Method("Button2Click", &TForm1::Button2Click)
                               .Method("Timer2Timer", &TForm1::Timer2Timer);
  return info;
}

TForm1::TForm1(TComponent* Owner) : TForm(Owner) {
  LoadLayout(Published(), ":/Unit1.dfm");
  auto* copy = new TAction(this);
  copy->SetShortCut("Ctrl+C");
  copy->OnExecute = [this](TObject* Sender) { CopyGrabExecute(Sender); };
}

void TForm1::Button4Click(TObject*) {
  Close();
}

void TForm1::Button1Click(TObject*) {
  // A timer that cannot start must not leave the window minimized and hidden.
  TFailureGuard comeBack([this] {
    // Must run on failure only: after a normal start the window has to stay hidden until the grab.
    SetWindowState(wsNormal);
    Show();
  });
  SetWindowState(wsMinimized);
  Hide();
  Timer1->SetEnabled(true);
}

void TForm1::Timer1Timer(TObject*) {
  // Nor must a grab that fails.
  TFailureGuard comeBack([this] {
    SetWindowState(wsNormal);
    Show();
  });
  // Stopped before the grab, so that a grab that throws does not leave the timer firing again.
  Timer1->SetEnabled(false);
  // Taken while the window is still hidden; shown first, it would be in its own picture.
  GrabScreen(*Image1);
  SetWindowState(wsNormal);
  Show();
  MessageBeep(1);
}

void TForm1::Button2Click(TObject*) {
  TFailureGuard comeBack([this] { Show(); });
  Hide();
  // TForm2::Timer1Timer takes over from here; this window returns through TakeRegion,
  // CancelSelection or that handler's own failure guard.
  Form2->Timer1->SetEnabled(true);
}

void TForm1::Button3Click(TObject*) {
  if (!SaveDialog1->Execute()) return;
  Image1->Picture()->SaveToFile(SaveDialog1->FileName());
}

void TForm1::CopyGrabExecute(TObject*) {
  // No grab, or an empty region: nothing to copy, as the bell says.
  const TBitmap* grab = Image1->Picture()->Bitmap();
  // Corners at (10, 20) and (50, 20) give a 40 × 0 region, which ends here.
  if (!grab || grab->Empty()) {
    MessageBeep(0);
    return;
  }
  Clipboard()->Assign(*Image1->Picture());
}

// GrabScreen and TakeRegion size Image1 to their picture, so a 1920 × 1080 grab enlarges it until
// this tick. Only the control's size is reset.
void TForm1::Timer2Timer(TObject*) {
  Image1->SetWidth(480);
  Image1->SetHeight(360);
}

#include "src/Unit2.h"

#include <algorithm>
#include <cstdlib>

#include "src/Unit1.h"
#include "src/capture/ScreenGrab.h"
#include "vcl/platform/Gui.h"
#include "vcl/platform/Windows.h"

using namespace vcl;

TForm2* Form2 = nullptr;

std::int32_t CrossX = 0, CrossY = 0;
bool CrossActive = false;
bool Selecting = false;
std::int32_t StartX = 0, StartY = 0;
std::int32_t BandX = 0, BandY = 0;
std::int32_t EndX = 0, EndY = 0;

namespace {

// Both lines run the length of the screen, not of the picture: the canvas clips them. Drawn a
// second time with the inverting pen, a crosshair is gone.
void DrawCrosshair(TCanvas* canvas, int x, int y, int screenWidth, int screenHeight) {
  canvas->MoveTo(x, 0);
  canvas->LineTo(x, screenHeight);
  canvas->MoveTo(0, y);
  canvas->LineTo(screenWidth, y);
}

// The screen's size is read once per event: it cannot change within one, and a reading after a
// change of the screen asks the X server.
void DrawCrosshair(TCanvas* canvas, int x, int y) {
  DrawCrosshair(canvas, x, y, Screen->Width(), Screen->Height());
}

}  // namespace

const TClassInfo& TForm2::Published() {
  static const auto info = TPublished<TForm2>("TForm2")
                               .Field("Image1", &TForm2::Image1)
                               .Field("Timer1", &TForm2::Timer1)
                               .Method("Timer1Timer", &TForm2::Timer1Timer)
                               .Method("Image1MouseMove", &TForm2::Image1MouseMove)
                               .Method("Image1MouseDown", &TForm2::Image1MouseDown)
                               .Method("FormClose", &TForm2::FormClose)
                               .Method("FormKeyDown", &TForm2::FormKeyDown);
  return info;
}

TForm2::TForm2(TComponent* Owner) : TForm(Owner) {
  LoadLayout(Published(), ":/Unit2.dfm");
  // The frozen screen is drawn on at every mouse move: each line appears as it is drawn.
  Image1->SetDirectDisplay(true);
}

void TForm2::Timer1Timer(TObject*) {
  // A grab that fails must not leave the program with no window on screen.
  TFailureGuard comeBack([this] {
    Hide();
    Form1->Show();
  });
  Timer1->SetEnabled(false);
  GrabScreen(*Image1);
  SetWindowState(wsMaximized);
  Show();
  MessageBeep(1);
  ArmTracker();
}

void TForm2::ArmTracker() {
  CrossX = -1;
  CrossY = -1;
  TCanvas* canvas = Image1->Canvas();
  canvas->Pen()->SetMode(TPenMode::pmNot);
  canvas->Pen()->SetColor(clBlack);
  canvas->Brush()->SetStyle(TBrushStyle::bsClear);
  CrossActive = true;
}

void TForm2::Image1MouseMove(TObject*, TShiftState, int X, int Y) {
  if (Selecting) {
    TCanvas* canvas = Image1->Canvas();
    canvas->Rectangle(StartX, StartY, BandX, BandY);
    canvas->Rectangle(StartX, StartY, X, Y);
    BandX = X;
    BandY = Y;
  } else if (CrossActive) {
    TCanvas* canvas = Image1->Canvas();
    const int screenWidth = Screen->Width(), screenHeight = Screen->Height();
    DrawCrosshair(canvas, CrossX, CrossY, screenWidth, screenHeight);
    DrawCrosshair(canvas, X, Y, screenWidth, screenHeight);
    CrossX = X;
    CrossY = Y;
  }
}

// Any button fixes a corner; a double-click's second press counts as a press.
void TForm2::Image1MouseDown(TObject*, TMouseButton, TShiftState, int X, int Y) {
  if (!Selecting) {
    CrossActive = false;
    DrawCrosshair(Image1->Canvas(), CrossX, CrossY);
    StartX = X;
    StartY = Y;
    BandX = X;
    BandY = Y;
    Selecting = true;
  } else {
    EndX = X;
    EndY = Y;
    Selecting = false;
    Image1->Canvas()->Rectangle(StartX, StartY, BandX, BandY);
    TakeRegion();
  }
}

void TForm2::TakeRegion() {
  int W = std::abs(EndX - StartX);
  int H = std::abs(EndY - StartY);
  if (!OnRegion) {
    Form1->Image1->SetWidth(W);
    Form1->Image1->SetHeight(H);
  }
  TBitmap B;
  B.SetWidth(W);
  B.SetHeight(H);
  TRect source = Rect(std::min(StartX, EndX), std::min(StartY, EndY), std::max(StartX, EndX),
                      std::max(StartY, EndY));
  TRect destination = Rect(0, 0, W, H);
  B.Canvas()->CopyRect(destination, Image1->Canvas(), source);
  if (OnRegion) {
    Hide();
    OnRegion(B);
    return;
  }
  Form1->Image1->Picture()->SetBitmap(&B);
  Hide();
  Form1->Show();
}

void TForm2::FormClose(TObject*, TCloseAction&) {
  CancelSelection();
}

void TForm2::FormKeyDown(TObject*, std::uint16_t& Key, TShiftState) {
  if (Key == VK_ESCAPE) Close();
}

void TForm2::CancelSelection() {
  // The frozen picture stays without marks, as after a completed selection.
  if (Selecting)
    Image1->Canvas()->Rectangle(StartX, StartY, BandX, BandY);
  else if (CrossActive)
    DrawCrosshair(Image1->Canvas(), CrossX, CrossY);
  CrossActive = false;
  Selecting = false;
  Hide();
  if (OnCancel) {
    OnCancel();
    return;
  }
  Form1->Show();
}

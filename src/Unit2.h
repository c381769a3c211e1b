#pragma once
// The selection window: a frozen picture of the whole screen on which a region is marked, and the
// tracker that marks it (a crosshair until the first press, then a rubber band until the second).
#include <cstdint>
#include <functional>

#include "vcl/widgets/Classes.h"
#include "vcl/widgets/ExtCtrls.h"
#include "vcl/widgets/Forms.h"

class TForm2 : public vcl::TForm {
 public:  // published
  vcl::TImage* Image1 = nullptr;
  vcl::TTimer* Timer1 = nullptr;
  void Timer1Timer(vcl::TObject* Sender);
  void Image1MouseMove(vcl::TObject* Sender, vcl::TShiftState Shift, int X, int Y);
  void Image1MouseDown(vcl::TObject* Sender, vcl::TMouseButton Button, vcl::TShiftState Shift,
                       int X, int Y);
  // Esc and every way of closing the window give the selection up.
  void FormClose(vcl::TObject* Sender, vcl::TCloseAction& Action);
  void FormKeyDown(vcl::TObject* Sender, std::uint16_t& Key, vcl::TShiftState Shift);

 public:
  explicit TForm2(vcl::TComponent* Owner);
  std::string ClassName() const override { return "TForm2"; }
  static const vcl::TClassInfo& Published();

  // Starts the tracker on the frozen picture; the window runs it right after showing the picture.
  void ArmTracker();
  // Cuts the marked region out of the frozen picture into the main window's preview and hands
  // control back to the main window.
  void TakeRegion();
  // Removes whatever mark is drawn, stops the tracker, and hands control back to the main window
  // with its grab untouched.
  void CancelSelection();

  // The command line's --select runs this window without the main window: these then take the
  // region, or the cancel, instead of handing them to the main window. Unset in the window program.
  std::function<void(vcl::TBitmap& region)> OnRegion;
  std::function<void()> OnCancel;
};

extern TForm2* Form2;

// The tracker's state: one set for the whole program, touched only by the handlers above.
extern std::int32_t CrossX, CrossY;  // the crosshair last drawn; -1 when none since arming
extern bool CrossActive;             // the crosshair follows the mouse
extern bool Selecting;               // the first corner is fixed and the band follows the mouse
extern std::int32_t StartX, StartY;  // the first corner
extern std::int32_t BandX, BandY;    // the free corner of the band last drawn
extern std::int32_t EndX, EndY;      // the second corner

// --select: the selection window of the region command, on its own. It needs the window parts,
// so it runs in the window program (the `quorvane` command becomes it for this).
#include <thread>

#include "src/CommandLine.h"
#include "src/Unit2.h"
#include "src/capture/ScreenGrab.h"

using namespace vcl;

namespace quorvane {

int SelectRegion(char**, const TSelectRequest& request) {
  // Before Qt connects, which would end the process with a message of its own.
  OpenDisplay();
  if (request.Delay.count() > 0) std::this_thread::sleep_for(request.Delay);
  Application->Initialize();
  Application->CreateForm(Form2);
  if (Application->StartupFailed()) return kExitFailure;

  int status = kExitCancelled;
  Form2->OnRegion = [&](TBitmap& region) {
    // Inside an event handler: an error here is reported as the command line reports it, not in
    // an error box.
    try {
      WriteGrab(region, request.File, request.Format);
      status = kExitOk;
    } catch (const std::exception& e) {
      Report(e.what());
      status = kExitFailure;
    }
    Application->Terminate();
  };
  Form2->OnCancel = [] { Application->Terminate(); };
  // The region command's steps, without its delay timer and its beep.
  GrabScreen(*Form2->Image1);
  Form2->SetWindowState(wsMaximized);
  Form2->ArmTracker();
  Application->Run();  // shows the selection window, the program's only form here
  return status;
}

}  // namespace quorvane

// --select: the selection window of the region command, on its own. It needs the window parts,
// so it runs in the window program (the `quorvane` command becomes it for this).
#include <cstdio>
#include <string>
#include <thread>

#include "src/Unit2.h"
#include "src/capture/ScreenGrab.h"
#include "src/cli/CommandLine.h"

using namespace vcl;

namespace quorvane {
namespace {

std::string EmptyRegionText(const TBitmap& region) {
  char text[128];
  std::snprintf(text, sizeof text, "The marked region is empty (%d × %d pixels): no file written",
                region.Width(), region.Height());
  return text;
}

}  // namespace

int SelectRegion(char**, const TSelectRequest& request) {
  // Before Qt connects, which would end the process with a message of its own.
  OpenDisplay();
  if (request.Delay.count() > 0) std::this_thread::sleep_for(request.Delay);
  Application->Initialize();
  Application->CreateForm(Form2);
  if (Application->StartupFailed()) return kExitFailure;

  int status = kExitCancelled;
  bool readerGone = false;
  Form2->OnRegion = [&](TBitmap& region) {
    Application->Terminate();
    // Two clicks on one row or column: there is nothing to write, which is a cancel, not an error.
    if (region.Empty()) {
      Report(EmptyRegionText(region));
      return;
    }
    // Inside an event handler: an error here is reported as the command line reports it, not in
    // an error box.
    try {
      Deliver(region, request);
      status = kExitOk;
    } catch (const EReaderGone&) {
      readerGone = true;
    } catch (const std::exception& e) {
      Report(e.what());
      status = kExitFailure;
    }
  };
  Form2->OnCancel = [] { Application->Terminate(); };
  // The region command's steps, without its delay timer and its beep.
  GrabScreen(*Form2->Image1);
  Form2->SetWindowState(wsMaximized);
  Form2->ArmTracker();
  Application->Run();  // shows the selection window, the program's only form here
  if (readerGone) EndAsTheClosedPipeDoes();  // once the window is gone
  return status;
}

}  // namespace quorvane

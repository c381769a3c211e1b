/*
 * Runs as the clipboard's background server, as a one-shot command, or, without arguments, as the
 * two-form window program, checked in that order.
 */
#include "src/Unit1.h"
#include "src/Unit2.h"
#include "src/cli/CommandLine.h"
#include "vcl/core/SysUtils.h"
#include "vcl/platform/Gui.h"
#include "vcl/platform/support/BackgroundServer.h"

using namespace vcl;

int main(int argc, char** argv) {
  OpenClosedStandardStreams();
  // Checked before the window services are installed: the server never returns, so it runs without
  // them.
  if (platform::support::IsClipboardServer(argc, argv)) quorvane::RunClipboardServer(argc, argv);
  platform::InstallWindowServices();
  // Any argument asks for the command line, which makes none of the windows.
  if (argc > 1) {
    // The hand-over argument stays null, since this process already is the window program.
    const int status = quorvane::RunCommandLine(argc, argv, quorvane::SelectRegion);
    platform::EndQuietly();
    return status;
  }
  Application->Initialize();
  Application->CreateForm(Form1);
  Application->CreateForm(Form2);
  Application->Run();
  return Application->ExitCode();
}

#include "src/Unit1.h"
#include "src/Unit2.h"
#include "src/cli/CommandLine.h"
#include "vcl/core/BackgroundServer.h"
#include "vcl/core/SysUtils.h"
#include "vcl/platform/Backend.h"
#include "vcl/platform/wayland/PortalScreen.h"

using namespace vcl;

int main(int argc, char** argv) {
  OpenClosedStandardStreams();
  if (IsClipboardServer(argc, argv)) quorvane::RunClipboardServer(argc, argv);
  // Desktops without screencopy (GNOME, KDE) are read through the portal, here in the window
  // program; the command line hands such grabs over to it.
  platform::SetPortalMaker(&MakePortalScreenDevice);
  // Any argument asks for the command line, which makes none of the windows.
  if (argc > 1) return quorvane::RunCommandLine(argc, argv, quorvane::SelectRegion);
  Application->Initialize();
  Application->CreateForm(Form1);
  Application->CreateForm(Form2);
  Application->Run();
  return Application->ExitCode();
}

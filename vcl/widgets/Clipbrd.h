#pragma once
// The system clipboard, as the window program uses it: a picture put there for other programs.
#include "vcl/core/Graphics.h"

namespace vcl {

class TClipboard {
 public:
  // Puts the picture's bitmap on the clipboard as image/png, image/bmp (the save command's file)
  // and as an image, from which Qt offers the platform's other image types. Raises
  // EInvalidOperation when the picture holds no bitmap or an empty one.
  //
  // The program owns the clipboard until another takes it. On X11, at exit, Qt hands every
  // format to a clipboard manager, where one runs (the CLIPBOARD_MANAGER selection's SAVE_TARGETS
  // request), so that the picture outlives the program.
  void Assign(const TPicture& picture);
};

// The one clipboard of the application.
TClipboard* Clipboard();

}  // namespace vcl

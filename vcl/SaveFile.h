#pragma once
// The one way the component layer puts a file on disk: beside the target, synced, and renamed
// over it only when every byte is there, so that a failure leaves the folder as it was.
#include <functional>
#include <string>

class QIODevice;

namespace vcl {

// Opens a new file beside `path` (its absolute form), lets `write` fill it, and renames it over
// the target. A symbolic link is followed to its target; an existing file keeps its permission
// bits; a read-only file, a folder or a device is never replaced.
// Throws EFCreateError ("Cannot create file <absolute path>") when the file cannot be made, and
// EWriteError when `write` returns false or the data cannot be synced and renamed.
void SaveFileAtomically(const std::string& path, const std::function<bool(QIODevice&)>& write);

}  // namespace vcl

#include "vcl/SaveFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QString>

#include "vcl/SysUtils.h"

namespace vcl {

void SaveFileAtomically(const std::string& path, const std::function<bool(QIODevice&)>& write) {
  const QString target = QFileInfo(QString::fromStdString(path)).absoluteFilePath();
  const auto cannotCreate = [&] {
    std::string message = SFCreateError;
    message.replace(message.find("%s"), 2, target.toStdString());
    return EFCreateError(message);
  };

  // QSaveFile replaces a file by renaming a new one over it, which the folder's rights allow even
  // when the file itself is read-only: such a file must stay as it is. (Qt 6.4 refuses it too, but
  // does not promise to.) Nor is a folder or a device replaced by a regular file.
  const QFileInfo existing(target);  // follows a symbolic link, as QSaveFile does
  if (existing.exists()) {
    const QByteArray native = QFile::encodeName(target);
    if (!existing.isFile() || ::faccessat(AT_FDCWD, native.constData(), W_OK, AT_EACCESS) != 0)
      throw cannotCreate();
  }

  QSaveFile file(target);
  // Writing in place would leave a half-written file behind on failure.
  file.setDirectWriteFallback(false);
  // Unbuffered: each part a writer hands over reaches the file as one write(2).
  if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) throw cannotCreate();

  // On a failure the QSaveFile's destructor removes the new file: the target stays as it was.
  if (!write(file)) {
    file.cancelWriting();
    throw EWriteError(SWriteError);
  }
  // commit() syncs the data to disk, then renames it over the target.
  if (!file.commit()) throw EWriteError(SWriteError);
}

}  // namespace vcl

#include "vcl/widgets/Clipbrd.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include "vcl/widgets/ImageView.h"
#include "vcl/widgets/QtBridge.h"
#include "vcl/core/ClipboardData.h"
#include "vcl/core/SysUtils.h"

namespace vcl {

void TClipboard::Assign(const TPicture& picture) {
  const TBitmap* bitmap = picture.Bitmap();
  const PixelBuffer* pixels = bitmap ? bitmap->Pixels() : nullptr;
  if (!pixels) throw EInvalidOperation("There is no picture to copy");
  auto data = std::make_unique<QMimeData>();
  for (const TClipboardFormat& format : ClipboardFormatsFor(*pixels))
    data->setData(ToQString(format.MimeType),
                  QByteArray(reinterpret_cast<const char*>(format.Bytes.Data()),
                             static_cast<qsizetype>(format.Bytes.Size())));
  // A copy: the clipboard outlives the bitmap's pixels, which the next grab replaces. Qt renders
  // its other image types from it only when a program asks for one.
  data->setImageData(WrapForDisplay(*pixels).copy());
  QGuiApplication::clipboard()->setMimeData(data.release(), QClipboard::Clipboard);
}

TClipboard* Clipboard() {
  static TClipboard clipboard;
  return &clipboard;
}

}  // namespace vcl

// Placeholder until the BMP writer lands.
#include "vcl/Bmp.h"

#include "vcl/SysUtils.h"

namespace vcl {
std::shared_ptr<TDib> MakeDib(const PixelBuffer&) { throw EOutOfResources(SOutOfResources); }
void SaveBmpFile(const std::string&, const TDib&) { throw EWriteError(SWriteError); }
}  // namespace vcl

#pragma once
// The device-independent form of a bitmap and the BMP file written from it.
//
// File layout (uncompressed BI_RGB, little-endian): the 14-byte file header, the 40-byte
// information header, 4 bytes per colour-table entry (only at 8 bits per pixel or fewer), then
// the rows bottom-up, each padded with zero bytes to a multiple of 4 bytes. Every size below is
// derived from the one row length of BmpLayout::For.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vcl/core/Graphics.h"
#include "vcl/core/SaveFile.h"

namespace vcl {

inline constexpr std::uint32_t kBmpFileHeaderSize = 14;  // BITMAPFILEHEADER
inline constexpr std::uint32_t kBmpInfoHeaderSize = 40;  // BITMAPINFOHEADER
inline constexpr std::uint32_t kBmpColorEntrySize = 4;   // RGBQUAD: blue, green, red, 0

// Messages of a save refused before anything touches the disk.
inline constexpr const char* SNoGrabToSave = "There is no grab to save yet";
inline constexpr const char* SEmptyGrab = "The grab is empty (%d × %d pixels): nothing to save";

struct BmpLayout {
  std::uint64_t RowStride = 0;    // R = ((W × D + 31) / 32) × 4
  std::uint64_t ImageSize = 0;    // S = R × H
  std::uint32_t ColorCount = 0;   // N = 2^D at 8 bits or fewer, else 0
  std::uint64_t PixelOffset = 0;  // 14 + 40 + 4 × N
  std::uint64_t FileSize = 0;     // PixelOffset + S

  static BmpLayout For(int width, int height, int bitCount);
  // The sizes fit the header fields (32 bits), so the file can be written at all.
  bool Representable() const { return FileSize <= UINT32_MAX; }
};

// Converts pixels at their own depth into the device-independent form (bottom-up rows, BMP row
// length, B-G-R(-0), 5-5-5 at 16 bits, indexes with a colour table at 8 bits or fewer). Every
// fill byte, and the fourth byte of each 32-bit pixel, is 0.
// Throws EOutOfResources when memory cannot be had (or the file could not describe the image).
std::shared_ptr<TDib> MakeDib(const PixelBuffer& pixels);

// As MakeDib, for pixels that nobody else holds and that are needed no more (a one-shot grab that
// is written once). When their rows have the file's row length already, as the X server's images
// mostly do, each row is converted where it lies while the rows are turned bottom-up, and the DIB
// keeps the buffer: no second frame-sized buffer, and every page read and written once.
// Otherwise, or while `pixels` is shared, as MakeDib.
std::shared_ptr<TDib> MakeDibInPlace(std::shared_ptr<PixelBuffer> pixels);

// Writes `dib` as a BMP file at `path` (its bytes, as the file system takes them), atomically:
// an existing file is replaced only when every byte has been written, and on any failure the
// folder is left as it was. A symbolic link is followed to its target; an existing file keeps its
// permission bits. See SaveFileAtomically.
// Throws EFCreateError ("Cannot create file <absolute path>"), before anything is written, or
// EWriteError.
void SaveBmpFile(const std::string& path, const TDib& dib);

// The same bytes as SaveBmpFile writes, in memory (for a clipboard). Throws EOutOfResources.
std::vector<std::uint8_t> BmpFileBytes(const TDib& dib);
// The same bytes without a copy of the pixels: what comes before the pixel array (the headers
// and the colour table), then the pixel array itself, the first PixelBytes bytes of dib.Bits.
struct TBmpFileParts {
  std::vector<std::uint8_t> Head;
  std::uint64_t PixelBytes = 0;
};
TBmpFileParts BmpFileParts(const TDib& dib);

// A bitmap written once and needed no more (the command line's grab), as a BMP file. Its pixels
// become the file's where they lie (MakeDibInPlace), so the bitmap is left empty; the conversion
// is done here, before anything touches the disk, so that a failure leaves nothing there.
class TBmpImage {
 public:
  // Throws EOutOfResources.
  explicit TBmpImage(TBitmap& bitmap);
  // As SaveBmpFile.
  void SaveToFile(const std::string& path) const;
  // To a file descriptor that is open for writing already (standard output), unbuffered, each
  // part as one write; the descriptor stays open. Throws EWriteError.
  void WriteTo(int fd) const;
  // The file's parts, one block each, as SaveFileAtomically hands `write` out; false as soon as
  // one is not written.
  bool Write(const TBlockWriter& write) const;

 private:
  std::shared_ptr<const TDib> dib_;
};

}  // namespace vcl

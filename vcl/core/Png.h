#pragma once
// PNG files of a grab's pixels.
//
// What the file holds:
//   true colour of more than 256 colours (15, 16, 24, 30 or 32 bits per pixel)  8-bit RGB (colour
//       type 2). Each channel gives its top 8 bits; a narrower one (5 or 6 bits) is widened by
//       repeating its bits, so that full stays full and its top 5 bits are the BMP file's 5-5-5
//       value.
//   true colour of 256 colours or fewer (flat colour, a gradient wallpaper, most text)  those
//       colours as PLTE, sorted, and the indexes at the fewest bits that hold them: 1, 2, 4 or 8
//       (colour type 3). The same pixels at a third of the bytes or less.
//   palette (1, 4 or 8 bits per pixel)  the indexes at their own bit depth (colour type 3) and
//       the colour map as PLTE, 2^bits entries (missing ones black; 1 bit: black and white, as
//       the BMP's colour table has them).
//
// Filters: a true-colour band is left unfiltered where a sample of it says so (text, icons in few
// colours), else each row takes Sub or Up, whichever gives the smaller sum of absolute
// differences; indexes are unfiltered, but for a row that repeats the one above (Up), and a band
// of indexes of fewer than 8 bits takes Paeth where a sample says so (a checkerboard). Png.cpp
// says what that was measured against.
//
// Speed: the colours are counted, and the rows converted, filtered and deflated, in bands of about
// 512 KiB, shared out to one thread per processor, with at least two bands to a thread; each
// band is made to end on a byte boundary without ending the stream, so that the bands join into
// one zlib stream (their Adler-32 sums combined), each band one IDAT chunk. A band of true colour
// is deflated by libdeflate at level 4 (a fifth of libpng's processor time, within a few per cent
// of its size), at level 6 when it is unfiltered text, which costs no more, and when it is
// photographic and filtered, which brings a photo within a tenth of the optimisers' size for less
// processor time than libpng's; indexes, and rows of one colour each, by zlib at its best level,
// which makes a gradient down the screen 8 % smaller and a checkerboard or a dither a third.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vcl/core/Graphics.h"

namespace vcl {

// The filter of each true-colour row. Adaptive: chosen for each row (see Png.cpp).
enum class PngFilter { None, Sub, Up, Average, Paeth, Adaptive };

struct PngOptions {
  int Level = 4;                           // libdeflate's compression level, 1 (fastest) to 12
  PngFilter Filter = PngFilter::Adaptive;  // of true-colour rows; indexes have their own rule
  int Threads = 0;                         // bands compressed at once; 0: one per processor,
                                           // at least two bands each
  bool FewColoursAsPalette = true;         // true colour of 256 colours or fewer as indexes
  int UnfilteredLevel = 6;  // libdeflate's level for true-colour bands the adaptive choice leaves
                            // unfiltered (see Png.cpp); they compress faster
  int PhotoLevel = 6;       // libdeflate's level for true-colour bands that the adaptive choice
                            // finds photographic (see Png.cpp)
  // Where the rows of a picture still being filled say how far it is: each band is encoded as
  // soon as its rows are there. EncodePng throws EInvalidOperation when the fill fails.
  const TArrivingRows* Arriving = nullptr;
};

// The whole PNG file of `pixels`. Throws EInvalidOperation for an empty picture (PNG has no
// form for it) and EOutOfResources when memory runs out.
std::vector<std::uint8_t> EncodePng(const PixelBuffer& pixels, const PngOptions& options = {});

// Whether `fileName` ends in ".png", in any case: such a name is written as PNG, every other one as
// BMP.
bool HasPngSuffix(std::string_view fileName);

// Writes the PNG file of `pixels` at `path` with the BMP's atomic, durable save (SaveFile.h):
// the same exceptions, and on any failure the folder as it was.
void SavePngFile(const std::string& path, const PixelBuffer& pixels);

// The same bytes to a file descriptor that is open for writing already (standard output), in
// one write; it stays open. Throws EWriteError.
void WritePng(int fd, const PixelBuffer& pixels);

}  // namespace vcl

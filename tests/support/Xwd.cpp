/*
 * Decodes an XWD dump into an XwdImage and compares grabbed pixel buffers and their formats with
 * it. ReadXwd loads the file's bytes and ParseXwd checks the header, takes the colour map and
 * copies the rows undecoded; XwdImage::Pixel decodes a value only when asked. StoredPixel does the
 * same for the grab from its own fixed layout, so SamePixels compares plain numbers even where the
 * two sides differ in byte order. Bad files and unsupported pixel sizes throw, while mismatches
 * come back as assertion failures with details.
 */
#include "tests/support/Xwd.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace quorvane::test {
namespace {

// Header and colour entries are big-endian, whatever the writer's host.
std::uint32_t Be32(const std::uint8_t* p) {
  // Each byte is widened to unsigned before the shift: as a plain int, a first byte of 0x80 or
  // more would be shifted into the sign bit.
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
std::uint16_t Be16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

// Counts 32-bit words, so the fixed part of the header takes 100 bytes.
constexpr std::size_t kHeaderFields = 25;
constexpr std::size_t kColorSize = 12;  // pixel (4), red, green, blue (2 each), flags, pad

// The enumerators are word positions in the header, so their order matters: inserting or dropping
// one shifts all that follow.
enum Field {
  kHeaderSize,
  kFileVersion,
  kPixmapFormat,
  kPixmapDepth,
  kPixmapWidth,
  kPixmapHeight,
  kXOffset,
  kByteOrder,
  kBitmapUnit,
  kBitmapBitOrder,
  kBitmapPad,
  kBitsPerPixel,
  kBytesPerLine,
  kVisualClass,
  kRedMask,
  kGreenMask,
  kBlueMask,
  kBitsPerRgb,
  kColormapEntries,
  kNColors,
};

}  // namespace

// No bounds check: x and y must lie inside the image, which SamePixels makes sure of before it
// calls this.
std::uint32_t XwdImage::Pixel(int x, int y) const {
  const std::uint8_t* row =
      Data.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(BytesPerLine);
  switch (BitsPerPixel) {
    case 1:
      // The shift binds before the mask. With the most significant bit first, x = 10 reads byte 1
      // shifted right by 5; otherwise it is shifted by 2.
      return row[x / 8] >> (MsbFirstBits ? 7 - x % 8 : x % 8) & 1;
    case 4:
      // Two pixels share a byte, and the high half is taken when an even x meets MsbFirst or an
      // odd x meets its opposite. For x = 3 with MsbFirst that means the low half of byte 1.
      return row[x / 2] >> ((x % 2 == 0) == MsbFirst ? 4 : 0) & 0xF;
    case 8:
      return row[x];
    case 16: {
      const std::uint8_t* p = row + 2 * x;
      return MsbFirst ? std::uint32_t{p[0]} << 8 | p[1] : std::uint32_t{p[1]} << 8 | p[0];
    }
    case 24: {
      const std::uint8_t* p = row + 3 * x;
      return MsbFirst ? std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2]
                      : std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
    }
    case 32: {
      const std::uint8_t* p = row + 4 * x;
      return MsbFirst ? Be32(p)
                      : std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 |
                            std::uint32_t{p[1]} << 8 | p[0];
    }
  }
  throw std::runtime_error("unsupported bits per pixel " + std::to_string(BitsPerPixel));
}

XwdImage ParseXwd(const std::vector<std::uint8_t>& bytes) {
  // Must come before the loop below, which reads all 25 words without further checks.
  if (bytes.size() < kHeaderFields * 4) throw std::runtime_error("XWD file too short");
  std::uint32_t h[kHeaderFields];
  for (std::size_t i = 0; i < kHeaderFields; ++i) h[i] = Be32(bytes.data() + 4 * i);
  if (h[kFileVersion] != 7)
    throw std::runtime_error("XWD version " + std::to_string(h[kFileVersion]));
  if (h[kPixmapFormat] != 2) throw std::runtime_error("XWD image is not a ZPixmap");
  XwdImage image;
  image.Width = static_cast<int>(h[kPixmapWidth]);
  image.Height = static_cast<int>(h[kPixmapHeight]);
  image.Depth = static_cast<int>(h[kPixmapDepth]);
  image.BitsPerPixel = static_cast<int>(h[kBitsPerPixel]);
  image.BytesPerLine = static_cast<int>(h[kBytesPerLine]);
  image.MsbFirst = h[kByteOrder] != 0;
  image.MsbFirstBits = h[kBitmapBitOrder] != 0;
  image.VisualClass = static_cast<int>(h[kVisualClass]);
  image.RedMask = h[kRedMask];
  image.GreenMask = h[kGreenMask];
  image.BlueMask = h[kBlueMask];

  // The colour map starts where the header says it ends, not at byte 100, because a window name of
  // varying length follows the fixed fields.
  std::size_t at = h[kHeaderSize];
  const std::size_t colors = h[kNColors];
  if (at + colors * kColorSize > bytes.size()) throw std::runtime_error("XWD colour map truncated");
  // The table has one slot per possible pixel value at this depth, or fewer if the file has fewer
  // entries; slots that no entry names stay 0. Depth is capped at 16 to keep the shift small.
  if (image.IsPalette())
    image.Colormap.assign(std::min<std::size_t>(colors, 1u << std::min(image.Depth, 16)), 0);
  // Runs for true colour images too, though nothing is stored then: `at` has to move past the
  // entries to reach the pixel data.
  for (std::size_t i = 0; i < colors; ++i, at += kColorSize) {
    const std::uint8_t* c = bytes.data() + at;
    const std::uint32_t pixel = Be32(c);
    // Channels are 16 bits wide in the file and keep their upper byte, so 0x80FF becomes 0x80.
    const std::uint32_t rgb = static_cast<std::uint32_t>(Be16(c + 4) >> 8) << 16 |
                              static_cast<std::uint32_t>(Be16(c + 6) >> 8) << 8 |
                              static_cast<std::uint32_t>(Be16(c + 8) >> 8);
    // The slot comes from the entry's own pixel value, not from its position in the file. Values
    // beyond the table are dropped, and a repeated value keeps the last colour.
    if (image.IsPalette() && pixel < image.Colormap.size()) image.Colormap[pixel] = rgb;
  }
  const std::size_t size =
      static_cast<std::size_t>(image.BytesPerLine) * static_cast<std::size_t>(image.Height);
  // Bytes after the last row are tolerated and left out of Data; only missing ones are an error.
  if (at + size > bytes.size()) throw std::runtime_error("XWD pixel data truncated");
  image.Data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                    bytes.begin() + static_cast<std::ptrdiff_t>(at + size));
  return image;
}

XwdImage ReadXwd(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  // The extra parentheses keep this from being parsed as a function declaration. Stream buffer
  // iterators read raw bytes, so none are skipped as whitespace.
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  return ParseXwd(bytes);
}

// The layout read here is the one StorePixel in the BMP fixtures writes: least significant byte
// first, and below 8 bits the leftmost pixel in the highest bits. At 16 bits the bytes 00 F8 give
// 0xF800.
std::uint32_t StoredPixel(const vcl::PixelBuffer& pixels, int x, int y) {
  const std::uint8_t* row = pixels.Row(y);
  switch (pixels.Format().BitsPerPixel) {
    case 1:
      return row[x / 8] >> (7 - x % 8) & 1;
    case 4:
      return row[x / 2] >> (x % 2 == 0 ? 4 : 0) & 0xF;
    case 8:
      return row[x];
    case 16:
      return std::uint32_t{row[2 * x + 1]} << 8 | row[2 * x];
    case 24:
      return std::uint32_t{row[3 * x + 2]} << 16 | std::uint32_t{row[3 * x + 1]} << 8 | row[3 * x];
    case 32: {
      const std::uint8_t* p = row + 4 * x;
      return std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 |
             p[0];
    }
  }
  throw std::runtime_error("unsupported bits per pixel " +
                           std::to_string(pixels.Format().BitsPerPixel));
}

::testing::AssertionResult SamePixels(const vcl::PixelBuffer& grab, const XwdImage& reference,
                                      int left, int top) {
  // Keeps the loop below inside the reference. A grab may touch the edge: 24 pixels wide at left
  // 1000 fits a reference of 1024.
  if (left < 0 || top < 0 || left + grab.Width() > reference.Width ||
      top + grab.Height() > reference.Height)
    return ::testing::AssertionFailure()
           << "grab of " << grab.Width() << "x" << grab.Height() << " at " << left << "," << top
           << " does not fit the reference of " << reference.Width << "x" << reference.Height;
  if (grab.Format().BitsPerPixel != reference.BitsPerPixel)
    return ::testing::AssertionFailure() << "grab has " << grab.Format().BitsPerPixel
                                         << " bits per pixel, reference " << reference.BitsPerPixel;
  // Only the depth's bits count: the padding bits of a 32-bit pixel are whatever the server left.
  const std::uint32_t significant =
      reference.Depth >= 32 ? 0xFFFFFFFFu : (std::uint32_t{1} << reference.Depth) - 1;
  long differing = 0;
  std::ostringstream first;
  for (int y = 0; y < grab.Height(); ++y)
    for (int x = 0; x < grab.Width(); ++x) {
      // At depth 24 the mask is 0xFFFFFF, so 0xFF102030 and 0x00102030 count as equal.
      const std::uint32_t got = StoredPixel(grab, x, y) & significant;
      const std::uint32_t want = reference.Pixel(left + x, top + y) & significant;
      if (got == want) continue;
      // Only the first five differences are spelled out, but counting goes on so that the total in
      // the message is exact.
      if (++differing <= 5)
        first << " (" << x << "," << y << "): 0x" << std::hex << got << " != 0x" << want << std::dec
              << ";";
    }
  // A grab without pixels also ends here, as a success.
  if (differing == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << differing << " of " << grab.Width() * grab.Height()
                                       << " pixels differ from the reference at offset " << left
                                       << "," << top << ":" << first.str();
}

::testing::AssertionResult SameFormat(const vcl::PixelFormat& format, const XwdImage& reference) {
  // Collects every mismatch instead of stopping at the first, so one failure shows all the fields
  // that differ.
  std::ostringstream problems;
  if (format.BitsPerPixel != reference.BitsPerPixel)
    problems << " bits per pixel " << format.BitsPerPixel << " != " << reference.BitsPerPixel
             << ";";
  if (format.Depth != reference.Depth)
    problems << " depth " << format.Depth << " != " << reference.Depth << ";";
  // At palette visuals the colour maps are compared and the masks are ignored; otherwise it is the
  // other way round.
  if (reference.IsPalette()) {
    if (!format.IsPalette()) problems << " not a palette format;";
    if (format.Palette != reference.Colormap) {
      problems << " palette differs (" << format.Palette.size() << " vs "
               << reference.Colormap.size() << " entries";
      // Looks only at the length both have. If one palette is just the start of the other, no
      // index is named and the two entry counts alone show the difference.
      for (std::size_t i = 0; i < std::min(format.Palette.size(), reference.Colormap.size()); ++i)
        if (format.Palette[i] != reference.Colormap[i]) {
          problems << ", first at " << i << ": 0x" << std::hex << format.Palette[i] << " != 0x"
                   << reference.Colormap[i] << std::dec;
          break;
        }
      problems << ");";
    }
  } else if (format.RedMask != reference.RedMask || format.GreenMask != reference.GreenMask ||
             format.BlueMask != reference.BlueMask) {
    // std::hex stays in force on the stream until std::dec resets it, so text added later would
    // otherwise print its numbers in hexadecimal.
    problems << std::hex << " masks 0x" << format.RedMask << "/0x" << format.GreenMask << "/0x"
             << format.BlueMask << " != 0x" << reference.RedMask << "/0x" << reference.GreenMask
             << "/0x" << reference.BlueMask << ";" << std::dec;
  }
  if (problems.str().empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "format differs from the server's:" << problems.str();
}

}  // namespace quorvane::test

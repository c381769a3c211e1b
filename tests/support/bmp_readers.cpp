/*
 * Reads image files back for tests along two separate paths. ParseBmpHeaders picks the header
 * fields and colour table straight out of the bytes. ReadBmp, ReadPng and ReadJpeg run an outside
 * decoder, and FromCommand passes its standard output to DecodePnm, which brings every PNM kind to
 * 0x00RRGGBB pixels. A decoder that fails or output that cannot be parsed comes back as an image
 * with Error set and no pixels, so callers check Error before they use At.
 */
#include "tests/support/bmp_readers.h"

#include <cctype>
#include <fstream>
#include <iterator>

#include "tests/support/Process.h"

namespace quorvane::test {
namespace {

// Little-endian value of up to 4 bytes, built from the highest byte down: 36 04 gives 0x0436. The
// range is not checked here; ParseBmpHeaders compares the sizes first.
std::uint32_t Le(const std::vector<std::uint8_t>& b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
  return v;
}

// Pillow and gdk-pixbuf write what they decoded as a binary PPM to standard output.
constexpr const char* kPillowScript = R"(
import sys
from PIL import Image
im = Image.open(sys.argv[1])
im.load()
sys.stdout.buffer.write(b'P6 %d %d 255\n' % im.size + im.convert('RGB').tobytes())
)";

// Rows lie `rs` bytes apart, which can be more than w * n, so each is cut to its pixels. The
// slices with step n take red, green and blue and leave out a fourth channel: at n = 4, red comes
// from bytes 0, 4, 8 and goes to 0, 3, 6.
constexpr const char* kGdkPixbufScript = R"(
import sys, gi
gi.require_version('GdkPixbuf', '2.0')
from gi.repository import GdkPixbuf
p = GdkPixbuf.Pixbuf.new_from_file(sys.argv[1])
w, h, n, rs = p.get_width(), p.get_height(), p.get_n_channels(), p.get_rowstride()
data = p.get_pixels()
out = bytearray()
for y in range(h):
    row = data[y * rs : y * rs + w * n]
    rgb = bytearray(3 * w)
    for c in range(3):
        rgb[c::3] = row[c::n]
    out += rgb
sys.stdout.buffer.write(b'P6 %d %d 255\n' % (w, h) + bytes(out))
)";

// Reads the text parts of a PNM from front to back: the header, and the body of the plain kinds.
// It keeps a reference to the string, which must outlive it; DecodePnm therefore holds both
// strings in named variables.
class PnmScanner {
 public:
  explicit PnmScanner(const std::string& s) : s_(s) {}
  // Stops on the first byte after the digits without consuming it, which EndHeader relies on.
  // False means the text ended or something other than a digit came next.
  bool Number(unsigned& v) {
    SkipSpace();
    if (pos_ >= s_.size() || !std::isdigit(static_cast<unsigned char>(s_[pos_]))) return false;
    v = 0;
    while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_])))
      v = v * 10 + (s_[pos_++] - '0');
    return true;
  }
  // Plain PBM packs digits without spaces.
  bool Bit(unsigned& v) {
    // One digit per call: "101" gives 1, 0, 1, where Number would read a hundred and one.
    SkipSpace();
    if (pos_ >= s_.size() || (s_[pos_] != '0' && s_[pos_] != '1')) return false;
    v = static_cast<unsigned>(s_[pos_++] - '0');
    return true;
  }
  // The single whitespace byte that ends a binary header.
  void EndHeader() { ++pos_; }
  // Counted from the start of the scanned string, so DecodePnm adds the 2 bytes of the magic.
  std::size_t Pos() const { return pos_; }

 private:
  // A comment runs from # to the end of its line; the newline itself goes as white space in the
  // next round.
  void SkipSpace() {
    while (pos_ < s_.size()) {
      if (s_[pos_] == '#') {
        while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
      } else if (std::isspace(static_cast<unsigned char>(s_[pos_]))) {
        ++pos_;
      } else {
        break;
      }
    }
  }
  const std::string& s_;
  std::size_t pos_ = 0;
};

RgbImage Failed(const std::string& why) {
  RgbImage image;
  image.Error = why;
  return image;
}

// Either the program fails, and its exit code and error text are reported, or its output does not
// decode, and the reader's name is put before DecodePnm's message.
RgbImage FromCommand(const char* name, const std::vector<std::string>& argv) {
  const CommandResult r = RunCommand(argv, std::chrono::seconds(120));
  if (!r.Ok())
    return Failed(std::string(name) + " failed (" + std::to_string(r.ExitCode) + "): " + r.Errors);
  RgbImage image = DecodePnm(r.Output);
  if (!image.Error.empty()) image.Error = std::string(name) + ": " + image.Error;
  return image;
}

}  // namespace

// A file that cannot be opened gives an empty vector, which ParseBmpHeaders then reports as too
// short.
std::vector<std::uint8_t> ReadBinaryFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream is a temporary, closed at the end of its statement, so a reader can be started on the
// returned path at once.
std::string WriteBinaryFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  return path;
}

// A file under 54 bytes leaves `h` untouched. When only the colour table is cut off, the header
// fields are already filled in and the table is empty.
bool ParseBmpHeaders(const std::vector<std::uint8_t>& b, BmpHeaders& h, std::string& error) {
  if (b.size() < 54) {
    error = "file of " + std::to_string(b.size()) + " bytes is shorter than the two headers";
    return false;
  }
  h.Type = static_cast<std::uint16_t>(Le(b, 0, 2));
  h.FileSize = Le(b, 2, 4);
  h.Reserved1 = static_cast<std::uint16_t>(Le(b, 6, 2));
  h.Reserved2 = static_cast<std::uint16_t>(Le(b, 8, 2));
  h.OffBits = Le(b, 10, 4);
  h.InfoSize = Le(b, 14, 4);
  h.Width = static_cast<std::int32_t>(Le(b, 18, 4));
  // The cast keeps the sign: FF FF FF FF is read as -1. In a BMP a negative height means that the
  // rows are stored top-down.
  h.Height = static_cast<std::int32_t>(Le(b, 22, 4));
  h.Planes = static_cast<std::uint16_t>(Le(b, 26, 2));
  h.BitCount = static_cast<std::uint16_t>(Le(b, 28, 2));
  h.Compression = Le(b, 30, 4);
  h.SizeImage = Le(b, 34, 4);
  h.XPelsPerMeter = static_cast<std::int32_t>(Le(b, 38, 4));
  h.YPelsPerMeter = static_cast<std::int32_t>(Le(b, 42, 4));
  h.ClrUsed = Le(b, 46, 4);
  h.ClrImportant = Le(b, 50, 4);
  // Emptied first, so that a BmpHeaders used for a second file does not keep the first one's
  // colours.
  h.ColorTable.clear();
  h.ColorTableReserved.clear();
  // The product is taken as std::size_t, so with 64-bit sizes a huge count cannot wrap round and
  // pass. 256 entries need 54 + 1024 = 1078 bytes.
  if (54 + std::size_t{4} * h.ClrUsed > b.size()) {
    error = "colour table of " + std::to_string(h.ClrUsed) + " entries runs past the end";
    return false;
  }
  // Only the count in the header is used: 0 gives an empty table, whatever the bit count.
  for (std::size_t i = 0; i < h.ClrUsed; ++i) {
    const std::size_t at = 54 + 4 * i;
    // An entry is stored blue, green, red, reserved: 00 00 FF 00 becomes 0xFF0000.
    h.ColorTable.push_back((std::uint32_t{b[at + 2]} << 16) | (std::uint32_t{b[at + 1]} << 8) |
                           b[at]);
    h.ColorTableReserved.push_back(b[at + 3]);
  }
  return true;
}

RgbImage DecodePnm(const std::string& bytes) {
  if (bytes.size() < 2 || bytes[0] != 'P' || bytes[1] < '1' || bytes[1] > '6')
    return Failed("not a PNM image (" + std::to_string(bytes.size()) + " bytes)");
  // Kinds 1 to 3 are plain text and 4 to 6 binary; within each group they are bitmap, grey and
  // colour.
  const int kind = bytes[1] - '0';
  unsigned width, height, maxval = 1;
  const std::string afterMagic = bytes.substr(2);
  PnmScanner header(afterMagic);
  if (!header.Number(width) || !header.Number(height)) return Failed("bad PNM size");
  const bool bitmap = kind == 1 || kind == 4;
  // Bitmaps carry no maxval in their header; asking for one would eat into the pixels.
  if (!bitmap && !header.Number(maxval)) return Failed("bad PNM maxval");
  if (maxval == 0 || maxval > 65535) return Failed("bad PNM maxval");
  // Exactly one byte is passed over here, because a binary body may begin with a value that looks
  // like white space or #.
  header.EndHeader();
  const std::string body = bytes.substr(2 + header.Pos());
  const int channels = (kind == 3 || kind == 6) ? 3 : 1;
  const std::size_t count = static_cast<std::size_t>(width) * height;
  RgbImage image;
  image.Width = static_cast<int>(width);
  image.Height = static_cast<int>(height);
  image.Pixels.resize(count);
  // Rounds to the nearest of 0 to 255: 7 of 15 gives (1785 + 7) / 15 = 119. At the largest maxval
  // the product still fits in 32 bits.
  const auto scale = [&](unsigned v) { return (v * 255 + maxval / 2) / maxval; };
  if (kind == 4) {
    // Binary bitmap rows are padded to whole bytes: 10 pixels take 2 bytes, and x = 9 is bit 6 of
    // the second.
    const std::size_t rowBytes = (width + 7) / 8;
    if (body.size() < rowBytes * height) return Failed("short PBM data");
    for (unsigned y = 0; y < height; ++y)
      for (unsigned x = 0; x < width; ++x) {
        const bool black =
            (static_cast<unsigned char>(body[y * rowBytes + x / 8]) >> (7 - x % 8)) & 1;
        image.Pixels[y * width + x] = black ? 0x000000 : 0xFFFFFF;
      }
    return image;
  }
  if (kind <= 3) {
    PnmScanner plain(body);
    for (std::size_t i = 0; i < count; ++i) {
      unsigned c[3];
      for (int k = 0; k < channels; ++k) {
        if (!(kind == 1 ? plain.Bit(c[k]) : plain.Number(c[k])))
          return Failed("short plain PNM data");
        // In a bitmap 1 is black, the reverse of the grey scale.
        c[k] = kind == 1 ? (c[k] ? 0u : 255u) : scale(c[k]);
      }
      if (channels == 1) c[1] = c[2] = c[0];
      image.Pixels[i] = (c[0] << 16) | (c[1] << 8) | c[2];
    }
    return image;
  }
  // Above 255 a sample takes two bytes, the high one first.
  const std::size_t sampleBytes = maxval > 255 ? 2 : 1;
  // Checked once for the whole picture, so the loop can index without further tests. Surplus bytes
  // are ignored.
  if (body.size() < count * channels * sampleBytes) return Failed("short PNM data");
  for (std::size_t i = 0; i < count; ++i) {
    unsigned c[3];
    for (int k = 0; k < channels; ++k) {
      const std::size_t at = (i * channels + k) * sampleBytes;
      unsigned v = static_cast<unsigned char>(body[at]);
      if (sampleBytes == 2) v = (v << 8) | static_cast<unsigned char>(body[at + 1]);
      c[k] = scale(v);
    }
    if (channels == 1) c[1] = c[2] = c[0];
    image.Pixels[i] = (c[0] << 16) | (c[1] << 8) | c[2];
  }
  return image;
}

const char* ReaderName(BmpReader reader) {
  switch (reader) {
    case BmpReader::Pillow:
      return "Pillow";
    case BmpReader::ImageMagick:
      return "ImageMagick";
    case BmpReader::Netpbm:
      return "netpbm";
    case BmpReader::GdkPixbuf:
      return "gdk-pixbuf";
  }
  return "?";
}

RgbImage ReadBmp(BmpReader reader, const std::string& path) {
  switch (reader) {
    case BmpReader::Pillow:
      return FromCommand("Pillow", {"/usr/bin/python3", "-c", kPillowScript, path});
    // The full path: a stand-in named convert may come first on PATH.
    case BmpReader::ImageMagick:
      return FromCommand("ImageMagick", {"/usr/bin/convert", path, "-depth", "8", "ppm:-"});
    // bmptopnm may write a bitmap or grey picture instead of a colour one, so DecodePnm has to
    // take those kinds too.
    case BmpReader::Netpbm:
      return FromCommand("netpbm", {"bmptopnm", path});
    case BmpReader::GdkPixbuf:
      return FromCommand("gdk-pixbuf", {"/usr/bin/python3", "-c", kGdkPixbufScript, path});
  }
  return Failed("unknown reader");
}

RgbImage ReadPng(BmpReader reader, const std::string& path) {
  if (reader == BmpReader::Netpbm) return FromCommand("netpbm", {"pngtopnm", path});
  return ReadBmp(reader, path);  // the others tell the formats apart by their content
}

RgbImage ReadJpeg(BmpReader reader, const std::string& path) {
  if (reader == BmpReader::Netpbm) return FromCommand("netpbm", {"jpegtopnm", "-quiet", path});
  return ReadBmp(reader, path);
}

std::string PngCheckErrors(const std::string& path) {
  const CommandResult r = RunCommand({"pngcheck", "-q", path});
  // The exit code alone decides; what pngcheck prints is used only when it fails.
  return r.Ok() ? std::string()
                : "pngcheck (" + std::to_string(r.ExitCode) + "): " + r.Output + r.Errors;
}

std::string ImageMagickAlpha(const std::string& path) {
  // A failure is returned as text in place of the alpha value, so a comparison with "False" fails
  // and shows the reason.
  const CommandResult r = RunCommand({"/usr/bin/identify", "-format", "%A", path});
  return r.Ok() ? r.Output : "identify failed: " + r.Errors;
}

}  // namespace quorvane::test

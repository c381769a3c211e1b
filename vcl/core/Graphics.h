#pragma once
// Colours, pixel formats, bitmaps, pictures and canvases.
//
// A bitmap is device-dependent: when both of its sizes first become non-zero it takes the screen's
// pixel format at that moment (bits per pixel as a pixmap stores them, channel masks or the colour
// map) and starts all white. Copies share the pixel data until one of them is drawn on.
//
// Pixel storage: rows top-down, each `Stride` bytes. 16- and 32-bit pixels are stored
// little-endian, 24-bit pixels as three little-endian bytes; at 1 and 4 bits per pixel the leftmost
// pixel sits in the highest bits of its byte.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vcl/core/Types.h"

namespace vcl {

// 0x00BBGGRR, as the classic framework has it; values with the top bit set are system colours.
using TColor = std::int32_t;
inline constexpr TColor clBlack = 0x000000;
inline constexpr TColor clWhite = 0xFFFFFF;
inline constexpr TColor clRed = 0x0000FF;
inline constexpr TColor clBlue = 0xFF0000;
inline constexpr TColor clLime = 0x00FF00;
inline constexpr TColor clBtnFace = static_cast<TColor>(0x8000000F);
inline constexpr TColor clWindowText = static_cast<TColor>(0x80000008);
// Resolves system colours to their RGB value (0x00BBGGRR).
TColor ColorToRGB(TColor color);

struct PixelFormat {
  int BitsPerPixel = 32;  // storage: 1, 4, 8, 16, 24 or 32
  int Depth = 24;         // significant bits
  // True colour: the channels' masks within the pixel value. All zero for palette formats.
  std::uint32_t RedMask = 0xFF0000, GreenMask = 0x00FF00, BlueMask = 0x0000FF;
  // Palette formats: the colour (0x00RRGGBB) of each pixel value, 1 << BitsPerPixel entries at
  // most.
  std::vector<std::uint32_t> Palette;

  bool IsPalette() const { return RedMask == 0 && GreenMask == 0 && BlueMask == 0; }
  // True colour with exactly these channels' masks: whether a known layout's fast path applies.
  bool HasMasks(std::uint32_t red, std::uint32_t green, std::uint32_t blue) const {
    return RedMask == red && GreenMask == green && BlueMask == blue;
  }
  // Bytes of one stored row, padded to 32 bits. In 64 bits: a wide row at 32 bits per pixel
  // needs more than an int holds, and the caller decides whether it can have it.
  std::int64_t StrideFor(int width) const {
    return ((static_cast<std::int64_t>(width) * BitsPerPixel + 31) / 32) * 4;
  }
  // The pixel value nearest to an RGB colour (0x00RRGGBB) and back.
  std::uint32_t PixelFromRgb(std::uint32_t rgb) const;
  std::uint32_t RgbFromPixel(std::uint32_t pixel) const;
  bool operator==(const PixelFormat&) const = default;

  // True colour of `depth` significant bits in `bitsPerPixel`, with the channels' masks.
  static PixelFormat Masked(int bitsPerPixel, int depth, std::uint32_t red, std::uint32_t green,
                            std::uint32_t blue);
  static PixelFormat Rgb32();   // depth 24 in 32 bits, x8r8g8b8
  static PixelFormat Rgb24();   // 24 bits per pixel
  static PixelFormat Rgb565();  // depth 16
  static PixelFormat Rgb555();  // depth 15 in 16 bits
  static PixelFormat Rgb30();   // depth 30 in 32 bits, x2r10g10b10
  static PixelFormat Indexed(int bitsPerPixel, std::vector<std::uint32_t> palette);
  static PixelFormat Mono();  // 1 bit: 0 black, 1 white
};

// A block of pixels in one format. Owns its memory through a release function, so that a buffer
// filled by the X server (an XImage, a shared-memory segment) can be used in place.
class PixelBuffer {
 public:
  using Release = std::function<void(std::uint8_t*)>;
  PixelBuffer(int width, int height, int stride, PixelFormat format, std::uint8_t* data,
              Release release);
  ~PixelBuffer();
  PixelBuffer(const PixelBuffer&) = delete;
  PixelBuffer& operator=(const PixelBuffer&) = delete;

  // The bytes of `width` × `height` pixels of `format` with 32-bit row padding. Throws
  // EOutOfResources for a size that cannot even be expressed, before anything is allocated.
  static std::size_t SizeFor(int width, int height, const PixelFormat& format);
  // Uninitialised pixels with 32-bit row padding; throws EOutOfResources.
  static std::shared_ptr<PixelBuffer> Allocate(int width, int height, const PixelFormat& format);
  // A screen-sized block that Allocate handed out and that is given back is kept for the next
  // grab, and freed once a burst of grabs is over by a call that a program with an event loop
  // schedules: `schedule` runs `call` on that loop's thread about `after` from now, and may be
  // called on any thread. Without it (the command line, which ends after its grab) the block is
  // kept until the next one.
  using TSchedule = void (*)(std::chrono::milliseconds after, std::function<void()> call);
  static void SetSpareBlockSchedule(TSchedule schedule);
  std::shared_ptr<PixelBuffer> Clone() const;

  int Width() const { return width_; }
  int Height() const { return height_; }
  int Stride() const { return stride_; }
  const PixelFormat& Format() const { return format_; }
  std::uint8_t* Row(int y) { return data_ + static_cast<std::ptrdiff_t>(y) * stride_; }
  const std::uint8_t* Row(int y) const { return data_ + static_cast<std::ptrdiff_t>(y) * stride_; }
  std::uint8_t* Data() { return data_; }
  const std::uint8_t* Data() const { return data_; }

  std::uint32_t Pixel(int x, int y) const;
  void SetPixel(int x, int y, std::uint32_t value);

 private:
  int width_, height_, stride_;
  PixelFormat format_;
  std::uint8_t* data_;
  Release release_;
};

// How much of a picture that one thread fills from the top down is in place, for another that
// works on its rows meanwhile: rows [0, Arrived) are written and will not change.
class TArrivingRows {
 public:
  // Rows [0, rows) are in place; wakes whoever waits for them.
  void Arrive(int rows);
  // No more rows will come: the fill failed.
  void Fail();
  // Waits until rows [0, rows) are in place; false when the fill failed before they were.
  bool WaitFor(int rows) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  int arrived_ = 0;
  bool failed_ = false;
};

// The device-independent form of a bitmap, ready to be written as a BMP file: rows bottom-up,
// `BitCount` bits per pixel, B-G-R(-0) order, 5-5-5 at 16 bits, indexes at 8 bits or fewer.
struct TDib {
  int Width = 0, Height = 0, BitCount = 0;
  std::vector<std::uint32_t> ColorTable;  // 0x00RRGGBB, only at 8 bits or fewer
  std::shared_ptr<PixelBuffer> Bits;      // Stride is the BMP row length
};

class TCanvas;
struct TDeviceContext;
using HDC = TDeviceContext*;

enum class TPenMode { pmCopy, pmNot };
enum class TBrushStyle { bsSolid, bsClear };

class TPen {
 public:
  TPenMode Mode() const { return mode_; }
  void SetMode(TPenMode mode) { mode_ = mode; }
  TColor Color() const { return color_; }
  void SetColor(TColor color) { color_ = color; }
  int Width() const { return 1; }

 private:
  TPenMode mode_ = TPenMode::pmCopy;
  TColor color_ = clBlack;
};

class TBrush {
 public:
  TBrushStyle Style() const { return style_; }
  void SetStyle(TBrushStyle style) { style_ = style; }
  TColor Color() const { return color_; }
  void SetColor(TColor color) { color_ = color; }

 private:
  TBrushStyle style_ = TBrushStyle::bsSolid;
  TColor color_ = clWhite;
};

class TGraphic {
 public:
  virtual ~TGraphic() = default;
  virtual int Width() const = 0;
  virtual int Height() const = 0;
  virtual bool Empty() const = 0;
};

class TBitmap : public TGraphic {
 public:
  TBitmap();
  ~TBitmap() override;
  TBitmap(const TBitmap&) = delete;
  TBitmap& operator=(const TBitmap&) = delete;

  int Width() const override { return width_; }
  int Height() const override { return height_; }
  void SetWidth(int width);
  void SetHeight(int height);
  // No image while either size is 0.
  bool Empty() const override { return !image_; }

  // Shares the other bitmap's pixels until either side is drawn on.
  void Assign(const TBitmap& source);

  TCanvas* Canvas();
  const PixelFormat& Format() const;
  // Read access; does not detach a shared image.
  const PixelBuffer* Pixels() const;
  // Write access: takes a private copy of shared pixels first and forgets the device-independent
  // form; null while the bitmap is empty. EndDraw reports `changed` (in pixel coordinates,
  // clipped to the bitmap) to whoever shows the bitmap.
  PixelBuffer* BeginDraw();
  void EndDraw(const TRect& changed);
  // Uses a freshly filled buffer as the whole image (same size, any format), without copying.
  // Throws EInvalidOperation when the sizes differ.
  void AdoptPixels(std::shared_ptr<PixelBuffer> pixels);
  // Hands the pixels to a caller that needs the bitmap no more (a one-shot writer that converts
  // them in place) and leaves the bitmap empty, 0 × 0. Null when none were made yet. Pixels that
  // another bitmap shares stay shared: the caller then holds one reference more.
  std::shared_ptr<PixelBuffer> ReleasePixels();

  // The device-independent form, made once and kept until the image is drawn on; null while
  // the bitmap is empty. Bitmaps sharing one image share it.
  std::shared_ptr<const TDib> Dib() const;

  // Called with each rectangle that a drawing changed, and with the whole bitmap when the image
  // is replaced.
  std::function<void(const TRect&)> OnChange;
  // While OnChange runs: whether the change inverted every bit of every pixel of its rectangle
  // and nothing else (a line or an outline drawn with pmNot), so that a copy of the bitmap
  // elsewhere can invert the same rectangle instead of taking the new pixels.
  bool ChangeInvertsRect() const { return changeInverts_; }

 private:
  friend class TCanvas;
  struct Image;
  void Resize();
  // The pixels exist (a new image is white without having any until they are needed).
  bool Materialised() const;
  void Changed(const TRect& r) const;
  int width_ = 0, height_ = 0;
  bool changeInverts_ = false;
  std::shared_ptr<Image> image_;
  std::unique_ptr<TCanvas> canvas_;
};

class TPicture {
 public:
  TPicture();
  ~TPicture();
  // Null when the picture holds no bitmap.
  TBitmap* Bitmap() const { return bitmap_.get(); }
  // `Picture.Bitmap := B`: a bitmap of the picture's own with B's image (shared pixels). Null
  // empties the picture.
  void SetBitmap(const TBitmap* source);
  // The graphic held, bitmap or other; null when none.
  TGraphic* Graphic() const {
    return bitmap_ ? static_cast<TGraphic*>(bitmap_.get()) : other_.get();
  }
  // Takes any graphic (the advertising picture); a TBitmap becomes the picture's bitmap.
  void SetGraphic(std::unique_ptr<TGraphic> graphic);
  // The graphic held when it is not a bitmap.
  TGraphic* OtherGraphic() const { return other_.get(); }
  int Width() const;
  int Height() const;
  // Writes the graphic as a BMP file (see Bmp.h).
  void SaveToFile(const std::string& fileName) const;

  // Called when the picture's graphic changes (whole) or is drawn on (the changed rectangle).
  std::function<void(const TRect&)> OnChange;

 private:
  void Hook();
  void Changed(const TRect& r) const;
  std::unique_ptr<TBitmap> bitmap_;
  std::unique_ptr<TGraphic> other_;
};

class TCanvas {
 public:
  TCanvas();  // a canvas with no handle yet
  explicit TCanvas(TBitmap* owner);
  ~TCanvas();
  TCanvas(const TCanvas&) = delete;
  TCanvas& operator=(const TCanvas&) = delete;

  // A device context someone else obtained; the canvas does not release it.
  HDC Handle() const { return dc_; }
  void SetHandle(HDC dc) { dc_ = dc; }

  TPen* Pen() { return &pen_; }
  TBrush* Brush() { return &brush_; }
  TPoint PenPos() const { return penPos_; }

  void MoveTo(int x, int y);
  // Covers the pixels from the pen position up to, not including, (x, y).
  void LineTo(int x, int y);
  // Outline without the right column and bottom row; corners in either order; nothing when the
  // width or height is zero. The brush fills the inside unless it is bsClear.
  void Rectangle(int x1, int y1, int x2, int y2);
  // Copies `source` of the other canvas into `dest`, nearest-neighbour when the sizes differ,
  // clipped to both surfaces.
  void CopyRect(const TRect& dest, TCanvas* source, const TRect& sourceRect);

 private:
  // Throw "Canvas does not allow drawing" unless the canvas has a bitmap or a device context,
  // and, to be drawn on, a bitmap (the screen is read, never written).
  void RequireHandle() const;
  void RequireDrawable() const;
  // The pixels a drawing goes to (detached from any sharer); null while the bitmap is empty.
  PixelBuffer* Target();
  // The size of the surface, the bitmap's or the screen's.
  TRect Bounds() const;
  void Changed(const TRect& r, bool inverted = false);
  TBitmap* owner_ = nullptr;
  HDC dc_ = nullptr;
  TPen pen_;
  TBrush brush_;
  TPoint penPos_;
};

}  // namespace vcl

// Bitmaps and pictures: device-dependent images that share their pixels until drawn on.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "vcl/core/Bmp.h"
#include "vcl/core/Graphics.h"
#include "vcl/core/Pixels.h"
#include "vcl/core/Png.h"
#include "vcl/core/ScreenDevice.h"
#include "vcl/core/SysUtils.h"

namespace vcl {

namespace {

void FillSpan(PixelBuffer& pixels, int y, int x0, int x1, std::uint32_t value) {
  for (int x = x0; x < x1; ++x) pixels.SetPixel(x, y, value);
}

void FillWhite(PixelBuffer& pixels) {
  if (pixels.Height() == 0) return;
  FillSpan(pixels, 0, 0, pixels.Width(), pixels.Format().PixelFromRgb(0xFFFFFF));
  const std::size_t bytes = static_cast<std::size_t>(pixels.Stride());
  for (int y = 1; y < pixels.Height(); ++y) std::memcpy(pixels.Row(y), pixels.Row(0), bytes);
}

TRect Cover(int oldWidth, int oldHeight, int newWidth, int newHeight) {
  return Rect(0, 0, std::max({oldWidth, newWidth, 0}), std::max({oldHeight, newHeight, 0}));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Bitmaps

// One image, shared by the bitmaps that were assigned from each other.
struct TBitmap::Image {
  int width = 0, height = 0;
  PixelFormat format;
  // Null until the pixels are first needed; the image is all white until then. A grab that
  // replaces the whole image never pays for a white frame.
  std::shared_ptr<PixelBuffer> pixels;
  std::shared_ptr<const TDib> dib;

  PixelBuffer* Materialise() {
    if (!pixels) {
      auto fresh = PixelBuffer::Allocate(width, height, format);
      FillWhite(*fresh);
      pixels = std::move(fresh);
    }
    return pixels.get();
  }
};

TBitmap::TBitmap() = default;
TBitmap::~TBitmap() = default;

void TBitmap::SetWidth(int width) {
  if (width == width_) return;
  const int old = width_;
  width_ = width;
  try {
    Resize();
  } catch (...) {
    width_ = old;
    throw;
  }
}

void TBitmap::SetHeight(int height) {
  if (height == height_) return;
  const int old = height_;
  height_ = height;
  try {
    Resize();
  } catch (...) {
    height_ = old;
    throw;
  }
}

void TBitmap::Resize() {
  const int oldWidth = image_ ? image_->width : 0, oldHeight = image_ ? image_->height : 0;
  if (width_ <= 0 || height_ <= 0) {
    if (!image_) return;
    image_.reset();
    Changed(Cover(oldWidth, oldHeight, 0, 0));
    return;
  }
  if (image_ && image_->width == width_ && image_->height == height_) return;
  auto next = std::make_shared<Image>();
  next->width = width_;
  next->height = height_;
  // An existing image keeps its format; a new one is made compatible with the screen as it is now.
  next->format = image_ ? image_->format : CurrentScreenDevice().Format();
  PixelBuffer::SizeFor(width_, height_, next->format);
  if (image_ && image_->pixels) {
    next->Materialise();
    pixels::Convert(*image_->pixels, 0, 0, *next->pixels, 0, 0, std::min(oldWidth, width_),
                    std::min(oldHeight, height_));
  }
  image_ = std::move(next);
  Changed(Cover(oldWidth, oldHeight, width_, height_));
}

void TBitmap::Assign(const TBitmap& source) {
  if (&source == this) return;
  const int oldWidth = image_ ? image_->width : 0, oldHeight = image_ ? image_->height : 0;
  image_ = source.image_;
  width_ = source.width_;
  height_ = source.height_;
  Changed(Cover(oldWidth, oldHeight, image_ ? width_ : 0, image_ ? height_ : 0));
}

TCanvas* TBitmap::Canvas() {
  if (!canvas_) canvas_ = std::make_unique<TCanvas>(this);
  return canvas_.get();
}

const PixelFormat& TBitmap::Format() const {
  static const PixelFormat none;
  return image_ ? image_->format : none;
}

const PixelBuffer* TBitmap::Pixels() const {
  return image_ ? image_->Materialise() : nullptr;
}

bool TBitmap::Materialised() const {
  return image_ && image_->pixels;
}

PixelBuffer* TBitmap::BeginDraw() {
  if (!image_) return nullptr;
  if (image_.use_count() > 1) {
    auto mine = std::make_shared<Image>();
    mine->width = image_->width;
    mine->height = image_->height;
    mine->format = image_->format;
    if (image_->pixels) mine->pixels = image_->pixels->Clone();
    image_ = std::move(mine);
  }
  image_->dib.reset();
  return image_->Materialise();
}

void TBitmap::EndDraw(const TRect& changed) {
  Changed(Intersect(changed, Rect(0, 0, width_, height_)));
}

void TBitmap::Changed(const TRect& r) const {
  if (!r.IsEmpty() && OnChange) OnChange(r);
}

void TBitmap::AdoptPixels(std::shared_ptr<PixelBuffer> pixels) {
  if (!pixels || pixels->Width() != width_ || pixels->Height() != height_)
    throw EInvalidOperation("The pixels do not fit the bitmap");
  auto next = std::make_shared<Image>();
  next->width = width_;
  next->height = height_;
  next->format = pixels->Format();
  next->pixels = std::move(pixels);
  image_ = std::move(next);
  Changed(Rect(0, 0, width_, height_));
}

std::shared_ptr<PixelBuffer> TBitmap::ReleasePixels() {
  std::shared_ptr<PixelBuffer> pixels = image_ ? image_->pixels : nullptr;
  const int oldWidth = width_, oldHeight = height_;
  image_.reset();
  width_ = height_ = 0;
  Changed(Cover(oldWidth, oldHeight, 0, 0));
  return pixels;
}

std::shared_ptr<const TDib> TBitmap::Dib() const {
  if (!image_) return nullptr;
  if (!image_->dib) image_->dib = MakeDib(*image_->Materialise());
  return image_->dib;
}
// ---------------------------------------------------------------------------------------------
// Pictures

TPicture::TPicture() = default;
TPicture::~TPicture() = default;

void TPicture::Hook() {
  if (bitmap_) bitmap_->OnChange = [this](const TRect& r) { Changed(r); };
}

// Unlike a bitmap's, even an empty rectangle is passed on: a picture that gained or lost its
// graphic changes its whole display, whatever the graphic's size.
void TPicture::Changed(const TRect& r) const {
  if (OnChange) OnChange(r);
}

void TPicture::SetBitmap(const TBitmap* source) {
  if (source && source == bitmap_.get()) return;
  const int oldWidth = Width(), oldHeight = Height();
  if (!source) {
    bitmap_.reset();
    other_.reset();
    Changed(Cover(oldWidth, oldHeight, 0, 0));
    return;
  }
  if (!bitmap_) bitmap_ = std::make_unique<TBitmap>();
  other_.reset();
  // Reported once, for the picture as a whole, rather than by the bitmap as well.
  bitmap_->OnChange = nullptr;
  bitmap_->Assign(*source);
  Hook();
  Changed(Cover(oldWidth, oldHeight, Width(), Height()));
}

void TPicture::SetGraphic(std::unique_ptr<TGraphic> graphic) {
  const int oldWidth = Width(), oldHeight = Height();
  if (auto* bitmap = dynamic_cast<TBitmap*>(graphic.get())) {
    graphic.release();
    bitmap_.reset(bitmap);
    other_.reset();
    Hook();
  } else {
    bitmap_.reset();
    other_ = std::move(graphic);
  }
  Changed(Cover(oldWidth, oldHeight, Width(), Height()));
}

int TPicture::Width() const {
  return Graphic() ? Graphic()->Width() : 0;
}
int TPicture::Height() const {
  return Graphic() ? Graphic()->Height() : 0;
}

void TPicture::SaveToFile(const std::string& fileName) const {
  const TBitmap* bitmap = Bitmap();
  if (!bitmap) throw Exception(SNoGrabToSave);
  if (bitmap->Empty()) {
    char message[128];
    std::snprintf(message, sizeof message, SEmptyGrab, bitmap->Width(), bitmap->Height());
    throw Exception(message);
  }
  // A name ending in .png is written as PNG, as the command line writes it; all others as BMP.
  if (HasPngSuffix(fileName)) {
    const PixelBuffer* pixels = bitmap->Pixels();
    if (!pixels) throw Exception(SNoGrabToSave);
    return SavePngFile(fileName, *pixels);
  }
  // Converted before the file is created, so that a failed conversion leaves nothing on disk.
  const std::shared_ptr<const TDib> dib = bitmap->Dib();
  SaveBmpFile(fileName, *dib);
}

}  // namespace vcl

#pragma once
// The screen grab: the whole primary screen, pixel for pixel, into an image control's picture.
#include <memory>

#include "vcl/core/Graphics.h"
#include "vcl/platform/Windows.h"

// The screen's device context, released however the grab ends.
class TScreenDC {
 public:
  TScreenDC() : dc_(vcl::GetDC(nullptr)) {}
  ~TScreenDC() { Release(); }
  TScreenDC(const TScreenDC&) = delete;
  TScreenDC& operator=(const TScreenDC&) = delete;
  vcl::HDC Handle() const { return dc_; }
  void Release() {
    if (dc_) vcl::ReleaseDC(nullptr, dc_);
    dc_ = nullptr;
  }

 private:
  vcl::HDC dc_;
};

// A rectangle of the primary screen (inside it, not empty) into a new bitmap of its size: a new
// bitmap, GetDC, a canvas on the screen, CopyRect, ReleaseDC. Each resource lives in an object that
// frees it, so a step that throws (no screen, no memory) leaves nothing behind.
inline std::unique_ptr<vcl::TBitmap> GrabScreenRect(const vcl::TRect& area) {
  using namespace vcl;
  auto B = std::make_unique<TBitmap>();
  B->SetWidth(area.Width());
  B->SetHeight(area.Height());
  TScreenDC dc;
  auto screenCanvas = std::make_unique<TCanvas>();
  screenCanvas->SetHandle(dc.Handle());
  B->Canvas()->CopyRect(Rect(0, 0, area.Width(), area.Height()), screenCanvas.get(), area);
  screenCanvas.reset();
  dc.Release();
  return B;
}

// The whole primary screen into `target`'s picture. `target` is anything with Picture(),
// SetWidth(int) and SetHeight(int): an image control. A grab that throws leaves it as it was.
template <typename Target>
void GrabScreen(Target& target) {
  using namespace vcl;
  auto B = GrabScreenRect(Rect(0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)));
  target.Picture()->SetBitmap(B.get());
  target.SetWidth(B->Width());
  target.SetHeight(B->Height());
  B.reset();
}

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

// `target` is anything with Picture(), SetWidth(int) and SetHeight(int): an image control.
// Each resource lives in an object that frees it, so a step that throws (no screen, no memory)
// leaves nothing behind and the target as it was.
template <typename Target>
void GrabScreen(Target& target) {
  using namespace vcl;
  auto B = std::make_unique<TBitmap>();
  B->SetWidth(GetSystemMetrics(SM_CXSCREEN));
  B->SetHeight(GetSystemMetrics(SM_CYSCREEN));
  TScreenDC dc;
  auto screenCanvas = std::make_unique<TCanvas>();
  screenCanvas->SetHandle(dc.Handle());
  B->Canvas()->CopyRect(Rect(0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)),
                        screenCanvas.get(),
                        Rect(0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)));
  screenCanvas.reset();
  dc.Release();
  target.Picture()->SetBitmap(B.get());
  target.SetWidth(B->Width());
  target.SetHeight(B->Height());
  B.reset();
}

// The screen device over libwayland-client and the compositor's copy protocols: the standard
// image-copy-capture where the compositor offers it (wlroots 0.19 and later, COSMIC, Mir, ...),
// else wlroots' screencopy (sway 1.7 and the others of its age).
//
// The device keeps its own connection, apart from Qt's: the command line has no Qt Gui, and a
// grab must not wait behind the window program's own traffic. A grab asks for one frame of the
// primary output without the pointer, lets the compositor copy it into a wl_shm buffer of the
// format the compositor names (a memfd mapped here), and hands that mapping on as the bitmap's
// pixels, without a second frame-sized copy.
#include "vcl/platform/wayland/WaylandScreen.h"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

// libwayland-client, before the protocols that call it.
#include "vcl/platform/wayland/WaylandLib.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "image-copy-capture-client-protocol.h"
#include "screencopy-client-protocol.h"
#include "vcl/core/SysUtils.h"
#include "vcl/platform/wayland/Connect.h"
#include "vcl/platform/wayland/SwayIpc.h"
#include "vcl/platform/wayland/WaylandOutputs.h"

namespace vcl::platform::wayland {

std::optional<PixelFormat> FormatOfShm(std::uint32_t format) {
  switch (format) {
    case WL_SHM_FORMAT_XRGB8888:
    case WL_SHM_FORMAT_ARGB8888:
      return PixelFormat::Masked(32, 24, 0xFF0000, 0x00FF00, 0x0000FF);
    case WL_SHM_FORMAT_XBGR8888:
    case WL_SHM_FORMAT_ABGR8888:
      return PixelFormat::Masked(32, 24, 0x0000FF, 0x00FF00, 0xFF0000);
    case WL_SHM_FORMAT_RGBX8888:
    case WL_SHM_FORMAT_RGBA8888:
      return PixelFormat::Masked(32, 24, 0xFF000000, 0x00FF0000, 0x0000FF00);
    case WL_SHM_FORMAT_BGRX8888:
    case WL_SHM_FORMAT_BGRA8888:
      return PixelFormat::Masked(32, 24, 0x0000FF00, 0x00FF0000, 0xFF000000);
    case WL_SHM_FORMAT_XRGB2101010:
    case WL_SHM_FORMAT_ARGB2101010:
      return PixelFormat::Masked(32, 30, 0x3FF00000, 0x000FFC00, 0x000003FF);
    case WL_SHM_FORMAT_XBGR2101010:
    case WL_SHM_FORMAT_ABGR2101010:
      return PixelFormat::Masked(32, 30, 0x000003FF, 0x000FFC00, 0x3FF00000);
    case WL_SHM_FORMAT_RGB888:
      return PixelFormat::Masked(24, 24, 0xFF0000, 0x00FF00, 0x0000FF);
    case WL_SHM_FORMAT_BGR888:
      return PixelFormat::Masked(24, 24, 0x0000FF, 0x00FF00, 0xFF0000);
    case WL_SHM_FORMAT_RGB565:
      return PixelFormat::Masked(16, 16, 0xF800, 0x07E0, 0x001F);
    case WL_SHM_FORMAT_BGR565:
      return PixelFormat::Masked(16, 16, 0x001F, 0x07E0, 0xF800);
    case WL_SHM_FORMAT_XRGB1555:
    case WL_SHM_FORMAT_ARGB1555:
      return PixelFormat::Masked(16, 15, 0x7C00, 0x03E0, 0x001F);
    case WL_SHM_FORMAT_XBGR1555:
    case WL_SHM_FORMAT_ABGR1555:
      return PixelFormat::Masked(16, 15, 0x001F, 0x03E0, 0x7C00);
    default:
      return std::nullopt;
  }
}

std::string ShmFormatName(std::uint32_t format) {
  // The two oldest formats have small numbers instead of their four letters.
  if (format == WL_SHM_FORMAT_ARGB8888) return "AR24";
  if (format == WL_SHM_FORMAT_XRGB8888) return "XR24";
  std::string name;
  for (int i = 0; i < 4; ++i) {
    const char c = static_cast<char>(format >> (8 * i) & 0xFF);
    name += (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  return name;
}

void FlipRows(std::uint8_t* data, int height, int stride) {
  std::vector<std::uint8_t> row(static_cast<std::size_t>(stride));
  for (int top = 0, bottom = height - 1; top < bottom; ++top, --bottom) {
    std::uint8_t* a = data + static_cast<std::ptrdiff_t>(top) * stride;
    std::uint8_t* b = data + static_cast<std::ptrdiff_t>(bottom) * stride;
    std::memcpy(row.data(), a, row.size());
    std::memcpy(a, b, row.size());
    std::memcpy(b, row.data(), row.size());
  }
}

TSeenSize SeenSize(std::uint32_t transform, int width, int height) {
  const bool quarterTurn = transform <= WL_OUTPUT_TRANSFORM_FLIPPED_270 && (transform & 1) != 0;
  return quarterTurn ? TSeenSize{height, width} : TSeenSize{width, height};
}

TFrameMapping MappingOf(const FrameLayout& frame) {
  const int right = frame.Width - 1, bottom = frame.Height - 1;
  // wl_output.transform names what the compositor does to the picture to make the buffer: "90"
  // is a quarter turn counter-clockwise, so the picture is the buffer turned clockwise
  // (sway's "transform 270" sends it; its "90" turns the other way and sends "270"); a flip
  // mirrors left to right before the turn. Measured against grim on sway for all eight.
  TFrameMapping m{1, 0, 0, 0, 1, 0};
  switch (frame.Transform) {
    case WL_OUTPUT_TRANSFORM_90:
      m = {0, 1, 0, -1, 0, bottom};
      break;
    case WL_OUTPUT_TRANSFORM_180:
      m = {-1, 0, right, 0, -1, bottom};
      break;
    case WL_OUTPUT_TRANSFORM_270:
      m = {0, -1, right, 1, 0, 0};
      break;
    case WL_OUTPUT_TRANSFORM_FLIPPED:
      m = {-1, 0, right, 0, 1, 0};
      break;
    case WL_OUTPUT_TRANSFORM_FLIPPED_90:
      m = {0, 1, 0, 1, 0, 0};
      break;
    case WL_OUTPUT_TRANSFORM_FLIPPED_180:
      m = {1, 0, 0, 0, -1, bottom};
      break;
    case WL_OUTPUT_TRANSFORM_FLIPPED_270:
      m = {0, -1, right, -1, 0, bottom};
      break;
    default:
      break;
  }
  // A bottom-up buffer keeps its row y at row bottom - y.
  if (frame.YInvert) m = {m.XFromX, m.XFromY, m.X0, -m.YFromX, -m.YFromY, bottom - m.Y0};
  return m;
}

namespace {

// One pixel of Bytes bytes at a time; the destination is written row by row, in tiles, so that
// a quarter turn, which reads the source down its columns, reads each cache line of it once per
// tile rather than once per pixel.
template <int Bytes>
void CopyMapped(const std::uint8_t* frame, const FrameLayout& layout, const TFrameMapping& m,
                const TRect& area, std::uint8_t* target, int targetStride, int bytes) {
  const int size = Bytes > 0 ? Bytes : bytes;
  const std::ptrdiff_t stride = layout.Stride;
  const std::ptrdiff_t step = m.XFromX * size + m.YFromX * stride;
  const auto source = [&](int x, int y) {
    const std::ptrdiff_t sx = m.XFromX * x + m.XFromY * y + m.X0;
    const std::ptrdiff_t sy = m.YFromX * x + m.YFromY * y + m.Y0;
    return frame + sy * stride + sx * size;
  };
  if (step == size) {  // rows stay rows
    for (int y = area.Top; y < area.Bottom; ++y)
      std::memcpy(target + static_cast<std::ptrdiff_t>(y - area.Top) * targetStride,
                  source(area.Left, y), static_cast<std::size_t>(area.Width()) * size);
    return;
  }
  constexpr int kTile = 32;
  for (int top = area.Top; top < area.Bottom; top += kTile)
    for (int left = area.Left; left < area.Right; left += kTile)
      for (int y = top; y < std::min(top + kTile, area.Bottom); ++y) {
        const std::uint8_t* from = source(left, y);
        std::uint8_t* to = target + static_cast<std::ptrdiff_t>(y - area.Top) * targetStride +
                           static_cast<std::ptrdiff_t>(left - area.Left) * size;
        for (int x = left; x < std::min(left + kTile, area.Right); ++x, from += step, to += size)
          std::memcpy(to, from, static_cast<std::size_t>(size));
      }
}

}  // namespace

void CopySeen(const std::uint8_t* frame, const FrameLayout& layout, const TRect& area,
              std::uint8_t* target, int targetStride) {
  const TFrameMapping m = MappingOf(layout);
  switch (layout.BytesPerPixel) {
    case 2:
      return CopyMapped<2>(frame, layout, m, area, target, targetStride, 2);
    case 3:
      return CopyMapped<3>(frame, layout, m, area, target, targetStride, 3);
    case 4:
      return CopyMapped<4>(frame, layout, m, area, target, targetStride, 4);
    default:
      return CopyMapped<0>(frame, layout, m, area, target, targetStride, layout.BytesPerPixel);
  }
}

bool OlderProtocolsWanted() {
  const char* wanted = std::getenv("QUORVANE_WAYLAND_PROTOCOLS");
  return wanted && std::string_view(wanted) == "wlr";
}

std::optional<std::uint32_t> ChosenShmFormat(const std::vector<std::uint32_t>& offered) {
  for (std::uint32_t format : offered)
    if (FormatOfShm(format)) return format;
  if (!offered.empty()) return offered.front();
  return std::nullopt;
}

const Output* PrimaryOutput(const std::vector<Output>& outputs) {
  auto ready =
      std::find_if(outputs.begin(), outputs.end(), [](const Output& o) { return o.Ready; });
  return ready == outputs.end() ? nullptr : &*ready;
}

namespace {

// One wl_output and what it said of itself. Its address is the listener's data: never moved.
struct OutputState {
  wl_output* Proxy = nullptr;
  std::uint32_t Version = 0;
  wayland::Output Info;
  int PendingWidth = 0, PendingHeight = 0;
  std::uint32_t PendingTransform = WL_OUTPUT_TRANSFORM_NORMAL;
  std::optional<std::uint32_t> ShmFormat;  // of its frames, asked once per mode
  ~OutputState() { wayland::ReleaseOutput(Proxy, Version); }
};

// What the compositor says of one frame while it is being made.
struct FrameState {
  std::uint32_t Format = 0;
  int Width = 0, Height = 0, Stride = 0;
  bool HaveShm = false, BufferDone = false, YInvert = false, Ready = false, Failed = false;
  std::optional<std::uint32_t> Transform;  // of the buffer, where the protocol says it
  // image-copy-capture: why the frame failed; its session ended (the source went)
  std::uint32_t FailureReason = 0;
  bool Stopped = false;
};

// One frame of an output on either protocol, destroyed however the grab ends: first the
// compositor describes the buffer it wants (Described), then copies into the one given (Copy).
class Frame {
 public:
  virtual ~Frame() = default;
  Frame() = default;
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;
  const FrameState& State() const { return state_; }
  virtual bool Described() const = 0;
  virtual void Copy(wl_buffer* buffer) = 0;

 protected:
  static FrameState& Of(void* data) { return *static_cast<FrameState*>(data); }
  FrameState state_;
};

// wlroots' screencopy: the frame object describes its buffer and is copied into it.
class ScreencopyFrame : public Frame {
 public:
  ScreencopyFrame(zwlr_screencopy_manager_v1* manager, std::uint32_t version, wl_output* output,
                  bool pointer = false)
      : proxy_(zwlr_screencopy_manager_v1_capture_output(manager, pointer ? 1 : 0, output)),
        version_(version) {
    if (!proxy_) throw EOutOfResources(SOutOfResources);
    zwlr_screencopy_frame_v1_add_listener(proxy_, &kListener, &state_);
  }
  ~ScreencopyFrame() override { zwlr_screencopy_frame_v1_destroy(proxy_); }
  // Version 3 ends the list of buffer types with buffer_done; before it shm is the only one.
  bool Described() const override { return version_ >= 3 ? state_.BufferDone : state_.HaveShm; }
  void Copy(wl_buffer* buffer) override { zwlr_screencopy_frame_v1_copy(proxy_, buffer); }

 private:
  static void OnBuffer(void* d, zwlr_screencopy_frame_v1*, std::uint32_t format, std::uint32_t w,
                       std::uint32_t h, std::uint32_t stride) {
    FrameState& s = Of(d);
    s.Format = format;
    s.Width = static_cast<int>(w);
    s.Height = static_cast<int>(h);
    s.Stride = static_cast<int>(stride);
    s.HaveShm = true;
  }
  static void OnFlags(void* d, zwlr_screencopy_frame_v1*, std::uint32_t flags) {
    Of(d).YInvert = (flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT) != 0;
  }
  static void OnReady(void* d, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t,
                      std::uint32_t) {
    Of(d).Ready = true;
  }
  static void OnFailed(void* d, zwlr_screencopy_frame_v1*) { Of(d).Failed = true; }
  static void OnDamage(void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t,
                       std::uint32_t, std::uint32_t) {}
  static void OnDmabuf(void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t,
                       std::uint32_t) {}
  static void OnBufferDone(void* d, zwlr_screencopy_frame_v1*) { Of(d).BufferDone = true; }
  static constexpr zwlr_screencopy_frame_v1_listener kListener = {
      OnBuffer, OnFlags, OnReady, OnFailed, OnDamage, OnDmabuf, OnBufferDone};

  zwlr_screencopy_frame_v1* proxy_;
  std::uint32_t version_;
};

// image-copy-capture: a source (an output, a window), a session on it that lists the buffer sizes
// and formats it takes (the rows are the client's to choose), then one frame of that session.
class ImageCopyFrame : public Frame {
 public:
  // Of `source`, which the frame owns from now on: an output's or a window's.
  ImageCopyFrame(ext_image_copy_capture_manager_v1* manager, ext_image_capture_source_v1* source,
                 bool pointer = false)
      : source_(source) {
    if (!source_) throw EOutOfResources(SOutOfResources);
    session_ = ext_image_copy_capture_manager_v1_create_session(
        manager, source_, pointer ? EXT_IMAGE_COPY_CAPTURE_MANAGER_V1_OPTIONS_PAINT_CURSORS : 0);
    if (!session_) throw EOutOfResources(SOutOfResources);
    ext_image_copy_capture_session_v1_add_listener(session_, &kSessionListener, this);
  }
  ~ImageCopyFrame() override {
    if (frame_) ext_image_copy_capture_frame_v1_destroy(frame_);
    if (session_) ext_image_copy_capture_session_v1_destroy(session_);
    ext_image_capture_source_v1_destroy(source_);
  }
  bool Described() const override { return state_.BufferDone; }
  void Copy(wl_buffer* buffer) override {
    // A session has one frame at a time: a failed one goes before the next is asked for.
    if (frame_) ext_image_copy_capture_frame_v1_destroy(frame_);
    state_.Ready = state_.Failed = false;
    state_.FailureReason = 0;
    frame_ = ext_image_copy_capture_session_v1_create_frame(session_);
    if (!frame_) throw EOutOfResources(SOutOfResources);
    ext_image_copy_capture_frame_v1_add_listener(frame_, &kFrameListener, &state_);
    ext_image_copy_capture_frame_v1_attach_buffer(frame_, buffer);
    // The whole buffer is new to the compositor: it must fill all of it.
    ext_image_copy_capture_frame_v1_damage_buffer(frame_, 0, 0, state_.Width, state_.Height);
    ext_image_copy_capture_frame_v1_capture(frame_);
  }

 private:
  static ImageCopyFrame& Self(void* data) { return *static_cast<ImageCopyFrame*>(data); }
  static void OnBufferSize(void* d, ext_image_copy_capture_session_v1*, std::uint32_t w,
                           std::uint32_t h) {
    FrameState& s = Self(d).state_;
    s.Width = static_cast<int>(std::min<std::uint32_t>(w, 1u << 16));
    s.Height = static_cast<int>(std::min<std::uint32_t>(h, 1u << 16));
  }
  static void OnShmFormat(void* d, ext_image_copy_capture_session_v1*, std::uint32_t format) {
    Self(d).offered_.push_back(format);
  }
  static void OnDmabufDevice(void*, ext_image_copy_capture_session_v1*, wl_array*) {}
  static void OnDmabufFormat(void*, ext_image_copy_capture_session_v1*, std::uint32_t,
                             wl_array*) {}
  // The constraints are complete: the first format this program can read, rows packed.
  static void OnDone(void* d, ext_image_copy_capture_session_v1*) {
    ImageCopyFrame& self = Self(d);
    FrameState& s = self.state_;
    if (const auto format = wayland::ChosenShmFormat(self.offered_)) {
      s.Format = *format;
      s.HaveShm = true;
      const auto pixel = wayland::FormatOfShm(*format);
      s.Stride = s.Width * (pixel ? pixel->BitsPerPixel / 8 : 4);
    }
    self.offered_.clear();  // a later burst (a new mode) lists them all again
    s.BufferDone = true;
  }
  static void OnStopped(void* d, ext_image_copy_capture_session_v1*) {
    Self(d).state_.Failed = Self(d).state_.Stopped = true;
  }
  static constexpr ext_image_copy_capture_session_v1_listener kSessionListener = {
      OnBufferSize, OnShmFormat, OnDmabufDevice, OnDmabufFormat, OnDone, OnStopped};

  static void OnTransform(void* d, ext_image_copy_capture_frame_v1*, std::uint32_t transform) {
    Of(d).Transform = transform;
  }
  static void OnDamage(void*, ext_image_copy_capture_frame_v1*, std::int32_t, std::int32_t,
                       std::int32_t, std::int32_t) {}
  static void OnPresentationTime(void*, ext_image_copy_capture_frame_v1*, std::uint32_t,
                                 std::uint32_t, std::uint32_t) {}
  static void OnReady(void* d, ext_image_copy_capture_frame_v1*) { Of(d).Ready = true; }
  static void OnFailed(void* d, ext_image_copy_capture_frame_v1*, std::uint32_t reason) {
    Of(d).Failed = true;
    Of(d).FailureReason = reason;
  }
  static constexpr ext_image_copy_capture_frame_v1_listener kFrameListener = {
      OnTransform, OnDamage, OnPresentationTime, OnReady, OnFailed};

  ext_image_capture_source_v1* source_;
  ext_image_copy_capture_session_v1* session_ = nullptr;
  ext_image_copy_capture_frame_v1* frame_ = nullptr;
  std::vector<std::uint32_t> offered_;
};

// A memfd of one frame's size, mapped here and offered to the compositor as a wl_buffer. The
// mapping outlives the wl_buffer: it becomes the bitmap's pixels.
class ShmFrameBuffer {
 public:
  ShmFrameBuffer(wl_shm* shm, const FrameState& frame)
      : size_(static_cast<std::size_t>(frame.Stride) * static_cast<std::size_t>(frame.Height)) {
    const int fd = memfd_create("quorvane-frame", MFD_CLOEXEC);
    if (fd < 0) throw EOutOfResources(std::string(SOutOfResources) + ": " + std::strerror(errno));
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    if (ftruncate(fd, static_cast<off_t>(size_)) != 0)
      throw EOutOfResources(std::string(SOutOfResources) + ": " + std::strerror(errno));
    void* address = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (address == MAP_FAILED)
      throw EOutOfResources(std::string(SOutOfResources) + ": " + std::strerror(errno));
    data_ = static_cast<std::uint8_t*>(address);
    // The pool only lends the descriptor to the compositor, which keeps a mapping of its own.
    wl_shm_pool* pool = wl_shm_create_pool(shm, fd, static_cast<std::int32_t>(size_));
    buffer_ =
        wl_shm_pool_create_buffer(pool, 0, frame.Width, frame.Height, frame.Stride, frame.Format);
    wl_shm_pool_destroy(pool);
  }
  ~ShmFrameBuffer() {
    if (buffer_) wl_buffer_destroy(buffer_);
    if (data_) munmap(data_, size_);
  }
  ShmFrameBuffer(const ShmFrameBuffer&) = delete;
  ShmFrameBuffer& operator=(const ShmFrameBuffer&) = delete;

  wl_buffer* Buffer() const { return buffer_; }
  std::uint8_t* Data() const { return data_; }
  // Gives the mapping away, to be unmapped by whoever holds it; the wl_buffer goes now.
  std::pair<std::uint8_t*, std::size_t> TakeMapping() {
    wl_buffer_destroy(buffer_);
    buffer_ = nullptr;
    return {std::exchange(data_, nullptr), size_};
  }

 private:
  std::size_t size_;
  std::uint8_t* data_ = nullptr;
  wl_buffer* buffer_ = nullptr;
};

// One window of the compositor's toplevel list, as it describes itself. Its address is the
// listener's data: never moved.
struct ToplevelState {
  ext_foreign_toplevel_handle_v1* Proxy = nullptr;
  wayland::TToplevel Info, Pending;
  bool Closed = false;
  ~ToplevelState() {
    if (Proxy) ext_foreign_toplevel_handle_v1_destroy(Proxy);
  }
};

class WaylandScreen : public ScreenDevice {
 public:
  ~WaylandScreen() override { Close(); }

  // The windows the compositor lists, in its order.
  std::vector<wayland::TToplevel> Toplevels() {
    Windows();
    std::vector<wayland::TToplevel> list;
    for (const auto& t : toplevels_)
      if (!t->Closed && !t->Info.Identifier.empty()) list.push_back(t->Info);
    return list;
  }

  // The content of the window whose identifier is `identifier`, as the compositor draws it (its
  // own decorations with it, where it draws them on the window's surfaces).
  std::shared_ptr<PixelBuffer> ReadToplevel(const std::string& identifier) {
    Windows();
    const auto found = std::find_if(toplevels_.begin(), toplevels_.end(), [&](const auto& t) {
      return !t->Closed && t->Info.Identifier == identifier;
    });
    if (found == toplevels_.end())
      throw Exception("The Wayland compositor " + name_ + " lists no window " + Quoted(identifier));
    if (!windowSources_ || !copyManager_)
      throw Exception("The Wayland compositor " + name_ +
                      " does not let programs copy a window (it lacks the toplevel capture)");
    ImageCopyFrame frame(copyManager_, ext_foreign_toplevel_image_capture_source_manager_v1_create_source(
                                           windowSources_, (*found)->Proxy));
    const FrameState& s = frame.State();
    const std::string window = "the window " + Quoted((*found)->Info.Title);
    std::unique_ptr<ShmFrameBuffer> copied;
    std::optional<PixelFormat> format;
    // A window that changes its size meanwhile fails the frame for its buffer, and its session
    // says the new size: the copy is asked for again in that, a few times.
    for (int attempt = 0; !copied; ++attempt) {
      Wait([&] { return s.Failed || frame.Described(); });
      if ((s.Failed && attempt == 0) || s.Stopped || !s.HaveShm)
        throw Exception("The Wayland compositor did not copy " + window);
      format = wayland::FormatOfShm(s.Format);
      if (!format)
        throw Exception("The window " + Quoted((*found)->Info.Title) + " has the pixel format " +
                        wayland::ShmFormatName(s.Format) + ", which cannot be read");
      if (s.Width <= 0 || s.Height <= 0)
        throw Exception("The Wayland compositor offered no frame of " + window);
      auto buffer = std::make_unique<ShmFrameBuffer>(shm_, s);
      frame.Copy(buffer->Buffer());
      Wait([&] { return s.Ready || s.Failed; });
      if (s.Ready) {
        copied = std::move(buffer);
      } else if (s.FailureReason != EXT_IMAGE_COPY_CAPTURE_FRAME_V1_FAILURE_REASON_BUFFER_CONSTRAINTS ||
                 attempt == 3) {
        throw Exception("The Wayland compositor did not copy " + window);
      } else {
        Roundtrip();  // the session's new constraints, sent before the failure
      }
    }
    const std::uint32_t transform = s.Transform.value_or(WL_OUTPUT_TRANSFORM_NORMAL);
    const wayland::TSeenSize seen = wayland::SeenSize(transform, s.Width, s.Height);
    return Picture(*copied, s, *format, transform, Rect(0, 0, seen.Width, seen.Height));
  }

  bool Available() override {
    if (!Connect()) return false;
    ReadArrived();
    return Copies() && shm_ && wayland::PrimaryOutput(Infos());
  }

  PixelFormat Format() override {
    OutputState& primary = Primary();
    if (primary.ShmFormat) return ReadableFormat(primary.Info, *primary.ShmFormat);
    // Asking for a frame tells its format; the frame is kept for the grab that follows, which
    // copies it: one frame per grab, as the compositor's own tools ask.
    const wayland::Output output = primary.Info;
    std::unique_ptr<Frame> frame = NewFrame(primary.Proxy);
    const FrameState& s = Negotiate(*frame, output);
    pending_ = std::move(frame);
    pendingOutput_ = output;
    return ReadableFormat(output, s.Format);
  }

  int Width() override { return Available() ? Primary().Info.Width : 0; }
  int Height() override { return Available() ? Primary().Info.Height : 0; }
  // Why Available() is false, as an exception from the step that failed.
  void Explain() { Primary(); }
  // Whether the command line's overlay can be shown over the frames this device copies.
  bool OffersOverlay() { return CanShowOverlay() && Copies(); }
  // Whether the compositor can show the overlay at all, whoever reads the screen.
  bool CanShowOverlay() { return Connect() && shm_ && layerShell_; }
  TWaylandProbe Probe() {
    if (!Connect()) return TWaylandProbe::NoCompositor;
    return Copies() ? TWaylandProbe::Screencopy : TWaylandProbe::NoScreencopy;
  }

  std::shared_ptr<PixelBuffer> Read(const TRect& area) override {
    OutputState& primary = Primary();
    // A copy: the output may go away (unplugged) while the compositor is being waited for.
    const wayland::Output output = primary.Info;
    std::unique_ptr<Frame> frame = TakePending(output);
    if (!frame) frame = NewFrame(primary.Proxy);
    const FrameState& s = Negotiate(*frame, output);
    const PixelFormat format = ReadableFormat(output, s.Format);
    const wayland::TSeenSize seen = wayland::SeenSize(output.Transform, s.Width, s.Height);
    if (area.Left < 0 || area.Top < 0 || area.Right > seen.Width || area.Bottom > seen.Height)
      throw Exception("The screen changed its size during the grab (it is now " +
                      std::to_string(seen.Width) + "x" + std::to_string(seen.Height) + ")");

    ShmFrameBuffer buffer(shm_, s);
    frame->Copy(buffer.Buffer());
    Wait([&] { return s.Ready || s.Failed; });
    if (s.Failed) throw Exception(Refused(output));

    // image-copy-capture says how the buffer is turned; it is the output's own transform.
    const std::uint32_t transform = s.Transform.value_or(output.Transform);
    if (wayland::SeenSize(transform, s.Width, s.Height) != seen)
      throw Exception("The screen changed its size during the grab");
    return Picture(buffer, s, format, transform, area);
  }

 private:
  // `area` of the picture a frame copied into `buffer` shows, turned by `transform` as the user
  // sees it. The whole frame with its rows as they are seen (perhaps bottom-up) is the picture
  // itself: turned top-down in place, the mapping becomes the bitmap's pixels without a copy.
  static std::shared_ptr<PixelBuffer> Picture(ShmFrameBuffer& buffer, const FrameState& s,
                                              const PixelFormat& format, std::uint32_t transform,
                                              const TRect& area) {
    const wayland::FrameLayout layout{s.Width,   s.Height, s.Stride, format.BitsPerPixel / 8,
                                      transform, s.YInvert};
    const wayland::TFrameMapping m = wayland::MappingOf(layout);
    const wayland::TSeenSize seen = wayland::SeenSize(transform, s.Width, s.Height);
    if (area == Rect(0, 0, seen.Width, seen.Height) && m.XFromX == 1 && m.YFromX == 0) {
      if (m.YFromY < 0) wayland::FlipRows(buffer.Data(), s.Height, s.Stride);
      auto [data, size] = buffer.TakeMapping();
      return std::make_shared<PixelBuffer>(s.Width, s.Height, s.Stride, format, data,
                                           [size](std::uint8_t* p) { munmap(p, size); });
    }
    auto pixels = PixelBuffer::Allocate(area.Width(), area.Height(), format);
    wayland::CopySeen(buffer.Data(), layout, area, pixels->Data(), pixels->Stride());
    return pixels;
  }

  // The open connection, opened or reopened as needed; false when no compositor answers.
  bool Connect() {
    const std::string name = wayland::DisplayName();
    if (display_ && name == name_ && wayland::WaylandLib().wl_display_get_error(display_) == 0)
      return true;
    if (!display_ && tried_ && name == name_) return false;
    Close();
    tried_ = true;
    name_ = name;
    display_ = wayland::ConnectQuietly();
    if (!display_) return false;
    try {
      registry_ = wl_display_get_registry(display_);
      wl_registry_add_listener(registry_, &kRegistryListener, this);
      Roundtrip();  // the globals, bound as they are announced
      Roundtrip();  // what the outputs say of themselves
    } catch (const Exception&) {
      Close();
      return false;
    }
    return true;
  }

  void Close() {
    pending_.reset();
    outputs_.clear();
    toplevels_.clear();
    if (toplevelList_) ext_foreign_toplevel_list_v1_destroy(toplevelList_);
    if (windowSources_) ext_foreign_toplevel_image_capture_source_manager_v1_destroy(windowSources_);
    toplevelList_ = nullptr;
    windowSources_ = nullptr;
    if (manager_) zwlr_screencopy_manager_v1_destroy(manager_);
    if (copyManager_) ext_image_copy_capture_manager_v1_destroy(copyManager_);
    if (outputSources_) ext_output_image_capture_source_manager_v1_destroy(outputSources_);
    copyManager_ = nullptr;
    outputSources_ = nullptr;
    if (shm_) wl_shm_destroy(shm_);
    if (registry_) wl_registry_destroy(registry_);
    if (display_) wayland::WaylandLib().wl_display_disconnect(display_);
    manager_ = nullptr;
    shm_ = nullptr;
    layerShell_ = false;
    registry_ = nullptr;
    display_ = nullptr;
  }

  // Connected, with the compositor's list of windows read.
  void Windows() {
    if (!Connect())
      throw Exception(wayland::DidNotAnswer()
                          ? wayland::DidNotAnswerMessage()
                          : "Cannot connect to the Wayland compositor " + Quoted(name_));
    if (!toplevelList_)
      throw Exception("The Wayland compositor " + name_ +
                      " does not list its windows (it lacks the foreign toplevel list)");
    Roundtrip();  // the windows' descriptions, each ended by "done"
  }

  // Whether the compositor lets this client copy an output, on either protocol.
  bool Copies() const { return UsesImageCopy() || manager_; }
  // The standard protocol where the compositor has both of its parts, unless the older one is
  // asked for (QUORVANE_WAYLAND_PROTOCOLS=wlr) and offered.
  bool UsesImageCopy() const {
    if (!copyManager_ || !outputSources_) return false;
    return !(manager_ && wayland::OlderProtocolsWanted());
  }
  std::unique_ptr<Frame> NewFrame(wl_output* output, bool pointer = false) {
    if (UsesImageCopy())
      return std::make_unique<ImageCopyFrame>(
          copyManager_, ext_output_image_capture_source_manager_v1_create_source(outputSources_, output),
          pointer);
    return std::make_unique<ScreencopyFrame>(manager_, version_, output, pointer);
  }

  // One whole output as the user sees it, in its device pixels.
  std::shared_ptr<PixelBuffer> ReadOutput(const std::string& name, bool pointer) {
    Primary();  // connected, and able to copy
    const auto found = std::find_if(outputs_.begin(), outputs_.end(),
                                    [&](const auto& o) { return o->Info.Name == name; });
    if (found == outputs_.end())
      throw Exception("The Wayland compositor " + name_ + " has no output " + Quoted(name));
    const wayland::Output output = (*found)->Info;
    std::unique_ptr<Frame> frame = NewFrame((*found)->Proxy, pointer);
    const FrameState& s = Negotiate(*frame, output);
    const PixelFormat format = ReadableFormat(output, s.Format);
    ShmFrameBuffer buffer(shm_, s);
    frame->Copy(buffer.Buffer());
    Wait([&] { return s.Ready || s.Failed; });
    if (s.Failed) throw Exception(Refused(output));
    const std::uint32_t transform = s.Transform.value_or(output.Transform);
    const wayland::TSeenSize seen = wayland::SeenSize(transform, s.Width, s.Height);
    return Picture(buffer, s, format, transform, Rect(0, 0, seen.Width, seen.Height));
  }

 public:
  std::vector<TOutputInfo> Outputs() override {
    std::string error;
    const std::vector<wayland::TLayoutOutput> layout = wayland::QueryOutputLayout(error);
    if (!error.empty()) throw Exception(error);
    if (layout.empty()) throw Exception("The Wayland compositor " + name_ + " reports no output");
    Primary();
    return wayland::OutputInfos(layout);
  }

  // The protocols tell no focus: sway's IPC does (SwayIpc.h).
  std::optional<TRect> FocusedWindow() override { return SwayFocusedWindow(); }

  std::shared_ptr<PixelBuffer> ReadDesktop(const TRect& area, bool pointer) override {
    const std::vector<TOutputInfo> outputs = Outputs();
    std::vector<std::pair<std::shared_ptr<PixelBuffer>, TRect>> parts;
    const double scale = wayland::DesktopScale(outputs, area);
    for (const TOutputInfo& o : outputs)
      if (!Intersect(o.Layout, area).IsEmpty())
        parts.emplace_back(ReadOutput(o.Name, pointer), o.Layout);
    if (parts.empty()) throw Exception("No output shows the area of the desktop asked for");
    return wayland::ComposeDesktop(parts, area, scale);
  }

 private:

  std::vector<wayland::Output> Infos() const {
    std::vector<wayland::Output> infos;
    for (const auto& o : outputs_) infos.push_back(o->Info);
    return infos;
  }

  OutputState& Primary() {
    if (!Connect())
      throw Exception(wayland::DidNotAnswer()
                          ? wayland::DidNotAnswerMessage()
                          : "Cannot connect to the Wayland compositor " + Quoted(name_));
    ReadArrived();
    if (!Copies())
      throw Exception("The Wayland compositor " + name_ +
                      " does not let programs copy the screen (it lacks the screencopy protocol)");
    if (!shm_) throw Exception("The Wayland compositor " + name_ + " offers no shared memory");
    const std::vector<wayland::Output> infos = Infos();
    const wayland::Output* primary = wayland::PrimaryOutput(infos);
    if (!primary) throw Exception("The Wayland compositor " + name_ + " reports no output");
    for (const auto& o : outputs_)
      if (o->Info.Global == primary->Global) return *o;
    throw Exception(SNoCanvasHandle);  // not reached: the primary is one of them
  }

  std::string Refused(const wayland::Output& output) const {
    return "The Wayland compositor did not copy the output " +
           (output.Name.empty() ? std::string("in use") : output.Name);
  }

  PixelFormat ReadableFormat(const wayland::Output& output, std::uint32_t format) const {
    if (auto f = wayland::FormatOfShm(format)) return *f;
    throw Exception("The output " + output.Name + " has the pixel format " +
                    wayland::ShmFormatName(format) + ", which cannot be read");
  }

  // The frame that Format asked for, when it is of `output` in the mode it has now and still to
  // be had.
  std::unique_ptr<Frame> TakePending(const wayland::Output& output) {
    std::unique_ptr<Frame> frame = std::move(pending_);
    if (frame && (pendingOutput_.Global != output.Global || pendingOutput_.Width != output.Width ||
                  pendingOutput_.Height != output.Height || frame->State().Failed))
      frame.reset();
    return frame;
  }

  // Waits for the compositor to describe the frame's shared-memory buffer, which must hold its
  // rows; the format is kept for the output, for the bitmaps made before the next grab.
  const FrameState& Negotiate(const Frame& frame, const wayland::Output& output) {
    const FrameState& s = frame.State();
    Wait([&] { return s.Failed || frame.Described(); });
    if (s.Failed || !s.HaveShm) throw Exception(Refused(output));
    const auto f = wayland::FormatOfShm(s.Format);
    if (s.Width <= 0 || s.Height <= 0 ||
        (f && s.Stride < static_cast<std::int64_t>(s.Width) * f->BitsPerPixel / 8))
      throw Exception("The Wayland compositor offered a frame of " + std::to_string(s.Width) + "x" +
                      std::to_string(s.Height) + " pixels in rows of " + std::to_string(s.Stride) +
                      " bytes");
    for (const auto& o : outputs_)
      if (o->Info.Global == output.Global) o->ShmFormat = s.Format;
    return s;
  }

  [[noreturn]] void Lost() { wayland::ThrowLost(display_, name_); }

  // Handles what the compositor has sent so far, without waiting: a changed output shows here.
  void ReadArrived() {
    if (wayland::WaylandLib().wl_display_prepare_read(display_) == 0) {
      wayland::WaylandLib().wl_display_flush(display_);
      pollfd p{wayland::WaylandLib().wl_display_get_fd(display_), POLLIN, 0};
      if (poll(&p, 1, 0) > 0) {
        if (wayland::WaylandLib().wl_display_read_events(display_) < 0) Lost();
      } else {
        wayland::WaylandLib().wl_display_cancel_read(display_);
      }
    }
    if (wayland::WaylandLib().wl_display_dispatch_pending(display_) < 0) Lost();
  }

  // Sends what is queued and handles events until `done` holds (Roundtrip: until the
  // compositor has handled all of it).
  template <typename Done>
  void Wait(Done done) {
    Check(wayland::Await(
        display_, wayland::Clock::now() + support::WaitBound(wayland::kAnswerTimeout), done));
  }
  void Roundtrip() {
    Check(wayland::Roundtrip(display_,
                             wayland::Clock::now() + support::WaitBound(wayland::kAnswerTimeout)));
  }
  void Check(wayland::TAnswer answer) { wayland::CheckAnswer(answer, display_, name_); }

  static void OnGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                       std::uint32_t version) {
    auto* self = static_cast<WaylandScreen*>(data);
    const std::string_view which = interface;
    if (which == wl_shm_interface.name && !self->shm_) {
      self->shm_ = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
    } else if (which == zwlr_screencopy_manager_v1_interface.name && !self->manager_) {
      self->version_ = std::min<std::uint32_t>(version, 3);
      self->manager_ = static_cast<zwlr_screencopy_manager_v1*>(
          wl_registry_bind(registry, name, &zwlr_screencopy_manager_v1_interface, self->version_));
    } else if (which == ext_image_copy_capture_manager_v1_interface.name && !self->copyManager_) {
      self->copyManager_ = static_cast<ext_image_copy_capture_manager_v1*>(
          wl_registry_bind(registry, name, &ext_image_copy_capture_manager_v1_interface, 1));
    } else if (which == ext_output_image_capture_source_manager_v1_interface.name &&
               !self->outputSources_) {
      self->outputSources_ = static_cast<ext_output_image_capture_source_manager_v1*>(
          wl_registry_bind(registry, name, &ext_output_image_capture_source_manager_v1_interface, 1));
    } else if (which == ext_foreign_toplevel_image_capture_source_manager_v1_interface.name &&
               !self->windowSources_) {
      self->windowSources_ = static_cast<ext_foreign_toplevel_image_capture_source_manager_v1*>(
          wl_registry_bind(registry, name,
                           &ext_foreign_toplevel_image_capture_source_manager_v1_interface, 1));
    } else if (which == ext_foreign_toplevel_list_v1_interface.name && !self->toplevelList_) {
      self->toplevelList_ = static_cast<ext_foreign_toplevel_list_v1*>(
          wl_registry_bind(registry, name, &ext_foreign_toplevel_list_v1_interface, 1));
      ext_foreign_toplevel_list_v1_add_listener(self->toplevelList_, &kToplevelListListener, self);
    } else if (which == "zwlr_layer_shell_v1") {
      self->layerShell_ = true;  // the overlay's, on a connection of its own
    } else if (which == wl_output_interface.name) {
      auto output = std::make_unique<OutputState>();
      output->Version = std::min<std::uint32_t>(version, 4);
      output->Info.Global = name;
      output->Proxy = static_cast<wl_output*>(
          wl_registry_bind(registry, name, &wl_output_interface, output->Version));
      wl_output_add_listener(output->Proxy, &kOutputListener, output.get());
      self->outputs_.push_back(std::move(output));
    }
  }
  static void OnGlobalRemove(void* data, wl_registry*, std::uint32_t name) {
    auto& outputs = static_cast<WaylandScreen*>(data)->outputs_;
    std::erase_if(outputs, [name](const auto& o) { return o->Info.Global == name; });
  }
  static constexpr wl_registry_listener kRegistryListener = {OnGlobal, OnGlobalRemove};

  static void OnToplevel(void* data, ext_foreign_toplevel_list_v1*,
                         ext_foreign_toplevel_handle_v1* handle) {
    auto toplevel = std::make_unique<ToplevelState>();
    toplevel->Proxy = handle;
    ext_foreign_toplevel_handle_v1_add_listener(handle, &kToplevelListener, toplevel.get());
    static_cast<WaylandScreen*>(data)->toplevels_.push_back(std::move(toplevel));
  }
  static void OnListFinished(void*, ext_foreign_toplevel_list_v1*) {}
  static constexpr ext_foreign_toplevel_list_v1_listener kToplevelListListener = {OnToplevel,
                                                                                 OnListFinished};
  static ToplevelState& Window(void* data) { return *static_cast<ToplevelState*>(data); }
  static void OnClosed(void* data, ext_foreign_toplevel_handle_v1*) { Window(data).Closed = true; }
  static void OnToplevelDone(void* data, ext_foreign_toplevel_handle_v1*) {
    Window(data).Info = Window(data).Pending;
  }
  static void OnTitle(void* data, ext_foreign_toplevel_handle_v1*, const char* title) {
    Window(data).Pending.Title = title;
  }
  static void OnAppId(void* data, ext_foreign_toplevel_handle_v1*, const char* appId) {
    Window(data).Pending.AppId = appId;
  }
  static void OnIdentifier(void* data, ext_foreign_toplevel_handle_v1*, const char* identifier) {
    Window(data).Pending.Identifier = identifier;
  }
  static constexpr ext_foreign_toplevel_handle_v1_listener kToplevelListener = {
      OnClosed, OnToplevelDone, OnTitle, OnAppId, OnIdentifier};

  static OutputState& Of(void* data) { return *static_cast<OutputState*>(data); }
  static void OnGeometry(void* data, wl_output*, std::int32_t, std::int32_t, std::int32_t,
                         std::int32_t, std::int32_t, const char*, const char*,
                         std::int32_t transform) {
    OutputState& o = Of(data);
    o.PendingTransform = static_cast<std::uint32_t>(transform);
    if (o.Version < WL_OUTPUT_DONE_SINCE_VERSION && o.Info.Ready) Commit(o);
  }
  static void OnMode(void* data, wl_output*, std::uint32_t flags, std::int32_t width,
                     std::int32_t height, std::int32_t) {
    if (!(flags & WL_OUTPUT_MODE_CURRENT)) return;
    OutputState& o = Of(data);
    o.PendingWidth = width;
    o.PendingHeight = height;
    // Before version 2 there is no "done": each mode stands alone.
    if (o.Version < WL_OUTPUT_DONE_SINCE_VERSION) Commit(o);
  }
  static void OnDone(void* data, wl_output*) { Commit(Of(data)); }
  static void Commit(OutputState& o) {
    const wayland::TSeenSize seen =
        wayland::SeenSize(o.PendingTransform, o.PendingWidth, o.PendingHeight);
    o.Info.Width = seen.Width;
    o.Info.Height = seen.Height;
    o.Info.Transform = o.PendingTransform;
    o.Info.Ready = true;
    o.ShmFormat.reset();  // a new mode may come in another format
  }
  static void OnScale(void*, wl_output*, std::int32_t) {}
  static void OnName(void* data, wl_output*, const char* name) { Of(data).Info.Name = name; }
  static void OnDescription(void*, wl_output*, const char*) {}
  static constexpr wl_output_listener kOutputListener = {OnGeometry, OnMode, OnDone,
                                                         OnScale,    OnName, OnDescription};

  std::string name_;
  bool tried_ = false;
  bool layerShell_ = false;
  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_shm* shm_ = nullptr;
  zwlr_screencopy_manager_v1* manager_ = nullptr;
  std::uint32_t version_ = 0;
  ext_image_copy_capture_manager_v1* copyManager_ = nullptr;
  ext_output_image_capture_source_manager_v1* outputSources_ = nullptr;
  ext_foreign_toplevel_list_v1* toplevelList_ = nullptr;
  ext_foreign_toplevel_image_capture_source_manager_v1* windowSources_ = nullptr;
  std::vector<std::unique_ptr<OutputState>> outputs_;
  std::vector<std::unique_ptr<ToplevelState>> toplevels_;
  std::unique_ptr<Frame> pending_;  // negotiated by Format, not yet copied
  wayland::Output pendingOutput_;   // as it was when pending_ was asked for
};

}  // namespace

std::unique_ptr<ScreenDevice> MakeWaylandScreenDevice() {
  return std::make_unique<WaylandScreen>();
}

std::vector<wayland::TToplevel> WaylandToplevels(ScreenDevice& device) {
  auto* wayland = dynamic_cast<WaylandScreen*>(&device);
  if (!wayland) throw Exception("The windows are listed by a Wayland compositor only");
  return wayland->Toplevels();
}

std::shared_ptr<PixelBuffer> ReadWaylandToplevel(ScreenDevice& device,
                                                 const std::string& identifier) {
  auto* wayland = dynamic_cast<WaylandScreen*>(&device);
  if (!wayland) throw Exception("The windows are copied by a Wayland compositor only");
  return wayland->ReadToplevel(identifier);
}

TWaylandProbe ProbeWayland(ScreenDevice& device) {
  auto* wayland = dynamic_cast<WaylandScreen*>(&device);
  return wayland ? wayland->Probe() : TWaylandProbe::NoCompositor;
}

bool WaylandOffersOverlay(ScreenDevice& device) {
  auto* wayland = dynamic_cast<WaylandScreen*>(&device);
  return wayland && wayland->OffersOverlay();
}

bool WaylandCanShowOverlay(ScreenDevice& device) {
  auto* wayland = dynamic_cast<WaylandScreen*>(&device);
  return wayland && wayland->CanShowOverlay();
}

std::string WaylandScreencopyProblem() {
  WaylandScreen probe;
  try {
    if (probe.Available()) return {};
    probe.Explain();
  } catch (const Exception& e) {
    return e.Message();
  }
  return SNoCanvasHandle;
}

}  // namespace vcl::platform::wayland

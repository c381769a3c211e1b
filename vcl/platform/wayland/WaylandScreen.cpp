// The screen device over libwayland-client and the wlroots screencopy protocol.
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

#include "screencopy-client-protocol.h"
#include "vcl/core/SysUtils.h"
#include "vcl/platform/wayland/Connect.h"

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
  ~OutputState() {
    if (!Proxy) return;
    if (Version >= WL_OUTPUT_RELEASE_SINCE_VERSION)
      wl_output_release(Proxy);
    else
      wl_output_destroy(Proxy);
  }
};

// What the compositor says of one frame while it is being made.
struct FrameState {
  std::uint32_t Format = 0;
  int Width = 0, Height = 0, Stride = 0;
  bool HaveShm = false, BufferDone = false, YInvert = false, Ready = false, Failed = false;
};

// A frame object, destroyed however the grab ends.
class Frame {
 public:
  Frame(zwlr_screencopy_manager_v1* manager, wl_output* output)
      : proxy_(zwlr_screencopy_manager_v1_capture_output(manager, 0, output)) {
    if (!proxy_) throw EOutOfResources(SOutOfResources);
    zwlr_screencopy_frame_v1_add_listener(proxy_, &kListener, &state_);
  }
  ~Frame() { zwlr_screencopy_frame_v1_destroy(proxy_); }
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;
  zwlr_screencopy_frame_v1* Proxy() const { return proxy_; }
  const FrameState& State() const { return state_; }

 private:
  static FrameState& Of(void* data) { return *static_cast<FrameState*>(data); }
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
  FrameState state_;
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

class WaylandScreen : public ScreenDevice {
 public:
  ~WaylandScreen() override { Close(); }

  bool Available() override {
    if (!Connect()) return false;
    ReadArrived();
    return manager_ && shm_ && wayland::PrimaryOutput(Infos());
  }

  PixelFormat Format() override {
    OutputState& primary = Primary();
    if (primary.ShmFormat) return ReadableFormat(primary.Info, *primary.ShmFormat);
    // Asking for a frame tells its format; the frame is kept for the grab that follows, which
    // copies it: one frame per grab, as the compositor's own tools ask.
    const wayland::Output output = primary.Info;
    auto frame = std::make_unique<Frame>(manager_, primary.Proxy);
    const FrameState& s = Negotiate(*frame, output);
    pending_ = std::move(frame);
    pendingOutput_ = output;
    return ReadableFormat(output, s.Format);
  }

  int Width() override { return Available() ? Primary().Info.Width : 0; }
  int Height() override { return Available() ? Primary().Info.Height : 0; }
  // Why Available() is false, as an exception from the step that failed.
  void Explain() { Primary(); }
  TWaylandProbe Probe() {
    if (!Connect()) return TWaylandProbe::NoCompositor;
    return manager_ ? TWaylandProbe::Screencopy : TWaylandProbe::NoScreencopy;
  }

  std::shared_ptr<PixelBuffer> Read(const TRect& area) override {
    OutputState& primary = Primary();
    // A copy: the output may go away (unplugged) while the compositor is being waited for.
    const wayland::Output output = primary.Info;
    std::unique_ptr<Frame> frame = TakePending(output);
    if (!frame) frame = std::make_unique<Frame>(manager_, primary.Proxy);
    const FrameState& s = Negotiate(*frame, output);
    const PixelFormat format = ReadableFormat(output, s.Format);
    const wayland::TSeenSize seen = wayland::SeenSize(output.Transform, s.Width, s.Height);
    if (area.Left < 0 || area.Top < 0 || area.Right > seen.Width || area.Bottom > seen.Height)
      throw Exception("The screen changed its size during the grab (it is now " +
                      std::to_string(seen.Width) + "x" + std::to_string(seen.Height) + ")");

    ShmFrameBuffer buffer(shm_, s);
    zwlr_screencopy_frame_v1_copy(frame->Proxy(), buffer.Buffer());
    Wait([&] { return s.Ready || s.Failed; });
    if (s.Failed) throw Exception(Refused(output));

    const wayland::FrameLayout layout{s.Width,          s.Height, s.Stride, format.BitsPerPixel / 8,
                                      output.Transform, s.YInvert};
    const wayland::TFrameMapping m = wayland::MappingOf(layout);
    // The whole frame with its rows as they are seen (perhaps bottom-up) is the picture itself:
    // turned top-down in place, the mapping becomes the bitmap's pixels without a copy.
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

 private:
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
    if (manager_) zwlr_screencopy_manager_v1_destroy(manager_);
    if (shm_) wl_shm_destroy(shm_);
    if (registry_) wl_registry_destroy(registry_);
    if (display_) wayland::WaylandLib().wl_display_disconnect(display_);
    manager_ = nullptr;
    shm_ = nullptr;
    registry_ = nullptr;
    display_ = nullptr;
  }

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
    if (!manager_)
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
    Wait([&] { return s.Failed || (version_ >= 3 ? s.BufferDone : s.HaveShm); });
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

  [[noreturn]] void Lost() {
    const int error = display_ ? wayland::WaylandLib().wl_display_get_error(display_) : 0;
    throw Exception("The connection to the Wayland compositor " + name_ + " was lost" +
                    (error ? std::string(" (") + std::strerror(error) + ")" : std::string()));
  }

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
  void Check(wayland::TAnswer answer) {
    if (answer == wayland::TAnswer::Lost) Lost();
    if (answer == wayland::TAnswer::NoAnswer) throw Exception(wayland::DidNotAnswerMessage());
  }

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
  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_shm* shm_ = nullptr;
  zwlr_screencopy_manager_v1* manager_ = nullptr;
  std::uint32_t version_ = 0;
  std::vector<std::unique_ptr<OutputState>> outputs_;
  std::unique_ptr<Frame> pending_;  // negotiated by Format, not yet copied
  wayland::Output pendingOutput_;   // as it was when pending_ was asked for
};

}  // namespace

std::unique_ptr<ScreenDevice> MakeWaylandScreenDevice() {
  return std::make_unique<WaylandScreen>();
}

TWaylandProbe ProbeWayland(ScreenDevice& device) {
  auto* wayland = dynamic_cast<WaylandScreen*>(&device);
  return wayland ? wayland->Probe() : TWaylandProbe::NoCompositor;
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

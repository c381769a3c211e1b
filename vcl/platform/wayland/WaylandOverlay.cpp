// The overlay on a connection of its own: the grab's device has already read the outputs, and the
// surfaces need none of its objects. One layer surface an output, each showing its part of the
// picture; the marking is one, in the picture's pixels. Two buffers in shared memory take turns
// on each surface; each is brought up to date only where it differs from what is to be shown
// (RegionMarking's rectangles), and the compositor is told of only the rectangles that changed
// since the surface's last frame.
#include "vcl/platform/wayland/WaylandOverlay.h"

#include <linux/input-event-codes.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/timerfd.h>
#include <unistd.h>

// libwayland-client, before the protocols that call it.
#include "vcl/platform/wayland/WaylandLib.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "layer-shell-client-protocol.h"
#include "vcl/core/Pixels.h"
#include "vcl/core/RegionMarking.h"
#include "vcl/core/SysUtils.h"
#include "vcl/platform/support/Deadline.h"
#include "vcl/platform/wayland/Connect.h"
#include "vcl/platform/wayland/WaylandScreen.h"
#include "viewporter-client-protocol.h"
#include "xdg-output-client-protocol.h"
#include "xdg-shell-client-protocol.h"

namespace vcl::platform::wayland {

std::optional<std::uint32_t> ShmOfFormat(const PixelFormat& format) {
  for (std::uint32_t shm :
       {WL_SHM_FORMAT_XRGB8888, WL_SHM_FORMAT_XBGR8888, WL_SHM_FORMAT_RGBX8888,
        WL_SHM_FORMAT_BGRX8888, WL_SHM_FORMAT_XRGB2101010, WL_SHM_FORMAT_XBGR2101010,
        WL_SHM_FORMAT_RGB888, WL_SHM_FORMAT_BGR888, WL_SHM_FORMAT_RGB565, WL_SHM_FORMAT_BGR565,
        WL_SHM_FORMAT_XRGB1555, WL_SHM_FORMAT_XBGR1555})
    if (FormatOfShm(shm) == format) return shm;
  return std::nullopt;
}

const Output* OverlayOutput(const std::vector<Output>& outputs, int width, int height,
                            std::string_view grabbed) {
  const auto fits = [&](const Output& o) {
    return o.Ready && ((o.Width == width && o.Height == height) ||
                       (o.Width == height && o.Height == width));
  };
  if (!grabbed.empty()) {
    const auto named = std::find_if(outputs.begin(), outputs.end(),
                                    [&](const Output& o) { return o.Name == grabbed && fits(o); });
    if (named != outputs.end()) return &*named;
  }
  const Output* primary = PrimaryOutput(outputs);
  if (primary && fits(*primary)) return primary;
  const auto fitting = std::find_if(outputs.begin(), outputs.end(), fits);
  return fitting != outputs.end() ? &*fitting : primary;
}

int DevicePixel(double logical, int logicalSize, int deviceSize) {
  if (logicalSize <= 0 || deviceSize <= 0) return 0;
  const int pixel = static_cast<int>(std::floor(logical * deviceSize / logicalSize));
  return std::clamp(pixel, 0, deviceSize - 1);
}

namespace {

struct TNamedKey {
  const char* Keysym;
  std::uint32_t Value;  // the keysym's number, which a keymap may write instead (0xff1b)
  std::uint32_t Evdev;
  TOverlayKey Key;
};
constexpr TNamedKey kNamedKeys[] = {
    {"Escape", 0xff1b, KEY_ESC, TOverlayKey::Escape},
    {"Left", 0xff51, KEY_LEFT, TOverlayKey::Left},
    {"Right", 0xff53, KEY_RIGHT, TOverlayKey::Right},
    {"Up", 0xff52, KEY_UP, TOverlayKey::Up},
    {"Down", 0xff54, KEY_DOWN, TOverlayKey::Down},
    {"Return", 0xff0d, KEY_ENTER, TOverlayKey::Mark},
    {"KP_Enter", 0xff8d, KEY_KPENTER, TOverlayKey::Mark},
    {"space", 0x20, KEY_SPACE, TOverlayKey::Mark},
    {"Shift_L", 0xffe1, KEY_LEFTSHIFT, TOverlayKey::Shift},
    {"Shift_R", 0xffe2, KEY_RIGHTSHIFT, TOverlayKey::Shift},
};

// A keysym written as its number ("0xff53", "65363"); nullopt for a name.
std::optional<std::uint32_t> KeysymNumber(std::string_view keysym) {
  int base = 10;
  if (keysym.size() > 2 && keysym[0] == '0' && (keysym[1] == 'x' || keysym[1] == 'X')) {
    base = 16;
    keysym.remove_prefix(2);
  }
  if (keysym.empty() || keysym.size() > 8) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : keysym) {
    int digit = -1;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    if (digit < 0) return std::nullopt;
    value = value * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(digit);
  }
  return value;
}

bool IsNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '+' || c == '-';
}

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The section `xkb_NAME "..." { ... };` of a keymap, without its braces; empty when missing.
std::string_view Section(std::string_view keymap, std::string_view name) {
  const std::size_t at = keymap.find(name);
  if (at == std::string_view::npos) return {};
  const std::size_t open = keymap.find('{', at);
  if (open == std::string_view::npos) return {};
  int depth = 0;
  for (std::size_t i = open; i < keymap.size(); ++i) {
    if (keymap[i] == '{') ++depth;
    if (keymap[i] == '}' && --depth == 0) return keymap.substr(open + 1, i - open - 1);
  }
  return {};
}

// The first keysym of a key's symbols: the first level of the first group, in
// `key <NAME> { [ Escape ] };` or `key <NAME> { type= "...", symbols[Group1]= [ Escape ] };`.
std::string_view FirstKeysym(std::string_view body) {
  for (std::size_t at = body.find('['); at != std::string_view::npos; at = body.find('[', at + 1)) {
    const std::size_t close = body.find(']', at);
    if (close == std::string_view::npos) return {};
    const std::string_view inside = body.substr(at + 1, close - at - 1);
    if (inside.substr(0, 5) == "Group") continue;  // symbols[Group1]
    return Trimmed(inside.substr(0, inside.find(',')));
  }
  return {};
}

}  // namespace

TKeyCodes::TKeyCodes() {
  for (const TNamedKey& k : kNamedKeys) entries_.push_back({k.Evdev, k.Key});
}

void TKeyCodes::Read(std::string_view keymap) {
  // The key names' XKB codes, `<ESC> = 9;`; a wl_keyboard's codes are those less 8.
  std::vector<std::pair<std::string_view, std::uint32_t>> codes;
  const std::string_view keycodes = Section(keymap, "xkb_keycodes");
  for (std::size_t at = keycodes.find('<'); at != std::string_view::npos;
       at = keycodes.find('<', at + 1)) {
    const std::size_t close = keycodes.find('>', at);
    if (close == std::string_view::npos) break;
    const std::string_view name = keycodes.substr(at + 1, close - at - 1);
    std::size_t p = close + 1;
    while (p < keycodes.size() && keycodes[p] == ' ') ++p;
    if (p >= keycodes.size() || keycodes[p] != '=') continue;
    ++p;
    while (p < keycodes.size() && keycodes[p] == ' ') ++p;
    std::uint32_t code = 0;
    bool digits = false;
    for (; p < keycodes.size() && keycodes[p] >= '0' && keycodes[p] <= '9'; ++p, digits = true)
      code = code * 10 + static_cast<std::uint32_t>(keycodes[p] - '0');
    if (digits && code >= 8) codes.emplace_back(name, code - 8);
  }
  std::vector<TEntry> found;
  const std::string_view symbols = Section(keymap, "xkb_symbols");
  for (std::size_t at = symbols.find("key"); at != std::string_view::npos;
       at = symbols.find("key", at + 3)) {
    if (at > 0 && IsNameChar(symbols[at - 1])) continue;
    const std::size_t open = symbols.find('<', at), close = symbols.find('>', at);
    const std::size_t body = symbols.find('{', at), end = symbols.find('}', at);
    if (open == std::string_view::npos || close == std::string_view::npos ||
        body == std::string_view::npos || end == std::string_view::npos || body > end ||
        Trimmed(symbols.substr(at + 3, open - at - 3)) != "")
      continue;
    const std::string_view name = symbols.substr(open + 1, close - open - 1);
    const std::string_view keysym = FirstKeysym(symbols.substr(body + 1, end - body - 1));
    const auto code =
        std::find_if(codes.begin(), codes.end(), [&](const auto& c) { return c.first == name; });
    if (code == codes.end()) continue;
    const std::optional<std::uint32_t> number = KeysymNumber(keysym);
    for (const TNamedKey& k : kNamedKeys)
      if (keysym == k.Keysym || number == k.Value) found.push_back({code->second, k.Key});
    at = end;
  }
  // A keymap that names none of them leaves evdev's numbering; one that names any is the whole
  // truth, since its other codes may be anything.
  if (!found.empty()) entries_ = std::move(found);
}

TOverlayKey TKeyCodes::KeyOf(std::uint32_t code) const {
  for (const TEntry& e : entries_)
    if (e.Code == code) return e.Key;
  return TOverlayKey::None;
}

namespace {

// One buffer of the surface: a memfd of the picture's size, mapped here, and what it shows.
struct TSurfaceBuffer {
  std::uint8_t* Data = nullptr;
  std::size_t Size = 0;
  wl_buffer* Buffer = nullptr;
  bool Busy = false;                  // the compositor reads it until it releases it
  std::optional<TMarkScene> Showing;  // none before it was first drawn
  ~TSurfaceBuffer() {
    if (Buffer) wl_buffer_destroy(Buffer);
    if (Data) munmap(Data, Size);
  }
};

struct TOverlayOutput {
  wl_output* Proxy = nullptr;
  std::uint32_t Version = 0;
  wayland::Output Info;
  int Scale = 1, PendingScale = 1;
  zxdg_output_v1* Xdg = nullptr;  // asked for its name where wl_output has none
  ~TOverlayOutput() {
    if (Xdg) zxdg_output_v1_destroy(Xdg);
    wayland::ReleaseOutput(Proxy, Version);
  }
};

class TOverlay;

// One output's layer surface and the part of the picture it shows.
struct TOverlaySurface {
  TOverlay* Overlay = nullptr;
  TOverlayOutput* Output = nullptr;
  TRect InPicture;
  wl_surface* Surface = nullptr;
  zwlr_layer_surface_v1* Layer = nullptr;
  xdg_surface* XdgSurface = nullptr;  // where the compositor has no layer shell
  xdg_toplevel* Toplevel = nullptr;
  std::optional<TPoint> PendingSize;  // the toplevel's full-screen size, till acknowledged
  wp_viewport* Viewport = nullptr;
  wl_callback* Frame = nullptr;  // the pending frame's
  int LogicalWidth = 0, LogicalHeight = 0;
  bool Configured = false, FramePending = false;
  TSurfaceBuffer Buffers[2];
  int Stride = 0;
  std::optional<TMarkScene> Committed;
  ~TOverlaySurface() {
    for (TSurfaceBuffer& b : Buffers) {
      if (b.Buffer) wl_buffer_destroy(b.Buffer);
      b.Buffer = nullptr;
    }
    // A frame asked for as the marking ended is never answered now.
    if (Frame) wl_callback_destroy(Frame);
    if (Viewport) wp_viewport_destroy(Viewport);
    if (Layer) zwlr_layer_surface_v1_destroy(Layer);
    if (Toplevel) xdg_toplevel_destroy(Toplevel);
    if (XdgSurface) xdg_surface_destroy(XdgSurface);
    if (Surface) wl_surface_destroy(Surface);
  }
};

// A held arrow key again and again, at the keyboard's rate after its delay (wl_keyboard's
// repeat_info), through a timer the overlay's loop polls beside the connection.
class TKeyRepeat {
 public:
  TKeyRepeat() : fd_(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)) {}
  ~TKeyRepeat() {
    if (fd_ >= 0) ::close(fd_);
  }
  TKeyRepeat(const TKeyRepeat&) = delete;
  TKeyRepeat& operator=(const TKeyRepeat&) = delete;

  int Fd() const { return fd_; }
  void SetRate(int perSecond, int delayMs) {
    rate_ = std::max(0, perSecond);
    delay_ = std::max(0, delayMs);
  }
  // `key` went down: it repeats from the delay on, where the keyboard repeats at all.
  void Start(std::uint32_t key, wayland::TOverlayKey which) {
    Stop();
    if (rate_ <= 0 || fd_ < 0) return;
    key_ = key;
    which_ = which;
    Arm(Spec(delay_ > 0 ? delay_ * 1'000'000LL : 1, 1'000'000'000LL / rate_));
  }
  // A key went up: the one that repeats stops.
  void Released(std::uint32_t key) {
    if (key == key_) Stop();
  }
  void Stop() {
    if (which_ == wayland::TOverlayKey::None) return;
    which_ = wayland::TOverlayKey::None;
    Arm({});
  }
  // How many times the held key repeated since the last call (none for no key held).
  std::uint64_t Take(wayland::TOverlayKey& which) {
    std::uint64_t count = 0;
    if (fd_ < 0 || ::read(fd_, &count, sizeof count) != sizeof count) return 0;
    which = which_;
    return which_ == wayland::TOverlayKey::None ? 0 : count;
  }

 private:
  static itimerspec Spec(long long first, long long every) {
    itimerspec spec{};
    spec.it_value = {static_cast<time_t>(first / 1'000'000'000),
                     static_cast<long>(first % 1'000'000'000)};
    spec.it_interval = {static_cast<time_t>(every / 1'000'000'000),
                        static_cast<long>(every % 1'000'000'000)};
    return spec;
  }
  void Arm(const itimerspec& spec) {
    if (fd_ >= 0) timerfd_settime(fd_, 0, &spec, nullptr);
  }
  int fd_;
  int rate_ = 0, delay_ = 0;
  std::uint32_t key_ = 0;
  wayland::TOverlayKey which_ = wayland::TOverlayKey::None;
};

class TOverlay {
 public:
  TOverlay(const PixelBuffer& frozen, const std::vector<TOverlayScreen>& screens,
           const std::string& grabbed, const std::function<void()>& shown)
      : frozen_(&frozen),
        screens_(screens),
        grabbed_(grabbed),
        shown_(shown),
        marking_(frozen.Width(), frozen.Height()) {
    for (const TOverlayScreen& s : screens) parts_.push_back(s.InPicture);
  }
  ~TOverlay() { Close(); }

  std::optional<TRect> Run() {
    Connect();
    MakeSurfaces();
    const auto bound = [] {
      return wayland::Clock::now() + support::WaitBound(wayland::kAnswerTimeout);
    };
    Check(wayland::Await(display_, bound(), [&] { return AllConfigured() || closed_ || windowed_; }));
    if (closed_) return std::nullopt;
    // A window beside others would not lie under the pointer as the picture does.
    if (windowed_)
      throw Exception("The Wayland compositor " + wayland::DisplayName() +
                      " does not show the selection full-screen (QUORVANE_SELECT=window "
                      "selects in a window)");
    ShowableFormat();
    for (auto& surface : surfaces_) MakeBuffers(*surface);
    for (auto& surface : surfaces_) Draw(*surface);
    Check(wayland::Await(display_, bound(), [&] { return NoFramePending() || closed_; }));
    if (shown_) shown_();
    // The user takes the time they need: no bound from here on.
    while (!marking_.Done() && !closed_) {
      const TMarkScene scene = Scene();
      for (auto& surface : surfaces_)
        if (!surface->FramePending && Dirty(*surface, scene)) Draw(*surface);
      Dispatch();
    }
    if (closed_ || marking_.State() != TRegionMarking::TState::Marked) return std::nullopt;
    return marking_.Box();
  }

  // A surface's events: configured, closed, its frame shown.
  void Configured(TOverlaySurface& surface, std::uint32_t width, std::uint32_t height) {
    if (surface.Configured) return;  // the size is the picture's, whatever comes later
    surface.LogicalWidth = static_cast<int>(width);
    surface.LogicalHeight = static_cast<int>(height);
    surface.Configured = true;
  }
  void Closed() { closed_ = true; }
  void Windowed() { windowed_ = true; }

 private:
  bool AllConfigured() const {
    return std::all_of(surfaces_.begin(), surfaces_.end(),
                       [](const auto& s) { return s->Configured; });
  }
  bool NoFramePending() const {
    return std::none_of(surfaces_.begin(), surfaces_.end(),
                        [](const auto& s) { return s->FramePending; });
  }

  void Connect() {
    display_ = wayland::ConnectQuietly();
    if (!display_)
      throw Exception(wayland::DidNotAnswer() ? wayland::DidNotAnswerMessage()
                                              : "Cannot connect to the Wayland compositor " +
                                                    Quoted(wayland::DisplayName()));
    registry_ = wl_display_get_registry(display_);
    wl_registry_add_listener(registry_, &kRegistryListener, this);
    Roundtrip();  // the globals
    Roundtrip();  // the outputs' descriptions
    NameOutputs();
    if (!compositor_ || !shm_ || (!layerShell_ && !wmBase_))
      throw Exception("The Wayland compositor " + wayland::DisplayName() +
                      " offers no overlay layer (it lacks the layer shell and xdg-shell)");
  }

  // Before wl_output 4 (mutter 43) an output has no name of its own; the output the grab was
  // read from is found by its xdg-output name then. Asked only where a name is looked for, so
  // that other starts take no further round trip.
  void NameOutputs() {
    if (grabbed_.empty() || !xdgOutputs_) return;
    bool asked = false;
    for (const auto& o : outputs_)
      if (o->Info.Name.empty()) {
        o->Xdg = zxdg_output_manager_v1_get_xdg_output(xdgOutputs_, o->Proxy);
        zxdg_output_v1_add_listener(o->Xdg, &kXdgOutputListener, o.get());
        asked = true;
      }
    if (asked) Roundtrip();
  }

  // The output a screen names; none named: the primary, showing all of the picture.
  TOverlayOutput& OutputNamed(const std::string& name) {
    std::vector<wayland::Output> infos;
    for (const auto& o : outputs_) infos.push_back(o->Info);
    const wayland::Output* primary =
        wayland::OverlayOutput(infos, frozen_->Width(), frozen_->Height(), grabbed_);
    for (const auto& o : outputs_)
      if (name.empty() ? primary && o->Info.Global == primary->Global : o->Info.Name == name)
        return *o;
    if (name.empty())
      throw Exception("The Wayland compositor " + wayland::DisplayName() + " reports no output");
    throw Exception("The output " + Quoted(name) + " went away before the region was marked");
  }

  void MakeSurfaces() {
    if (screens_.empty()) {
      MakeSurface(OutputNamed({}), Rect(0, 0, frozen_->Width(), frozen_->Height()));
      return;
    }
    for (const TOverlayScreen& screen : screens_)
      MakeSurface(OutputNamed(screen.Name), screen.InPicture);
  }

  void MakeSurface(TOverlayOutput& output, const TRect& inPicture) {
    auto made = std::make_unique<TOverlaySurface>();
    TOverlaySurface& s = *made;
    surfaces_.push_back(std::move(made));
    s.Overlay = this;
    s.Output = &output;
    s.InPicture = inPicture;
    s.Surface = wl_compositor_create_surface(compositor_);
    if (!layerShell_) return MakeToplevel(s);
    s.Layer = zwlr_layer_shell_v1_get_layer_surface(layerShell_, s.Surface, output.Proxy,
                                                    ZWLR_LAYER_SHELL_V1_LAYER_OVERLAY, "selection");
    zwlr_layer_surface_v1_add_listener(s.Layer, &kLayerListener, &s);
    zwlr_layer_surface_v1_set_anchor(
        s.Layer, ZWLR_LAYER_SURFACE_V1_ANCHOR_TOP | ZWLR_LAYER_SURFACE_V1_ANCHOR_BOTTOM |
                     ZWLR_LAYER_SURFACE_V1_ANCHOR_LEFT | ZWLR_LAYER_SURFACE_V1_ANCHOR_RIGHT);
    // -1: over the panels too, not beside them.
    zwlr_layer_surface_v1_set_exclusive_zone(s.Layer, -1);
    zwlr_layer_surface_v1_set_keyboard_interactivity(
        s.Layer, ZWLR_LAYER_SURFACE_V1_KEYBOARD_INTERACTIVITY_EXCLUSIVE);
    wl_surface_commit(s.Surface);
  }

  // Where there is no layer shell (GNOME): a window of the shell's, full-screen on the output,
  // which the compositor stacks over its panels while it has the focus, and which it gives the
  // focus as it maps it. Without xdg-decoration a compositor draws no frame around it.
  void MakeToplevel(TOverlaySurface& s) {
    s.XdgSurface = xdg_wm_base_get_xdg_surface(wmBase_, s.Surface);
    xdg_surface_add_listener(s.XdgSurface, &kXdgSurfaceListener, &s);
    s.Toplevel = xdg_surface_get_toplevel(s.XdgSurface);
    xdg_toplevel_add_listener(s.Toplevel, &kToplevelListener, &s);
    xdg_toplevel_set_app_id(s.Toplevel, QUORVANE_APP_ID);
    xdg_toplevel_set_title(s.Toplevel, "Quorvane selection");
    xdg_toplevel_set_fullscreen(s.Toplevel, s.Output->Proxy);
    wl_surface_commit(s.Surface);
  }

  // The same pixels, only stored otherwise where the compositor takes no buffer of the grab's
  // format: the box marked is the grab's all the same.
  void ShowableFormat() {
    const std::optional<std::uint32_t> format = wayland::ShmOfFormat(frozen_->Format());
    if (format && std::find(shmFormats_.begin(), shmFormats_.end(), *format) != shmFormats_.end())
      return;
    const int w = frozen_->Width(), h = frozen_->Height();
    converted_ = PixelBuffer::Allocate(w, h, *wayland::FormatOfShm(WL_SHM_FORMAT_XRGB8888));
    pixels::Convert(*frozen_, 0, 0, *converted_, 0, 0, w, h);
    frozen_ = converted_.get();
  }

  // The picture's part over the surface's logical size: through the viewport where the
  // compositor has one (any scale, fractional too), else as a buffer of the output's scale.
  void MakeBuffers(TOverlaySurface& s) {
    const int w = s.InPicture.Width(), h = s.InPicture.Height();
    if (viewporter_) {
      s.Viewport = wp_viewporter_get_viewport(viewporter_, s.Surface);
      wp_viewport_set_destination(s.Viewport, s.LogicalWidth, s.LogicalHeight);
    } else if (w == s.LogicalWidth * s.Output->Scale && h == s.LogicalHeight * s.Output->Scale) {
      wl_surface_set_buffer_scale(s.Surface, s.Output->Scale);
    } else {
      throw Exception(
          "The Wayland compositor cannot show the picture one to one (it lacks the "
          "viewporter)");
    }
    const auto format = wayland::ShmOfFormat(frozen_->Format());
    if (!format) throw Exception("The grab's pixel format has no Wayland name");
    const int stride = static_cast<int>(frozen_->Format().StrideFor(w));
    const std::size_t size = static_cast<std::size_t>(stride) * static_cast<std::size_t>(h);
    // The second buffer is mapped at its own offset, which must be a whole number of pages.
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t slot = (size + page - 1) / page * page;
    const int fd = memfd_create("quorvane-overlay", MFD_CLOEXEC);
    if (fd < 0) throw EOutOfResources(std::string(SOutOfResources) + ": " + std::strerror(errno));
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    if (ftruncate(fd, static_cast<off_t>(2 * slot)) != 0)
      throw EOutOfResources(std::string(SOutOfResources) + ": " + std::strerror(errno));
    wl_shm_pool* pool = wl_shm_create_pool(shm_, fd, static_cast<std::int32_t>(2 * slot));
    for (int i = 0; i < 2; ++i) {
      TSurfaceBuffer& b = s.Buffers[i];
      void* address =
          mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(i * slot));
      if (address == MAP_FAILED) {
        wl_shm_pool_destroy(pool);
        throw EOutOfResources(std::string(SOutOfResources) + ": " + std::strerror(errno));
      }
      b.Data = static_cast<std::uint8_t*>(address);
      b.Size = size;
      b.Buffer = wl_shm_pool_create_buffer(pool, static_cast<std::int32_t>(i * slot), w, h, stride,
                                           *format);
      wl_buffer_add_listener(b.Buffer, &kBufferListener, &b);
    }
    wl_shm_pool_destroy(pool);
    s.Stride = stride;
  }

  // Nothing over the picture until the pointer or a key says where: a compositor may send the
  // pointer's position only once it moves.
  TMarkScene Scene() const {
    return located_ ? SceneOf(marking_, frozen_->Width(), frozen_->Height(), parts_) : TMarkScene{};
  }

  static bool Dirty(const TOverlaySurface& s, const TMarkScene& scene) {
    return !s.Committed || !SameScene(*s.Committed, scene);
  }
  static bool SameScene(const TMarkScene& a, const TMarkScene& b) {
    return a.Crosshair == b.Crosshair && a.Band == b.Band && a.Loupe == b.Loupe &&
           a.LoupeCenter == b.LoupeCenter && a.Text == b.Text;
  }

  // The scene into a free buffer of the surface, where it differs from what that buffer shows,
  // and that buffer to the compositor with the rectangles that differ from the last frame.
  void Draw(TOverlaySurface& s) {
    const int w = frozen_->Width(), h = frozen_->Height();
    const TRect& part = s.InPicture;
    const TMarkScene scene = Scene();
    // A change on another output only: what this surface shows is the scene's already.
    std::vector<TRect> damage;
    if (s.Committed) {
      damage = RectsWithin(ChangedRects(*s.Committed, scene, w, h), part);
      if (damage.empty()) {
        s.Committed = scene;
        return;
      }
    }
    TSurfaceBuffer* free = nullptr;
    for (TSurfaceBuffer& b : s.Buffers)
      if (!b.Busy) free = &b;
    if (!free) return;
    PixelBuffer pixels(part.Width(), part.Height(), s.Stride, frozen_->Format(), free->Data,
                       [](std::uint8_t*) {});
    UpdatePart(*frozen_, free->Showing, scene, part, pixels);
    free->Showing = scene;
    wl_surface_attach(s.Surface, free->Buffer, 0, 0);
    // At a fractional scale KWin 5.27 updates its copy of the buffer wrongly from any damage
    // smaller than the surface (the crosshair's column never shows), whether said in buffer
    // or in logical pixels: there the whole surface is damaged, which costs the compositor a
    // full upload a frame and shows every frame right.
    const int pw = part.Width(), ph = part.Height();
    const bool wholeScale = s.LogicalWidth > 0 && s.LogicalHeight > 0 && pw % s.LogicalWidth == 0 &&
                            ph % s.LogicalHeight == 0 &&
                            pw / s.LogicalWidth == ph / s.LogicalHeight;
    if (s.Committed && wholeScale &&
        wl_proxy_get_version(reinterpret_cast<wl_proxy*>(s.Surface)) >= 4) {
      for (const TRect& r : damage)
        wl_surface_damage_buffer(s.Surface, r.Left - part.Left, r.Top - part.Top, r.Width(),
                                 r.Height());
    } else {
      wl_surface_damage(s.Surface, 0, 0, s.LogicalWidth, s.LogicalHeight);
    }
    s.Frame = wl_surface_frame(s.Surface);
    wl_callback_add_listener(s.Frame, &kFrameListener, &s);
    s.FramePending = true;
    wl_surface_commit(s.Surface);
    free->Busy = true;
    s.Committed = scene;
  }

  // Waits for the compositor's next events, as long as it takes, and handles them.
  void Dispatch() {
    const wayland::TWaylandLib& lib = wayland::WaylandLib();
    if (lib.wl_display_dispatch_pending(display_) < 0) Lost();
    while (lib.wl_display_prepare_read(display_) != 0)
      if (lib.wl_display_dispatch_pending(display_) < 0) Lost();
    if (lib.wl_display_flush(display_) < 0 && errno != EAGAIN) {
      lib.wl_display_cancel_read(display_);
      Lost();
    }
    pollfd p[2] = {{lib.wl_display_get_fd(display_), POLLIN, 0}, {repeat_.Fd(), POLLIN, 0}};
    if (::poll(p, repeat_.Fd() >= 0 ? 2 : 1, -1) > 0 && (p[0].revents & POLLIN)) {
      if (lib.wl_display_read_events(display_) < 0) Lost();
    } else {
      lib.wl_display_cancel_read(display_);
    }
    if (lib.wl_display_dispatch_pending(display_) < 0) Lost();
    if (p[1].revents & POLLIN) Repeat();
  }

  // The held key's repeats since the last look, each a step of its own.
  void Repeat() {
    wayland::TOverlayKey which = wayland::TOverlayKey::None;
    for (std::uint64_t n = repeat_.Take(which); n > 0 && !marking_.Done(); --n) Press(which);
  }

  void Roundtrip() {
    Check(wayland::Roundtrip(display_,
                             wayland::Clock::now() + support::WaitBound(wayland::kAnswerTimeout)));
  }
  void Check(wayland::TAnswer answer) {
    wayland::CheckAnswer(answer, display_, wayland::DisplayName());
  }
  [[noreturn]] void Lost() { wayland::ThrowLost(display_, wayland::DisplayName()); }

  void Close() {
    surfaces_.clear();
    if (keyboard_) GiveBack(keyboard_);
    if (pointer_) GiveBack(pointer_);
    if (seat_) wl_seat_destroy(seat_);
    outputs_.clear();
    if (xdgOutputs_) zxdg_output_manager_v1_destroy(xdgOutputs_);
    if (viewporter_) wp_viewporter_destroy(viewporter_);
    if (layerShell_) {
      auto* proxy = reinterpret_cast<wl_proxy*>(layerShell_);
      if (wl_proxy_get_version(proxy) >= ZWLR_LAYER_SHELL_V1_DESTROY_SINCE_VERSION)
        zwlr_layer_shell_v1_destroy(layerShell_);
      else
        wl_proxy_destroy(proxy);  // before version 3 the shell has no destructor of its own
    }
    if (wmBase_) xdg_wm_base_destroy(wmBase_);
    if (shm_) wl_shm_destroy(shm_);
    if (compositor_) wl_compositor_destroy(compositor_);
    if (registry_) wl_registry_destroy(registry_);
    if (display_) {
      wayland::WaylandLib().wl_display_flush(display_);
      wayland::WaylandLib().wl_display_disconnect(display_);
    }
    display_ = nullptr;
  }

  // The picture's pixel under the pointer at (x, y) on the surface it is over.
  TPoint DeviceAt(wl_fixed_t x, wl_fixed_t y) const {
    if (!under_) return marking_.Pointer();
    const TRect& part = under_->InPicture;
    return {
        part.Left + wayland::DevicePixel(wl_fixed_to_double(x), under_->LogicalWidth, part.Width()),
        part.Top +
            wayland::DevicePixel(wl_fixed_to_double(y), under_->LogicalHeight, part.Height())};
  }

  // The registry.
  static TOverlay& Self(void* data) { return *static_cast<TOverlay*>(data); }
  static void OnGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                       std::uint32_t version) {
    TOverlay& self = Self(data);
    const std::string_view which = interface;
    const auto bind = [&](const wl_interface* i, std::uint32_t v) {
      return wl_registry_bind(registry, name, i, std::min(version, v));
    };
    if (which == wl_compositor_interface.name && !self.compositor_) {
      self.compositor_ = static_cast<wl_compositor*>(bind(&wl_compositor_interface, 4));
    } else if (which == wl_shm_interface.name && !self.shm_) {
      self.shm_ = static_cast<wl_shm*>(bind(&wl_shm_interface, 1));
      wl_shm_add_listener(self.shm_, &kShmListener, &self);
    } else if (which == zwlr_layer_shell_v1_interface.name && !self.layerShell_) {
      self.layerShell_ = static_cast<zwlr_layer_shell_v1*>(bind(&zwlr_layer_shell_v1_interface, 3));
    } else if (which == xdg_wm_base_interface.name && !self.wmBase_) {
      self.wmBase_ = static_cast<xdg_wm_base*>(bind(&xdg_wm_base_interface, 2));
      xdg_wm_base_add_listener(self.wmBase_, &kWmBaseListener, &self);
    } else if (which == wp_viewporter_interface.name && !self.viewporter_) {
      self.viewporter_ = static_cast<wp_viewporter*>(bind(&wp_viewporter_interface, 1));
    } else if (which == wl_seat_interface.name && !self.seat_) {
      self.seat_ = static_cast<wl_seat*>(bind(&wl_seat_interface, 5));
      wl_seat_add_listener(self.seat_, &kSeatListener, &self);
    } else if (which == zxdg_output_manager_v1_interface.name && !self.xdgOutputs_ &&
               version >= ZXDG_OUTPUT_V1_NAME_SINCE_VERSION) {
      self.xdgOutputs_ =
          static_cast<zxdg_output_manager_v1*>(bind(&zxdg_output_manager_v1_interface, 3));
    } else if (which == wl_output_interface.name) {
      auto output = std::make_unique<TOverlayOutput>();
      output->Version = std::min<std::uint32_t>(version, 4);
      output->Info.Global = name;
      output->Proxy = static_cast<wl_output*>(
          wl_registry_bind(registry, name, &wl_output_interface, output->Version));
      wl_output_add_listener(output->Proxy, &kOutputListener, output.get());
      self.outputs_.push_back(std::move(output));
    }
  }
  static void OnGlobalRemove(void*, wl_registry*, std::uint32_t) {}
  static constexpr wl_registry_listener kRegistryListener = {OnGlobal, OnGlobalRemove};

  // The buffer formats the compositor takes (XRGB8888 and ARGB8888 always).
  static void OnShmFormat(void* data, wl_shm*, std::uint32_t format) {
    Self(data).shmFormats_.push_back(format);
  }
  static constexpr wl_shm_listener kShmListener = {OnShmFormat};

  // The outputs: which is the primary, and its scale.
  static TOverlayOutput& Out(void* data) { return *static_cast<TOverlayOutput*>(data); }
  static void OnGeometry(void*, wl_output*, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                         std::int32_t, const char*, const char*, std::int32_t) {}
  static void OnMode(void* data, wl_output*, std::uint32_t flags, std::int32_t width,
                     std::int32_t height, std::int32_t) {
    if (!(flags & WL_OUTPUT_MODE_CURRENT)) return;
    Out(data).Info.Width = width;
    Out(data).Info.Height = height;
    if (Out(data).Version < WL_OUTPUT_DONE_SINCE_VERSION) Out(data).Info.Ready = true;
  }
  static void OnDone(void* data, wl_output*) {
    Out(data).Info.Ready = true;
    Out(data).Scale = Out(data).PendingScale;
  }
  static void OnScale(void* data, wl_output*, std::int32_t scale) {
    Out(data).PendingScale = std::max(1, scale);
  }
  static void OnName(void* data, wl_output*, const char* name) { Out(data).Info.Name = name; }
  static void OnDescription(void*, wl_output*, const char*) {}
  static void OnXdgName(void* data, zxdg_output_v1*, const char* name) {
    if (Out(data).Info.Name.empty()) Out(data).Info.Name = name;
  }
  static constexpr zxdg_output_v1_listener kXdgOutputListener = {
      [](void*, zxdg_output_v1*, std::int32_t, std::int32_t) {},
      [](void*, zxdg_output_v1*, std::int32_t, std::int32_t) {}, [](void*, zxdg_output_v1*) {},
      OnXdgName, [](void*, zxdg_output_v1*, const char*) {}};
  static constexpr wl_output_listener kOutputListener = {OnGeometry, OnMode, OnDone,
                                                         OnScale,    OnName, OnDescription};

  // The layer surface.
  static TOverlaySurface& Surface(void* data) { return *static_cast<TOverlaySurface*>(data); }
  static void OnConfigure(void* data, zwlr_layer_surface_v1* surface, std::uint32_t serial,
                          std::uint32_t width, std::uint32_t height) {
    zwlr_layer_surface_v1_ack_configure(surface, serial);
    Surface(data).Overlay->Configured(Surface(data), width, height);
  }
  static void OnClosed(void* data, zwlr_layer_surface_v1*) { Surface(data).Overlay->Closed(); }
  static constexpr zwlr_layer_surface_v1_listener kLayerListener = {OnConfigure, OnClosed};

  // The shell's window. A compositor that asks whether the program still answers is answered
  // at once: the marking waits for the user, never for itself.
  static void OnPing(void*, xdg_wm_base* base, std::uint32_t serial) {
    xdg_wm_base_pong(base, serial);
  }
  static constexpr xdg_wm_base_listener kWmBaseListener = {OnPing};
  // The size comes with the toplevel's configure and holds once its surface's configure is
  // acknowledged: the first full-screen one is the picture's, whatever comes later.
  static void OnToplevelConfigure(void* data, xdg_toplevel*, std::int32_t width,
                                  std::int32_t height, wl_array* states) {
    bool fullscreen = false;
    const auto* state = static_cast<const std::uint32_t*>(states->data);
    for (std::size_t i = 0; i < states->size / sizeof *state; ++i)
      fullscreen = fullscreen || state[i] == XDG_TOPLEVEL_STATE_FULLSCREEN;
    if (fullscreen && width > 0 && height > 0) Surface(data).PendingSize = TPoint{width, height};
  }
  static void OnToplevelClose(void* data, xdg_toplevel*) { Surface(data).Overlay->Closed(); }
  static void OnConfigureBounds(void*, xdg_toplevel*, std::int32_t, std::int32_t) {}
  static void OnWmCapabilities(void*, xdg_toplevel*, wl_array*) {}
  static constexpr xdg_toplevel_listener kToplevelListener = {
      OnToplevelConfigure, OnToplevelClose, OnConfigureBounds, OnWmCapabilities};
  static void OnXdgConfigure(void* data, xdg_surface* surface, std::uint32_t serial) {
    TOverlaySurface& s = Surface(data);
    xdg_surface_ack_configure(surface, serial);
    if (s.Configured) return;
    if (!s.PendingSize) return s.Overlay->Windowed();
    s.Overlay->Configured(s, static_cast<std::uint32_t>(s.PendingSize->X),
                          static_cast<std::uint32_t>(s.PendingSize->Y));
  }
  static constexpr xdg_surface_listener kXdgSurfaceListener = {OnXdgConfigure};

  static void OnRelease(void* data, wl_buffer*) {
    static_cast<TSurfaceBuffer*>(data)->Busy = false;
  }
  static constexpr wl_buffer_listener kBufferListener = {OnRelease};

  static void OnFrameDone(void* data, wl_callback* callback, std::uint32_t) {
    wl_callback_destroy(callback);
    Surface(data).Frame = nullptr;
    Surface(data).FramePending = false;
  }
  static constexpr wl_callback_listener kFrameListener = {OnFrameDone};

  // The seat.
  // Released where the seat's version has the request (3), else only forgotten here.
  static void GiveBack(wl_pointer* pointer) {
    if (wl_proxy_get_version(reinterpret_cast<wl_proxy*>(pointer)) >=
        WL_POINTER_RELEASE_SINCE_VERSION)
      wl_pointer_release(pointer);
    else
      wl_pointer_destroy(pointer);
  }
  static void GiveBack(wl_keyboard* keyboard) {
    if (wl_proxy_get_version(reinterpret_cast<wl_proxy*>(keyboard)) >=
        WL_KEYBOARD_RELEASE_SINCE_VERSION)
      wl_keyboard_release(keyboard);
    else
      wl_keyboard_destroy(keyboard);
  }

  // A seat's devices come and go (a virtual keyboard lives as long as its program): a device
  // that went is given back, so that the next one is asked for afresh.
  static void OnCapabilities(void* data, wl_seat* seat, std::uint32_t caps) {
    TOverlay& self = Self(data);
    if ((caps & WL_SEAT_CAPABILITY_POINTER) && !self.pointer_) {
      self.pointer_ = wl_seat_get_pointer(seat);
      wl_pointer_add_listener(self.pointer_, &kPointerListener, &self);
    } else if (!(caps & WL_SEAT_CAPABILITY_POINTER) && self.pointer_) {
      GiveBack(std::exchange(self.pointer_, nullptr));
    }
    if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) && !self.keyboard_) {
      self.keyboard_ = wl_seat_get_keyboard(seat);
      wl_keyboard_add_listener(self.keyboard_, &kKeyboardListener, &self);
    } else if (!(caps & WL_SEAT_CAPABILITY_KEYBOARD) && self.keyboard_) {
      GiveBack(std::exchange(self.keyboard_, nullptr));
      self.repeat_.Stop();
      self.keys_ = wayland::TKeyCodes();
      self.shiftKeys_ = 0;
    }
  }
  static void OnSeatName(void*, wl_seat*, const char*) {}
  static constexpr wl_seat_listener kSeatListener = {OnCapabilities, OnSeatName};

  // The pointer: its own image hidden, so that the crosshair's pixel is seen as it is.
  static void OnEnter(void* data, wl_pointer* pointer, std::uint32_t serial, wl_surface* surface,
                      wl_fixed_t x, wl_fixed_t y) {
    wl_pointer_set_cursor(pointer, serial, nullptr, 0, 0);
    for (const auto& s : Self(data).surfaces_)
      if (s->Surface == surface) Self(data).under_ = s.get();
    Self(data).marking_.Feed(TMarkInput::Move, Self(data).DeviceAt(x, y));
    Self(data).located_ = true;
  }
  static void OnLeave(void*, wl_pointer*, std::uint32_t, wl_surface*) {}
  static void OnMotion(void* data, wl_pointer*, std::uint32_t, wl_fixed_t x, wl_fixed_t y) {
    Self(data).marking_.Feed(TMarkInput::Move, Self(data).DeviceAt(x, y));
    Self(data).located_ = true;
  }
  static void OnButton(void* data, wl_pointer*, std::uint32_t, std::uint32_t, std::uint32_t button,
                       std::uint32_t state) {
    TRegionMarking& m = Self(data).marking_;
    const bool pressed = state == WL_POINTER_BUTTON_STATE_PRESSED;
    if (button == BTN_LEFT) m.Feed(pressed ? TMarkInput::Press : TMarkInput::Release, m.Pointer());
    if (button == BTN_RIGHT && pressed) m.Feed(TMarkInput::RightPress);
  }
  static void OnAxis(void*, wl_pointer*, std::uint32_t, std::uint32_t, wl_fixed_t) {}
  static void OnPointerFrame(void*, wl_pointer*) {}
  static void OnAxisSource(void*, wl_pointer*, std::uint32_t) {}
  static void OnAxisStop(void*, wl_pointer*, std::uint32_t, std::uint32_t) {}
  static void OnAxisDiscrete(void*, wl_pointer*, std::uint32_t, std::int32_t) {}
  static constexpr wl_pointer_listener kPointerListener = {
      OnEnter,        OnLeave,      OnMotion,   OnButton,      OnAxis,
      OnPointerFrame, OnAxisSource, OnAxisStop, OnAxisDiscrete};

  // The keyboard: the few keys the marking knows, by the keymap's numbering.
  // A new keymap is another keyboard (a virtual one went, the seat took the next): the key held
  // on the last one is not held on this one, and that one may never say it was let go.
  static void OnKeymap(void* data, wl_keyboard*, std::uint32_t format, std::int32_t fd,
                       std::uint32_t size) {
    Self(data).repeat_.Stop();
    if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 0) {
      void* text = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
      if (text != MAP_FAILED) {
        const char* chars = static_cast<const char*>(text);
        Self(data).keys_.Read(std::string_view(chars, strnlen(chars, size)));
        munmap(text, size);
      }
    }
    ::close(fd);
  }
  static void OnKeyboardEnter(void* data, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {
    Self(data).repeat_.Stop();
  }
  // Another surface of the overlay may take the keyboard; a key held meanwhile is no more.
  static void OnKeyboardLeave(void* data, wl_keyboard*, std::uint32_t, wl_surface*) {
    Self(data).repeat_.Stop();
  }
  static void OnKey(void* data, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t key,
                    std::uint32_t state) {
    TOverlay& self = Self(data);
    const wayland::TOverlayKey which = self.keys_.KeyOf(key);
    const bool pressed = state == WL_KEYBOARD_KEY_STATE_PRESSED;
    if (!pressed) self.repeat_.Released(key);
    if (which == wayland::TOverlayKey::Shift) {
      self.shiftKeys_ += pressed ? 1 : -1;
      self.shiftKeys_ = std::max(0, self.shiftKeys_);
      return;
    }
    if (!pressed || which == wayland::TOverlayKey::None) return;
    self.Press(which);
    // The arrows repeat while held, as in any text field; a key that marks or cancels does not.
    const bool arrow = which == wayland::TOverlayKey::Left ||
                       which == wayland::TOverlayKey::Right || which == wayland::TOverlayKey::Up ||
                       which == wayland::TOverlayKey::Down;
    if (arrow)
      self.repeat_.Start(key, which);
    else
      self.repeat_.Stop();
  }
  void Press(wayland::TOverlayKey which) {
    located_ = true;
    const int step = shiftKeys_ > 0 || shiftModifier_ ? 10 : 1;
    TRegionMarking& m = marking_;
    switch (which) {
      case wayland::TOverlayKey::Escape:
        return m.Feed(TMarkInput::Cancel);
      case wayland::TOverlayKey::Left:
        return m.Feed(TMarkInput::Left, {}, step);
      case wayland::TOverlayKey::Right:
        return m.Feed(TMarkInput::Right, {}, step);
      case wayland::TOverlayKey::Up:
        return m.Feed(TMarkInput::Up, {}, step);
      case wayland::TOverlayKey::Down:
        return m.Feed(TMarkInput::Down, {}, step);
      case wayland::TOverlayKey::Mark:
        return m.Feed(TMarkInput::Mark);
      default:
        return;
    }
  }
  // Shift as a modifier alone (a virtual keyboard may send no key for it): XKB's first
  // modifier, in every keymap.
  static void OnModifiers(void* data, wl_keyboard*, std::uint32_t, std::uint32_t depressed,
                          std::uint32_t latched, std::uint32_t, std::uint32_t) {
    Self(data).shiftModifier_ = ((depressed | latched) & 1u) != 0;
  }
  static void OnRepeatInfo(void* data, wl_keyboard*, std::int32_t rate, std::int32_t delay) {
    Self(data).repeat_.SetRate(rate, delay);
  }
  static constexpr wl_keyboard_listener kKeyboardListener = {
      OnKeymap, OnKeyboardEnter, OnKeyboardLeave, OnKey, OnModifiers, OnRepeatInfo};

  // The grab, or where the compositor takes no buffer of its format (KWin: no 24-bit one), a copy
  // of it in one that every compositor takes.
  const PixelBuffer* frozen_;
  std::shared_ptr<PixelBuffer> converted_;
  std::vector<std::uint32_t> shmFormats_;
  const std::vector<TOverlayScreen> screens_;
  const std::string grabbed_;
  std::vector<TRect> parts_;  // the screens' parts of the picture
  std::function<void()> shown_;
  TRegionMarking marking_;
  wayland::TKeyCodes keys_;
  int shiftKeys_ = 0;
  bool located_ = false;
  bool shiftModifier_ = false;
  TKeyRepeat repeat_;

  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_compositor* compositor_ = nullptr;
  wl_shm* shm_ = nullptr;
  zwlr_layer_shell_v1* layerShell_ = nullptr;
  xdg_wm_base* wmBase_ = nullptr;
  wp_viewporter* viewporter_ = nullptr;
  zxdg_output_manager_v1* xdgOutputs_ = nullptr;
  wl_seat* seat_ = nullptr;
  wl_pointer* pointer_ = nullptr;
  wl_keyboard* keyboard_ = nullptr;
  std::vector<std::unique_ptr<TOverlayOutput>> outputs_;
  std::vector<std::unique_ptr<TOverlaySurface>> surfaces_;
  const TOverlaySurface* under_ = nullptr;  // the pointer's
  bool closed_ = false;
  bool windowed_ = false;  // the shell's first answer was not full-screen
};

}  // namespace

std::optional<TRect> MarkRegionOnWaylandOverlay(const PixelBuffer& frozen,
                                                const std::vector<TOverlayScreen>& screens,
                                                const std::string& grabbed,
                                                const std::function<void()>& shown) {
  TOverlay overlay(frozen, screens, grabbed, shown);
  return overlay.Run();
}

}  // namespace vcl::platform::wayland

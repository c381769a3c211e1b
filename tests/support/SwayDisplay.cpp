#include "tests/support/SwayDisplay.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QImage>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "tests/support/TestPicture.h"

namespace quorvane::test {

namespace {

constexpr uid_t kNobody = 65534;

// The entries of `dir` whose names start with `prefix` and do not end with `suffix`.
std::vector<std::string> Entries(const std::string& dir, const std::string& prefix,
                                 const std::string& notSuffix = {}) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  // A folder that cannot be opened counts as empty, which suits a caller that polls for files to
  // appear.
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.rfind(prefix, 0) != 0) continue;
    if (!notSuffix.empty() && name.size() >= notSuffix.size() &&
        name.compare(name.size() - notSuffix.size(), notSuffix.size(), notSuffix) == 0)
      continue;
    names.push_back(name);
  }
  closedir(d);
  return names;
}

// Saves the old value behind a '=' so that a variable set to nothing ("=") differs from one that
// was not set (""). The destructor relies on this to choose between setenv and unsetenv.
void SetEnv(std::vector<std::pair<std::string, std::string>>& saved, const std::string& name,
            const std::string& value) {
  const char* old = std::getenv(name.c_str());
  saved.emplace_back(name, old ? std::string(1, '=') + old : std::string());
  setenv(name.c_str(), value.c_str(), 1);
}

bool Root() {
  return geteuid() == 0;
}

// A cursor theme whose every pointer image is transparent, in `folder`/NAME: the pointer that
// sway draws into its frames on a headless output shows in no grab and no reference, however a
// test's waits fall against sway's hiding of it. (A smaller image than a pointer's usual size
// would be less than a pixel at a scale of 2, which sway 1.12 cannot make a buffer for.)
constexpr const char* kHiddenCursorTheme = "quorvane-hidden";

void WriteHiddenCursorTheme(const std::string& folder) {
  // An Xcursor file: the header, one table entry, one image chunk; little-endian words.
  constexpr std::uint32_t kImage = 0xfffd0002u, kSize = 24;
  std::vector<std::uint32_t> words = {
      0x72756358u, 16, 0x10000u, 1,  // "Xcur", header size, version, entries
      kImage, kSize, 28,             // the entry: type, nominal size, where the chunk starts
      36, kImage, kSize, 1,          // the chunk: header size, type, nominal size, version
      kSize, kSize, 0, 0, 0,         // width, height, hot spot, delay
  };
  words.resize(words.size() + kSize * kSize, 0);  // ARGB pixels, all fully transparent
  std::string bytes;
  for (std::uint32_t w : words)
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>((w >> (8 * i)) & 0xFF);
  const std::string cursors = folder + "/" + kHiddenCursorTheme + "/cursors";
  for (const std::string& dir : {folder, folder + "/" + kHiddenCursorTheme, cursors})
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
      throw std::runtime_error("cannot make " + dir);
  for (const char* name : {"default", "left_ptr"}) {
    std::ofstream out(cursors + "/" + name, std::ios::binary);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write the cursor " + cursors + "/" + name);
  }
}

}  // namespace

std::uint32_t Ppm::Pixel(int x, int y) const {
  // Three bytes a pixel, row by row: at width 4, pixel (1, 2) starts at (2 * 4 + 1) * 3 = 27. The
  // result is 0xRRGGBB with the top byte zero; coordinates are not checked.
  const std::size_t i = (static_cast<std::size_t>(y) * Width + x) * 3;
  return std::uint32_t{Rgb[i]} << 16 | std::uint32_t{Rgb[i + 1]} << 8 | Rgb[i + 2];
}

Ppm ReadPpm(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int maxval = 0;
  Ppm ppm;
  in >> magic >> ppm.Width >> ppm.Height >> maxval;
  in.get();  // the one whitespace byte before the pixels
  // The size is checked before it is used to allocate the pixels, and the stream's state covers a
  // header that could not be parsed.
  if (!in || magic != "P6" || maxval != 255 || ppm.Width <= 0 || ppm.Height <= 0)
    throw std::runtime_error("not a P6 file of maxval 255: " + path);
  ppm.Rgb.resize(static_cast<std::size_t>(ppm.Width) * ppm.Height * 3);
  in.read(reinterpret_cast<char*>(ppm.Rgb.data()), static_cast<std::streamsize>(ppm.Rgb.size()));
  if (!in) throw std::runtime_error("short PPM file: " + path);
  return ppm;
}

bool ShowsPicture(const Ppm& ppm, const std::vector<std::uint32_t>& expected) {
  if (static_cast<std::size_t>(ppm.Width) * ppm.Height != expected.size()) return false;
  for (int y = 0; y < ppm.Height; ++y)
    for (int x = 0; x < ppm.Width; ++x)
      if (ppm.Pixel(x, y) != expected[static_cast<std::size_t>(y) * ppm.Width + x]) return false;
  return true;
}

bool ShowsPicture(const Ppm& ppm, const Ppm& expected) {
  return ppm.Width == expected.Width && ppm.Height == expected.Height && ppm.Rgb == expected.Rgb;
}

// Compares the image with the part of the reference whose top left corner is (left, top). -1 means
// that this part reaches past the right or bottom edge, so it must not be read as a count.
int DifferingPixels(const RgbImage& image, const Ppm& reference, int left, int top) {
  if (left + image.Width > reference.Width || top + image.Height > reference.Height) return -1;
  int differing = 0;
  for (int y = 0; y < image.Height; ++y)
    for (int x = 0; x < image.Width; ++x)
      differing += image.At(x, y) != reference.Pixel(left + x, top + y);
  return differing;
}

std::string CurrentSway(std::string* why) {
  // scripts/test builds it first and says where; else it is built (or found built) here, in the
  // cache folder of whoever configured the build, since a test's own HOME is private.
  if (const char* given = std::getenv("QUORVANE_TEST_CURRENT_SWAY"); given && *given) return given;
  const CommandResult r =
      RunCommand({"env", "QUORVANE_COMPOSITOR_CACHE=" QUORVANE_TEST_COMPOSITOR_CACHE,
                  QUORVANE_SOURCE_DIR "/scripts/build-compositor"});
  std::string path = r.Output.substr(0, r.Output.find('\n'));
  if (!r.Ok() || path.empty()) {
    if (why) *why = r.Errors;
    return {};
  }
  return path;
}

std::string DefaultSway() {
  const char* which = std::getenv("QUORVANE_TEST_SWAY");
  if (!which || std::string_view(which) != "current") return "sway";
  std::string why;
  std::string sway = CurrentSway(&why);
  if (sway.empty()) throw std::runtime_error("the current sway cannot be had: " + why);
  return sway;
}

std::vector<std::uint32_t> SwayDisplay::Picture(int width, int height, unsigned seed) {
  return MakeTestPicture(width, height, PictureFormat{}, seed);
}

std::string SwayDisplay::WritePicture(int width, int height, unsigned seed) const {
  const std::vector<std::uint32_t> pixels = Picture(width, height, seed);
  QImage image(width, height, QImage::Format_RGB32);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      image.setPixel(x, y, 0xFF000000u | pixels[static_cast<std::size_t>(y) * width + x]);
  const std::string path = File("picture-" + std::to_string(width) + "x" + std::to_string(height) +
                                "-" + std::to_string(seed) + ".png");
  if (!image.save(QString::fromStdString(path), "PNG"))
    throw std::runtime_error("cannot write " + path);
  // As root, sway runs as nobody, and so does the program it starts to draw the background; the
  // picture is handed to that user.
  if (Root() && chown(path.c_str(), kNobody, kNobody) != 0)
    throw std::runtime_error("cannot give " + path + " to nobody");
  return path;
}

SwayDisplay::SwayDisplay(const SwayOptions& options) : options_(options) {
  char pattern[] = "/tmp/quorvane-sway-XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  runtimeDir_ = pattern;
  if (Root() && chown(runtimeDir_.c_str(), kNobody, kNobody) != 0)
    throw std::runtime_error("cannot give " + runtimeDir_ + " to nobody");
  chmod(runtimeDir_.c_str(), 0700);

  const std::string picture = WritePicture(options.Width, options.Height, 1);
  const std::string config = File("sway.conf");
  // swaybg draws at whole-number scales only: a fractional one is set once the picture shows.
  const bool fractional = options.Scale != std::floor(options.Scale);
  {
    std::ofstream out(config);
    out << "output HEADLESS-1 mode " << options.Width << "x" << options.Height
        << " position 0 0 scale " << (fractional ? 1 : options.Scale) << " bg " << picture
        << " center #000000\n"
        << "default_border none\ndefault_floating_border none\n"
        // Headless sway draws its pointer into every frame: hidden 100 ms after it moves, and
        // drawn as one transparent pixel meanwhile, it stays out of every reference and grab.
        << "seat * hide_cursor 100\n"
        << "seat * xcursor_theme " << kHiddenCursorTheme << " 24\n"
        << "xwayland " << (options.XWayland ? "enable" : "disable") << "\n";
    // XWayland's display number is known to sway's children only.
    if (options.XWayland) out << "exec sh -c 'echo \"$DISPLAY\" > " << File("x-display") << "'\n";
  }
  if (Root() && chown(config.c_str(), kNobody, kNobody) != 0)
    throw std::runtime_error("cannot give " + config + " to nobody");
  WriteHiddenCursorTheme(File("icons"));

  std::vector<std::string> argv = {"env",
                                   "-u",
                                   "WAYLAND_DISPLAY",
                                   "-u",
                                   "DISPLAY",
                                   "-u",
                                   "SWAYSOCK",
                                   "XDG_RUNTIME_DIR=" + runtimeDir_,
                                   "HOME=" + runtimeDir_,
                                   "WLR_BACKENDS=headless",
                                   "WLR_LIBINPUT_NO_DEVICES=1",
                                   "WLR_RENDERER=pixman",
                                   "XCURSOR_PATH=" + File("icons")};
  if (Root())
    argv.insert(argv.end(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  argv.insert(argv.end(), {options.Sway, "-c", config});
  sway_ = std::make_unique<ChildProcess>(argv, ChildProcess::Options{File("sway.log")});

  // Ready: both sockets are there and sway answers on its IPC socket.
  const bool up = WaitFor(
      [&] {
        if (!sway_->Running()) return false;
        const auto wayland = Entries(runtimeDir_, "wayland-", ".lock");
        const auto ipc = Entries(runtimeDir_, "sway-ipc.");
        if (wayland.empty() || ipc.empty()) return false;
        waylandDisplay_ = wayland.front();
        swaySock_ = runtimeDir_ + "/" + ipc.front();
        return RunCommand({"swaymsg", "-s", swaySock_, "-t", "get_version"}).Ok();
      },
      options.StartTimeout);
  if (!up) throw std::runtime_error("sway did not start: " + ReadTextFile(File("sway.log")));
  SetEnv(previous_, "XDG_RUNTIME_DIR", runtimeDir_);
  SetEnv(previous_, "WAYLAND_DISPLAY", waylandDisplay_);
  SetEnv(previous_, "SWAYSOCK", swaySock_);
  if (options.XWayland) {
    if (!WaitFor([&] {
          xDisplay_ = ReadTextFile(File("x-display"));
          return xDisplay_.find('\n') != std::string::npos;
        }))
      throw std::runtime_error("sway did not tell its X display");
    xDisplay_.erase(xDisplay_.find('\n'));
    // An empty line: sway could not set XWayland up, and its log says why; the test would
    // otherwise fail later on a client's word that DISPLAY is not set.
    if (xDisplay_.empty())
      throw std::runtime_error("sway started without XWayland: " + ReadTextFile(File("sway.log")));
  }
  // swaybg centres the picture one to one in device pixels, at any whole-number scale.
  ShowPicture("HEADLESS-1", options.Width, options.Height, 1);
  if (fractional) {
    // At 1.5 swaybg draws at 2 and sway shrinks that: the output then shows the picture
    // resampled, no longer pixel for pixel; grim's copy is the reference from then on.
    std::ostringstream scale;
    scale << options.Scale;
    Msg({"output", "HEADLESS-1", "scale", scale.str()});
    const auto expected = Picture(options.Width, options.Height, 1);
    if (!WaitFor([&] { return !ShowsPicture(Grim(), expected); }, std::chrono::seconds(20)))
      throw std::runtime_error("the output did not change to the scale " + scale.str());
  }
}

SwayDisplay::~SwayDisplay() {
  if (sway_) sway_->Stop();
  // Undone in reverse order, so that a name saved twice would end with its oldest value. The + 1
  // skips the '=' put in front by SetEnv.
  for (auto it = previous_.rbegin(); it != previous_.rend(); ++it) {
    if (it->second.empty())
      unsetenv(it->first.c_str());
    else
      setenv(it->first.c_str(), it->second.c_str() + 1, 1);
  }
  RunCommand({"rm", "-rf", runtimeDir_});
}

pid_t SwayDisplay::Pid() const {
  return sway_ ? sway_->Pid() : -1;
}

std::string SwayDisplay::Msg(const std::vector<std::string>& arguments) const {
  std::vector<std::string> argv = {"swaymsg", "-s", swaySock_};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const CommandResult r = RunCommand(argv);
  if (!r.Ok()) throw std::runtime_error("swaymsg failed: " + r.Output + r.Errors);
  return r.Output;
}

std::string SwayDisplay::AddOutput(int x, int y, int width, int height, unsigned seed) {
  Msg({"create_output"});
  // Sway names the new output itself, so this counter has to keep step with it. An output created
  // by a direct Msg call would shift the names that follow.
  const std::string name = "HEADLESS-" + std::to_string(++outputs_);
  // After "--", a negative position is no option of swaymsg's.
  Msg({"--", "output", name, "mode", std::to_string(width) + "x" + std::to_string(height),
       "position", std::to_string(x), std::to_string(y)});
  ShowPicture(name, width, height, seed);
  return name;
}

void SwayDisplay::ShowPicture(const std::string& output, int width, int height, unsigned seed) {
  const std::string picture = WritePicture(width, height, seed);
  Msg({"output", output, "bg", picture, "center", "#000000"});
  const std::vector<std::uint32_t> expected = Picture(width, height, seed);
  // swaymsg returns before the background has been drawn, so the screen is compared until every
  // pixel matches or 20 seconds have passed.
  if (!WaitFor([&] { return ShowsPicture(Grim(output), expected); }, std::chrono::seconds(20)))
    throw std::runtime_error("the picture did not appear on " + output);
}

Ppm SwayDisplay::Grim(const std::string& output) const {
  // The pid keeps a forked test process that takes a screenshot at the same time from using the
  // same file.
  const std::string path = File("grim-" + std::to_string(getpid()) + ".ppm");
  std::vector<std::string> argv = {"grim", "-t", "ppm"};
  if (!output.empty()) argv.insert(argv.end(), {"-o", output});
  argv.push_back(path);
  const CommandResult r = RunCommand(argv);
  if (!r.Ok()) throw std::runtime_error("grim failed: " + r.Errors);
  Ppm ppm = ReadPpm(path);
  unlink(path.c_str());
  return ppm;
}

VirtualPointer::VirtualPointer(const std::string& output)
    : VirtualPointer({QUORVANE_TEST_POINTER, output}, {}, {}) {}

VirtualPointer::VirtualPointer(const std::vector<std::string>& helper,
                               const std::vector<std::string>& env, const std::string& log) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  std::vector<std::string> argv = helper;
  argv.push_back(std::to_string(in[0]));
  argv.push_back(std::to_string(out[1]));
  helper_ = std::make_unique<ChildProcess>(argv, ChildProcess::Options{log, {in[0], out[1]}, env});
  close(in[0]);
  close(out[1]);
  commands_ = in[1];
  acks_ = out[0];
}

VirtualPointer::~VirtualPointer() {
  // This comes before the wait, which it makes succeed. The acknowledgement end stays open until
  // the helper has ended, so that a last answer still finds a reader.
  close(commands_);  // the helper ends at the end of its input
  if (helper_ && !helper_->Wait(std::chrono::seconds(5))) helper_->Stop();
  close(acks_);
}

void VirtualPointer::Send(const std::string& line) {
  const std::string text = line + "\n";
  if (write(commands_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    throw std::runtime_error("the pointer helper is gone");
  std::string ack;
  // One line answers one command, and it may arrive in pieces. Each piece has ten seconds to come.
  // Returning only after the whole line keeps a click from overtaking the move before it.
  while (ack.find('\n') == std::string::npos) {
    pollfd p{acks_, POLLIN, 0};
    char buffer[256];
    if (poll(&p, 1, 10000) <= 0) throw std::runtime_error("the pointer helper did not answer");
    const ssize_t n = read(acks_, buffer, sizeof buffer);
    if (n <= 0) throw std::runtime_error("the pointer helper ended");
    ack.append(buffer, static_cast<std::size_t>(n));
  }
}

void VirtualPointer::Move(int x, int y) {
  Send("move " + std::to_string(x) + " " + std::to_string(y));
}

void VirtualPointer::Click() {
  Press();
  Release();
}

void VirtualPointer::Press() {
  Send("press");
}

void VirtualPointer::Release() {
  Send("release");
}

void VirtualPointer::RightClick() {
  Send("right");
}

void VirtualPointer::Shift() {
  Send("shift-press");
  Send("shift-release");
}

void VirtualPointer::Key(unsigned code) {
  Send("key-press " + std::to_string(code));
  Send("key-release " + std::to_string(code));
}

}  // namespace quorvane::test

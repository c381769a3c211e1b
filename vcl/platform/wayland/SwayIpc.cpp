/*
 * Asks sway over its Unix socket for the window tree and works out from the JSON answer where the
 * focused window lies. SwayFocusedWindow finds and connects the socket, sends one request header,
 * reads the answer's header and then the payload whose length it gives. FocusedRectInTree needs no
 * socket: TJsonReader turns the text into a TJson tree, Focused searches it, and the node's type
 * and rect decide the result. Failures on the way throw Exception, while a focus on something
 * other than a window gives nullopt.
 */
#include "vcl/platform/wayland/SwayIpc.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "vcl/core/SysUtils.h"

namespace vcl::platform::wayland {
namespace {

// Of JSON, what the tree holds: objects, arrays, strings, numbers, true, false and null. Strings
// keep their escapes undecoded: only the keys and a few plain values are compared.
struct TJson {
  enum class Kind { Null, Bool, Number, String, Array, Object } Type = Kind::Null;
  bool Truth = false;
  double Number = 0;
  std::string Text;
  std::vector<TJson> Items;
  // std::less<> lets Member look up a string_view without building a string for it.
  std::map<std::string, TJson, std::less<>> Members;

  // The result points into this value, so it lasts only as long as the tree. A value that is no
  // object has no Members and gives nullptr.
  const TJson* Member(std::string_view key) const {
    const auto found = Members.find(key);
    return found == Members.end() ? nullptr : &found->second;
  }
};

class TJsonReader {
 public:
  // Only a view is kept, so the text must outlive the reader. The TJson values copy what they need
  // from it.
  explicit TJsonReader(std::string_view text) : text_(text) {}
  TJson Document() {
    TJson value = Value(0);
    Space();
    // Anything but white space after the outermost value makes the whole text invalid.
    if (at_ != text_.size()) Fail();
    return value;
  }

 private:
  [[noreturn]] void Fail() const {
    throw Exception("sway's window tree is not JSON (at byte " + std::to_string(at_) + ")");
  }
  void Space() {
    while (at_ < text_.size() && std::strchr(" \t\r\n", text_[at_])) ++at_;
  }
  // Moves past white space either way, but past c only on a match, so a caller can try one
  // character and then another.
  bool Take(char c) {
    Space();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  void Expect(char c) {
    if (!Take(c)) Fail();
  }
  std::string String() {
    Expect('"');
    std::string text;
    while (at_ < text_.size() && text_[at_] != '"') {
      // A backslash is copied here and the character after it below, so an escaped quote does not
      // end the string: a\"b stays four characters.
      if (text_[at_] == '\\' && at_ + 1 < text_.size()) text += text_[at_++];
      text += text_[at_++];
    }
    Expect('"');
    return text;
  }
  TJson Value(int depth) {
    // A tree is a few levels deep; a document nested beyond reason is refused, not recursed into.
    if (depth > 256) Fail();
    Space();
    if (at_ >= text_.size()) Fail();
    TJson value;
    const char c = text_[at_];
    if (c == '{') {
      ++at_;
      value.Type = TJson::Kind::Object;
      // The empty object is settled first because the loop demands a member after each comma. So
      // {"a":1,} is refused: String finds no opening quote.
      if (Take('}')) return value;
      do {
        std::string key = String();
        Expect(':');
        // A repeated key keeps its last value.
        value.Members[std::move(key)] = Value(depth + 1);
      } while (Take(','));
      Expect('}');
    } else if (c == '[') {
      ++at_;
      value.Type = TJson::Kind::Array;
      if (Take(']')) return value;
      do value.Items.push_back(Value(depth + 1));
      while (Take(','));
      Expect(']');
    } else if (c == '"') {
      value.Type = TJson::Kind::String;
      value.Text = String();
    } else if (Word("true")) {
      value.Type = TJson::Kind::Bool;
      value.Truth = true;
    } else if (Word("false")) {
      value.Type = TJson::Kind::Bool;
    } else if (Word("null")) {
    } else {
      const std::size_t start = at_;
      while (at_ < text_.size() && std::strchr("+-.0123456789eE", text_[at_])) ++at_;
      if (at_ == start) Fail();
      value.Type = TJson::Kind::Number;
      // strtod needs a terminated string, which a piece of the view is not, hence the copy.
      value.Number = std::strtod(std::string(text_.substr(start, at_ - start)).c_str(), nullptr);
    }
    return value;
  }
  // What follows the word is not looked at: in "truex" the x is refused by the caller, which
  // expects a comma, a bracket or the end.
  bool Word(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

// Depth first, the node itself before its children and the tiled ones before the floating. The
// result points into the tree passed in.
const TJson* Focused(const TJson& node) {
  const TJson* focused = node.Member("focused");
  if (focused && focused->Type == TJson::Kind::Bool && focused->Truth) return &node;
  for (const char* children : {"nodes", "floating_nodes"})
    if (const TJson* list = node.Member(children))
      for (const TJson& child : list->Items)
        if (const TJson* found = Focused(child)) return found;
  return nullptr;
}

int NumberOf(const TJson& object, const char* key) {
  const TJson* value = object.Member(key);
  if (!value || value->Type != TJson::Kind::Number)
    throw Exception(std::string("sway's window tree gives no ") + key + " of the focused window");
  return static_cast<int>(value->Number);
}

// i3's message: "i3-ipc", the payload's length and the message's type, in the machine's order.
constexpr char kMagic[] = "i3-ipc";
constexpr std::uint32_t kGetTree = 4;
// Bounds each wait for more bytes, not the whole answer: ReadAll starts it anew at every poll.
constexpr int kAnswerMilliseconds = 5000;

void WriteAll(int fd, const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    // send may take only part, so the loop goes on with the rest. MSG_NOSIGNAL turns a closed
    // socket into an error here instead of a SIGPIPE that would end the program.
    const ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      throw Exception(std::string("Cannot ask sway for its windows: ") + std::strerror(errno));
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
}

void ReadAll(int fd, void* data, std::size_t size) {
  char* bytes = static_cast<char*>(data);
  while (size > 0) {
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, kAnswerMilliseconds);
    if (polled < 0 && errno == EINTR) continue;
    if (polled == 0) throw Exception("sway did not answer the question for its windows");
    const ssize_t n = ::recv(fd, bytes, size, 0);
    if (n < 0 && errno == EINTR) continue;
    // 0 is the end of the stream: bytes are still owed, so it counts as a failure too.
    if (n <= 0) throw Exception("sway closed its IPC socket before it answered");
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace

std::optional<TRect> FocusedRectInTree(const std::string& tree) {
  const TJson root = TJsonReader(tree).Document();
  const TJson* node = Focused(root);
  if (!node) return std::nullopt;
  const TJson* type = node->Member("type");
  // The focus on a workspace or an output: no window has it.
  if (!type || (type->Text != "con" && type->Text != "floating_con")) return std::nullopt;
  const TJson* rect = node->Member("rect");
  if (!rect) throw Exception("sway's window tree gives no rect of the focused window");
  const int x = NumberOf(*rect, "x"), y = NumberOf(*rect, "y");
  // sway gives a size, Rect takes edges: x 100 and width 800 make a right edge of 900.
  return Rect(x, y, x + NumberOf(*rect, "width"), y + NumberOf(*rect, "height"));
}

std::optional<TRect> SwayFocusedWindow() {
  const char* path = std::getenv("SWAYSOCK");
  if (!path || !*path)
    throw Exception(
        "The focused window is known here only to sway, through its socket: SWAYSOCK is not set");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A length equal to the array's is refused too, as strcpy also writes the terminating zero.
  if (std::strlen(path) >= sizeof address.sun_path)
    throw Exception(std::string("SWAYSOCK is too long a path: ") + path);
  std::strcpy(address.sun_path, path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    throw Exception(std::string("Cannot ask sway for its windows: ") + std::strerror(errno));
  // Closes the socket on every way out from here, the exceptions included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    throw Exception(WithFileName("Cannot connect to sway's socket %s: ", path) +
                    std::strerror(errno));
  // 6 bytes of magic, 4 of length and 4 of type. They are copied in by offset, since a struct
  // would pad the length from byte 6 to byte 8.
  char header[14];
  std::memcpy(header, kMagic, 6);
  const std::uint32_t length = 0, type = kGetTree;
  std::memcpy(header + 6, &length, 4);
  std::memcpy(header + 10, &type, 4);
  WriteAll(fd, header, sizeof header);
  ReadAll(fd, header, sizeof header);
  std::uint32_t answerLength = 0;
  std::memcpy(&answerLength, header + 6, 4);
  // Checked before the length is used: a stray value must not make the string below allocate more
  // than 64 MiB.
  if (std::memcmp(header, kMagic, 6) != 0 || answerLength > (64u << 20))
    throw Exception("sway's socket answered in another protocol");
  std::string tree(answerLength, '\0');
  ReadAll(fd, tree.data(), tree.size());
  return FocusedRectInTree(tree);
}

}  // namespace vcl::platform::wayland

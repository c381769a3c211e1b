#include "vcl/core/SysUtils.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace vcl {

std::string WithFullStop(const std::string& message) {
  if (!message.empty() && static_cast<unsigned char>(message.back()) > '.') return message + ".";
  return message;
}

std::string Quoted(const std::string& text) {
  return "\"" + text + "\"";
}

void OpenClosedStandardStreams() {
  // In order: open() takes the lowest free number, which is then the one found closed. Not
  // close-on-exec: the window program the command becomes keeps them.
  for (int fd = 0; fd <= 2; ++fd)
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) ::open("/dev/null", O_RDONLY);
}

namespace {

// The length of the valid UTF-8 sequence at `at` (shortest form, no surrogate, at most U+10FFFF),
// or 0.
std::size_t Utf8SequenceAt(const std::string& s, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(at);
  std::size_t length;
  std::uint32_t code;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07u;
  } else {
    return 0;
  }
  if (at + length > s.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    code = code << 6 | (byte(at + i) & 0x3Fu);
  }
  const std::uint32_t shortest = length == 3 ? 0x800 : 0x10000;
  if ((length > 2 && code < shortest) || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)
    return 0;
  // C1 control characters are shown escaped too.
  if (code >= 0x80 && code <= 0x9F) return 0;
  return length;
}

}  // namespace

std::string ReadableFileName(const std::string& bytes) {
  std::string readable;
  for (std::size_t at = 0; at < bytes.size();) {
    const unsigned char c = static_cast<unsigned char>(bytes[at]);
    const std::size_t length = Utf8SequenceAt(bytes, at);
    if (c == '\n') {
      readable += "\\n";
    } else if (c == '\t') {
      readable += "\\t";
    } else if (length == 0 || c < 0x20 || c == 0x7F) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      readable += escaped;
    } else {
      readable.append(bytes, at, length);
      at += length;
      continue;
    }
    ++at;
  }
  return readable;
}

std::string WithFileName(const char* format, const std::string& fileName) {
  std::string s = format;
  if (const auto at = s.find("%s"); at != std::string::npos)
    s.replace(at, 2, ReadableFileName(fileName));
  return s;
}

}  // namespace vcl

#include "vcl/core/SysUtils.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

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
  return length;
}

}  // namespace

std::string ReadableFileName(const std::string& bytes) {
  std::string readable;
  for (std::size_t at = 0; at < bytes.size();) {
    const unsigned char c = static_cast<unsigned char>(bytes[at]);
    std::size_t length = Utf8SequenceAt(bytes, at);
    // C1 control characters are shown escaped too.
    if (length == 2 && c == 0xC2 && static_cast<unsigned char>(bytes[at + 1]) <= 0x9F) length = 0;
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

namespace {

std::string FileText(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  return parts;
}

// mountinfo writes a space, tab, newline and backslash in a path as \ooo.
std::string Unescaped(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    const auto octal = [&](std::size_t at) { return field[at] >= '0' && field[at] <= '7'; };
    if (field[i] == '\\' && i + 3 < field.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                               (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// The processors that `quota` microseconds of every `period` amount to, rounded up: a quota of
// 1.5 processors keeps two busy for three quarters of the time. 0: no quota.
int ProcessorsOfQuota(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return 0;
  return static_cast<int>(std::min<long long>((quota + period - 1) / period, 1 << 20));
}

struct Hierarchy {
  std::string Root;        // the folder of the hierarchy that the mount shows
  std::string MountPoint;  // where it is shown
};

// Each folder from the process's own group up to the top of what the mount shows.
std::vector<std::string> GroupFolders(const Hierarchy& mount, std::string path) {
  if (mount.Root != "/" && (path == mount.Root || path.starts_with(mount.Root + "/")))
    path = path.substr(mount.Root.size());
  std::vector<std::string> folders;
  while (true) {
    folders.push_back(mount.MountPoint + (path == "/" ? "" : path));
    const auto slash = path.rfind('/');
    if (path.empty() || path == "/" || slash == std::string::npos) break;
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
  return folders;
}

int Least(int a, int b) {
  return a == 0 ? b : b == 0 ? a : std::min(a, b);
}

}  // namespace

namespace detail {

int CgroupProcessorLimit(const std::string& mountInfo, const std::string& selfCgroup) {
  // The mounts of the unified hierarchy (v2) and of the v1 hierarchy that holds "cpu".
  std::vector<Hierarchy> unified, cpu;
  for (const std::string& line : Split(mountInfo, '\n')) {
    const auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    const std::vector<std::string> mount = Split(line.substr(0, dash), ' ');
    const std::vector<std::string> fs = Split(line.substr(dash + 3), ' ');
    if (mount.size() < 5 || fs.size() < 3) continue;
    const Hierarchy h{Unescaped(mount[3]), Unescaped(mount[4])};
    if (fs[0] == "cgroup2") unified.push_back(h);
    if (fs[0] == "cgroup") {
      const std::vector<std::string> options = Split(fs[2], ',');
      if (std::find(options.begin(), options.end(), "cpu") != options.end()) cpu.push_back(h);
    }
  }
  int limit = 0;
  for (const std::string& line : Split(selfCgroup, '\n')) {
    // hierarchy-id:controllers:path, the path possibly holding colons itself
    const auto first = line.find(':');
    const auto second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (line.substr(0, first) == "0" && controllers.empty()) {
      for (const Hierarchy& mount : unified)
        for (const std::string& folder : GroupFolders(mount, path)) {
          long long quota = 0, period = 0;
          std::istringstream max(FileText(folder + "/cpu.max"));
          std::string quotaText;
          if (max >> quotaText >> period && quotaText != "max") {
            try {
              quota = std::stoll(quotaText);
            } catch (const std::exception&) {
              quota = 0;
            }
            limit = Least(limit, ProcessorsOfQuota(quota, period));
          }
        }
    } else {
      const std::vector<std::string> names = Split(controllers, ',');
      if (std::find(names.begin(), names.end(), "cpu") == names.end()) continue;
      for (const Hierarchy& mount : cpu)
        for (const std::string& folder : GroupFolders(mount, path)) {
          long long quota = 0, period = 0;
          std::istringstream(FileText(folder + "/cpu.cfs_quota_us")) >> quota;
          std::istringstream(FileText(folder + "/cpu.cfs_period_us")) >> period;
          limit = Least(limit, ProcessorsOfQuota(quota, period));
        }
    }
  }
  return limit;
}

}  // namespace detail

int UsableProcessors() {
  int count = 0;
  // The set grows until it holds every processor the kernel knows of.
  for (std::size_t cpus = 1024; cpus <= (1u << 20) && count == 0; cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (!set) break;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    if (::sched_getaffinity(0, size, set) == 0)
      count = CPU_COUNT_S(size, set);
    else if (errno != EINVAL)
      count = -1;
    CPU_FREE(set);
  }
  if (count <= 0) count = static_cast<int>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
  const int quota =
      detail::CgroupProcessorLimit(FileText("/proc/self/mountinfo"), FileText("/proc/self/cgroup"));
  return std::max(1, quota > 0 ? std::min(count, quota) : count);
}

std::string ValidUtf8(const std::string& bytes) {
  std::string text;
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t length = Utf8SequenceAt(bytes, at);
    if (length == 0) {
      text += "\xEF\xBF\xBD";  // U+FFFD
      ++at;
    } else {
      text.append(bytes, at, length);
      at += length;
    }
  }
  return text;
}

std::string WithFileName(const char* format, const std::string& fileName) {
  std::string s = format;
  if (const auto at = s.find("%s"); at != std::string::npos)
    s.replace(at, 2, ReadableFileName(fileName));
  return s;
}

}  // namespace vcl

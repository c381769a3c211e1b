#pragma once
// Exceptions of the component layer. Everything the layer raises derives from Exception; the
// application object shows Message() in its error box.
#include <stdexcept>
#include <string>

namespace vcl {

class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& message) : std::runtime_error(message) {}
  std::string Message() const { return what(); }
};

// "Out of system resources", or the system's own text when it gives one.
class EOutOfResources : public Exception {
 public:
  using Exception::Exception;
};
class EInvalidOperation : public Exception {
 public:
  using Exception::Exception;
};
class EFCreateError : public Exception {
 public:
  using Exception::Exception;
};
class EWriteError : public Exception {
 public:
  using Exception::Exception;
};
class EJPEG : public Exception {
 public:
  using Exception::Exception;
};
// The user cancelled what was asked (a dialog of the desktop's): not an error, and said as such.
class EAbort : public Exception {
 public:
  using Exception::Exception;
};
// A stored layout names a class, field or handler that does not exist.
class EClassNotFound : public Exception {
 public:
  using Exception::Exception;
};

inline constexpr const char* SOutOfResources = "Out of system resources";
inline constexpr const char* SNoCanvasHandle = "Canvas does not allow drawing";
inline constexpr const char* SNoTimers = "Not enough timers available";
inline constexpr const char* SFCreateError = "Cannot create file %s";
inline constexpr const char* SWriteError = "Stream write error";
inline constexpr const char* SJPEGError = "JPEG error #%d";

// The rule of the application's error box: a full stop is added when the message's last
// character sorts after ".".
std::string WithFullStop(const std::string& message);

// Opens /dev/null on each of the standard descriptors 0, 1 and 2 that is closed, so that the next
// file or socket the process opens (the display's connection) cannot take its number and receive
// what is meant for that stream. Read-only: a write to a stream that was closed still fails, as
// it would have, rather than vanishing. Call it first thing in main.
void OpenClosedStandardStreams();

// `text` in double quotes, as messages name what the user gave.
std::string Quoted(const std::string& text);

// How many processors this process may run on at once: those of its CPU affinity (taskset, a
// container's cpuset), fewer when a CPU quota of its control groups (cgroup v2 cpu.max, v1
// cpu.cfs_quota_us, on the way up to the hierarchy's root) grants less time. At least 1.
int UsableProcessors();
namespace detail {
// The quota part of UsableProcessors: the least processors that the control groups named in
// `selfCgroup` (the text of /proc/self/cgroup) grant, reading the files at the mount points
// that `mountInfo` (the text of /proc/self/mountinfo) gives; 0 when none sets a quota.
int CgroupProcessorLimit(const std::string& mountInfo, const std::string& selfCgroup);
}  // namespace detail

// A file name's bytes as a person can read them wherever the message goes (a terminal, the error
// box): valid UTF-8 stays as it is, a newline or tab becomes \n or \t, and every other control
// character and every byte that is not part of valid UTF-8 becomes \xHH.
std::string ReadableFileName(const std::string& bytes);
// Bytes that came in as text (an argument) as a message may show them: valid UTF-8 as it is, each
// other byte as U+FFFD.
std::string ValidUtf8(const std::string& bytes);
// `format` with its "%s" replaced by ReadableFileName(fileName).
std::string WithFileName(const char* format, const std::string& fileName);

}  // namespace vcl

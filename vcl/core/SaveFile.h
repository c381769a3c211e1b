#pragma once
// Replacing a file atomically, with its name taken as bytes.
//
// A file name on Linux is a string of bytes that need not be UTF-8 (a name made on a Latin-1
// system, a copy from a camera). Qt holds names as UTF-16 and turns such bytes into U+FFFD, so it
// would write another file than the one named; everything here therefore works on the bytes with
// the system calls themselves.
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>

namespace vcl {

// `name` made absolute against the working folder, without "." components or doubled slashes
// (".." stays: it may pass through a symbolic link).
std::string AbsoluteFileName(const std::string& name);

// Writes a new file beside `path` (after following symbolic links, dangling ones too) and puts it
// in place of `path` once `write` has written everything and the data is on disk, as QSaveFile
// does; an existing file keeps its mode bits but setuid and setgid, a new one gets 0666 less the
// umask. A link is followed only where the kernel's guard against planted links would follow it:
// one in a world-writable sticky folder (/tmp) only when its owner is this process's user or the
// folder's; any other is a file that cannot be created. Where the file system allows it the new
// file has no name until it is complete; elsewhere it has a temporary one, which every signal
// that would end the process removes before it does. A relative `path` is
// taken relative to the working folder as it is, however deep that is. Before `write` runs,
// the folder, the rights and the name are checked: every reason why the file cannot be created or
// named is EFCreateError ("Cannot create file <absolute path>"), found before a byte is written.
// `write` is handed one function that writes a block and says whether all of it was written; when
// `write` returns false, or the data cannot be made durable, the result is EWriteError. On every
// failure the folder is left as it was.
using TBlockWriter = std::function<bool(const void* data, std::uint64_t size)>;

// A file descriptor that is closed with its owner.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { Reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int Get() const { return fd_; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Writes the whole block to a descriptor that is open for writing, one write(2) unless the kernel
// takes less at a time; false when it fails (errno set). Unbuffered: standard output given to
// the command line gets each block as it is written.
bool WriteAll(int fd, const void* data, std::uint64_t size);
void SaveFileAtomically(const std::string& path,
                        const std::function<bool(const TBlockWriter&)>& write);

// As SaveFileAtomically, but a name that is taken (by a file of any kind, a dangling symbolic link
// too) is never replaced nor followed: false, with nothing written and the folder as it was. The
// name is claimed by the same system call that puts the file in place (a link or an exclusive
// rename), so that of two saves under one name at once exactly one gets it.
bool SaveNewFileAtomically(const std::string& path,
                           const std::function<bool(const TBlockWriter&)>& write);

}  // namespace vcl

#include "vcl/core/SaveFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <vector>

#include "vcl/core/SysUtils.h"

namespace vcl {
namespace {

// Symbolic links are followed this many times at most, as the kernel does (ELOOP).
constexpr int kMaxLinks = 40;

std::string WorkingFolder() {
  std::vector<char> buffer(256);
  while (!::getcwd(buffer.data(), buffer.size())) {
    if (errno != ERANGE) return {};
    buffer.resize(buffer.size() * 2);
  }
  return buffer.data();
}

std::string FolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The file that a write to `path` reaches: the end of its chain of symbolic links, which need not
// exist yet. A link that cannot be read ends the chain; the checks below then report it.
std::string LinkTarget(std::string path) {
  for (int i = 0; i < kMaxLinks; ++i) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::vector<char> target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return path;
    const std::string to(target.data(), static_cast<std::size_t>(n));
    path = to.starts_with('/') ? to : FolderOf(path) + "/" + to;
  }
  return path;
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

// The new file beside the target, under a short name of its own, so that it fits wherever the
// target's name fits. Removed again unless it was renamed over the target.
class TemporaryFile {
 public:
  // Invalid (Fd() < 0, errno set) when the folder does not take a new file.
  explicit TemporaryFile(int folder) : folder_(folder) {
    std::random_device entropy;
    std::mt19937 random(entropy());
    for (int attempt = 0; attempt < 100; ++attempt) {
      name_ = ".quorvane-" + std::to_string(random() % 1000000000u) + ".tmp";
      const int fd = ::openat(folder_, name_.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
      if (fd >= 0 || errno != EEXIST) {
        fd_ = fd;
        return;
      }
    }
  }
  ~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!name_.empty() && !renamed_) ::unlinkat(folder_, name_.c_str(), 0);
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  int Fd() const { return fd_; }
  bool Created() const { return fd_ >= 0; }

  bool Write(const void* data, std::uint64_t size) { return WriteAll(fd_, data, size); }
  // The data on disk before the name points at it: a crash leaves the old file or the new one.
  bool Finish() {
    const int fd = fd_;
    fd_ = -1;
    const bool synced = ::fdatasync(fd) == 0;
    return ::close(fd) == 0 && synced;
  }
  // errno is set on failure.
  bool RenameTo(const std::string& name) {
    renamed_ = ::renameat(folder_, name_.c_str(), folder_, name.c_str()) == 0;
    return renamed_;
  }

 private:
  int folder_;
  int fd_ = -1;
  std::string name_;
  bool renamed_ = false;
};

}  // namespace

bool WriteAll(int fd, const void* data, std::uint64_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);  // 2 GiB at most at a time
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::uint64_t>(n);
  }
  return true;
}

std::string AbsoluteFileName(const std::string& name) {
  std::string whole = name.starts_with('/') ? name : WorkingFolder() + "/" + name;
  std::string clean;
  std::size_t at = 0;
  while (at <= whole.size()) {
    std::size_t end = whole.find('/', at);
    if (end == std::string::npos) end = whole.size();
    const std::string part = whole.substr(at, end - at);
    if (!part.empty() && part != ".") clean += "/" + part;
    at = end + 1;
  }
  if (clean.empty()) return "/";
  // A name ending in a slash names a folder: keep the slash, so that it cannot be created.
  if (whole.ends_with('/')) clean += '/';
  return clean;
}

void SaveFileAtomically(const std::string& path,
                        const std::function<bool(const TBlockWriter&)>& write) {
  const std::string absolute = AbsoluteFileName(path);
  const auto cannotCreate = [&] { return EFCreateError(WithFileName(SFCreateError, absolute)); };

  const std::string target = LinkTarget(absolute);
  const std::string name = target.substr(target.rfind('/') + 1);
  if (name.empty() || name == "." || name == "..") throw cannotCreate();
  // A missing folder, a part of the path that is a file, or one that may not be entered.
  Descriptor folder(::open(FolderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.Get() < 0) throw cannotCreate();

  // Longer than the folder's file system allows: the rename at the end would fail, after all
  // the writing. (Most file systems refuse such a name in the lookup below already.)
  errno = 0;
  const long nameMax = ::fpathconf(folder.Get(), _PC_NAME_MAX);
  if (nameMax > 0 && name.size() > static_cast<std::size_t>(nameMax)) throw cannotCreate();

  // The rename would replace a file that may not be written, since the folder's rights allow it:
  // such a file must stay as it is. Nor is a folder or a device replaced by a regular file.
  struct stat existing {};
  const bool exists = ::fstatat(folder.Get(), name.c_str(), &existing, 0) == 0;
  if (!exists && errno != ENOENT) throw cannotCreate();
  if (exists && (!S_ISREG(existing.st_mode) ||
                 ::faccessat(folder.Get(), name.c_str(), W_OK, AT_EACCESS) != 0))
    throw cannotCreate();

  TemporaryFile file(folder.Get());
  if (!file.Created()) throw cannotCreate();
  if (exists && ::fchmod(file.Fd(), existing.st_mode & 07777) != 0) throw cannotCreate();

  const TBlockWriter writeBlock = [&](const void* data, std::uint64_t size) {
    return file.Write(data, size);
  };
  if (!write(writeBlock) || !file.Finish()) throw EWriteError(SWriteError);
  if (!file.RenameTo(name)) {
    // What the checks above cannot foresee: a file system that refuses the name's bytes, or a
    // folder changed meanwhile.
    const int error = errno;
    if (error == EINVAL || error == EILSEQ || error == ENAMETOOLONG || error == EISDIR ||
        error == ENOTDIR || error == EACCES || error == EPERM || error == ENOENT)
      throw cannotCreate();
    throw EWriteError(SWriteError);
  }
}

}  // namespace vcl

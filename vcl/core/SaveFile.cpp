#include "vcl/core/SaveFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iterator>
#include <mutex>
#include <optional>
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

// Whether the kernel would follow `link`, a symbolic link in `folder`, were the guard against
// links planted in shared folders on (fs.protected_symlinks): a link in a folder that everyone may
// write and whose sticky bit keeps them from removing each other's files (/tmp) is followed only
// for its owner or when the folder's owner made it. Elsewhere anyone who can plant a link can
// replace the file anyway. Applied whatever the sysctl says, since the save follows links itself
// and the kernel's guard never sees them.
bool MayFollow(const struct stat& folder, const struct stat& link) {
  if ((folder.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) return true;
  return link.st_uid == ::geteuid() || link.st_uid == folder.st_uid;
}

// The file that a write to `path` reaches: the end of its chain of symbolic links, which need not
// exist yet; none when a link on the way is one that MayFollow refuses. A link that cannot be
// read ends the chain; the checks below then report it. Each link is held open while its owner
// and its text are read, so that a link swapped for another meanwhile is not taken for it.
std::optional<std::string> LinkTarget(std::string path) {
  for (int i = 0; i < kMaxLinks; ++i) {
    const Descriptor folder(::open(FolderOf(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.Get() < 0) return path;
    const std::string name = path.substr(path.rfind('/') + 1);
    const Descriptor link(::openat(folder.Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat linkStat {};
    struct stat folderStat {};
    if (link.Get() < 0 || ::fstat(link.Get(), &linkStat) != 0 || !S_ISLNK(linkStat.st_mode))
      return path;
    if (::fstat(folder.Get(), &folderStat) != 0 || !MayFollow(folderStat, linkStat))
      return std::nullopt;
    std::vector<char> target(
        static_cast<std::size_t>(linkStat.st_size > 0 ? linkStat.st_size : 255) + 1);
    const ssize_t n = ::readlinkat(link.Get(), "", target.data(), target.size());
    if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return path;
    const std::string to(target.data(), static_cast<std::size_t>(n));
    path = to.starts_with('/') ? to : FolderOf(path) + "/" + to;
  }
  return path;
}

// ---- Names that an ending signal removes ----------------------------------------------------
//
// A temporary name left beside the target by a killed save would stay there for good: nothing
// knows it is garbage. While a save holds one, every signal whose default action ends the process
// (signal(7): those that terminate it and those that dump core, the real-time ones too) removes it
// first and then ends the process as it would have: a SIGPIPE from a pipe written elsewhere, a
// SIGALRM or SIGUSR1 that the program never asked for, SIGXFSZ at a file-size limit. Only signals
// whose disposition is the default are taken over: a program that ignores one or handles it
// itself goes on, and so does its save. SIGKILL cannot be caught: there the unnamed file (below)
// is what leaves nothing.

constexpr int kEndingStandardSignals[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,  SIGUSR1, SIGSEGV,
    SIGUSR2,   SIGPIPE, SIGALRM, SIGTERM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGPOLL, SIGSYS,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
};

template <typename Each>
void ForEachEndingSignal(const Each& each) {
  for (int signal : kEndingStandardSignals) each(signal);
  // Those that the C library keeps for its threads are not within SIGRTMIN..SIGRTMAX.
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) each(signal);
}

constexpr std::size_t kNameSize = 32;  // ".quorvane-NNNNNNNNN.tmp" and its NUL

struct GuardedName {
  std::atomic<bool> Taken{false};
  std::atomic<int> Folder{-1};  // >= 0 while the name is to be removed
  // While the name is being made and armed: a handler on another thread waits for the outcome.
  std::atomic<bool> Making{false};
  char Name[kNameSize] = {};
};
// More saves at once than this are not guarded; a program saves one file at a time.
GuardedName gGuarded[8];

std::mutex gHandlersLock;
int gGuards = 0;  // under gHandlersLock
// By signal number, under gHandlersLock.
struct sigaction gPrevious[NSIG];
bool gInstalled[NSIG] = {};

extern "C" void RemoveGuardedNames(int signal) {
  const int savedErrno = errno;
  for (GuardedName& guarded : gGuarded) {
    // The thread that makes the name has the ending signals blocked for those few instructions,
    // so this is another thread: the name is armed (or was not made) in a moment.
    while (guarded.Making.load()) {
    }
    const int folder = guarded.Folder.exchange(-1);
    if (folder >= 0) ::unlinkat(folder, guarded.Name, 0);
  }
  // The default back (SA_RESETHAND has put it back already, but not every system resets SIGILL
  // and SIGTRAP): the signal, blocked while this runs, ends the process as soon as the handler
  // returns. A fault (SIGSEGV) comes again at the same instruction and ends it there.
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  ::sigaction(signal, &byDefault, nullptr);
  ::raise(signal);
  errno = savedErrno;
}

void InstallHandlers() {
  const std::lock_guard lock(gHandlersLock);
  if (gGuards++ > 0) return;
  ForEachEndingSignal([](int signal) {
    struct sigaction current {};
    gInstalled[signal] = false;
    if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler != SIG_DFL ||
        (current.sa_flags & SA_SIGINFO))
      return;
    struct sigaction ours {};
    ours.sa_handler = RemoveGuardedNames;
    ours.sa_flags = SA_RESETHAND;
    // No second ending signal between the removal and the end.
    sigfillset(&ours.sa_mask);
    gInstalled[signal] = ::sigaction(signal, &ours, &gPrevious[signal]) == 0;
  });
}

void RemoveHandlers() {
  const std::lock_guard lock(gHandlersLock);
  if (--gGuards > 0) return;
  ForEachEndingSignal([](int signal) {
    struct sigaction current {};
    // Put back only what is still ours: the program may have set a handler of its own meanwhile.
    if (gInstalled[signal] && ::sigaction(signal, nullptr, &current) == 0 &&
        current.sa_handler == RemoveGuardedNames)
      ::sigaction(signal, &gPrevious[signal], nullptr);
    gInstalled[signal] = false;
  });
}

// One name that an ending signal removes, from Arm() until Release(). The handlers are in place
// before the name is made, so that it is guarded from the moment it exists.
class NameGuard {
 public:
  NameGuard() {
    for (GuardedName& guarded : gGuarded) {
      bool expected = false;
      if (!guarded.Taken.compare_exchange_strong(expected, true)) continue;
      slot_ = &guarded;
      InstallHandlers();
      return;
    }
  }
  // Makes the name with `make` (a descriptor, or -1) and arms it, with no ending signal between
  // the two: one that comes meanwhile is taken once the name is armed, and removes it.
  template <typename Make>
  int MakeArmed(int folder, const std::string& name, Make make) {
    sigset_t ending, previous;
    sigemptyset(&ending);
    ForEachEndingSignal([&](int signal) { sigaddset(&ending, signal); });
    pthread_sigmask(SIG_BLOCK, &ending, &previous);
    if (slot_) slot_->Making.store(true);
    const int fd = make();
    const int madeErrno = errno;
    if (fd >= 0) Arm(folder, name);
    if (slot_) slot_->Making.store(false);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = madeErrno;
    return fd;
  }
  void Arm(int folder, const std::string& name) {
    if (!slot_ || name.size() >= kNameSize) return;
    std::memcpy(slot_->Name, name.c_str(), name.size() + 1);
    slot_->Folder.store(folder);
  }
  ~NameGuard() { Release(); }
  NameGuard(const NameGuard&) = delete;
  NameGuard& operator=(const NameGuard&) = delete;

  // False when a signal has removed the name already.
  bool Release() {
    if (!slot_) return true;
    const bool ours = slot_->Folder.exchange(-1) >= 0;
    RemoveHandlers();
    slot_->Taken.store(false);
    slot_ = nullptr;
    return ours;
  }

 private:
  GuardedName* slot_ = nullptr;
};

// ---- The new file ---------------------------------------------------------------------------

// A short name of its own beside the target, so that it fits wherever the target's name fits.
std::string TemporaryName(std::mt19937& random) {
  return ".quorvane-" + std::to_string(random() % 1000000000u) + ".tmp";
}

// The new file in the target's folder. Where the file system allows it (O_TMPFILE: ext4, xfs,
// btrfs, tmpfs...) it has no name at all until it is complete, so that a process killed while
// it writes leaves nothing behind; it is then linked in under the target's name when that is
// free, or under a temporary name that is at once renamed over the target. Elsewhere (vfat,
// some network file systems) it is written under a temporary name from the start. Either way
// the temporary name is guarded (above) and removed unless it was renamed over the target.
class NewFile {
 public:
  // Invalid (Fd() < 0, errno set) when the folder does not take a new file.
  explicit NewFile(int folder) : folder_(folder), random_(std::random_device{}()) {
    fd_ = ::openat(folder_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
      // Linked through /proc, since a link from the descriptor itself (AT_EMPTY_PATH) needs a
      // privilege. Without /proc the file could never be named: take the other way.
      if (::faccessat(AT_FDCWD, ProcName().c_str(), F_OK, 0) == 0) return;
      ::close(fd_);
      fd_ = -1;
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      return;  // the folder's own refusal (rights, space), which a named file would meet too
    }
    guard_.emplace();
    for (int attempt = 0; attempt < 100; ++attempt) {
      temporary_ = TemporaryName(random_);
      const int fd = guard_->MakeArmed(folder_, temporary_, [&] {
        return ::openat(folder_, temporary_.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
      });
      if (fd >= 0 || errno != EEXIST) {
        fd_ = fd;
        if (fd_ < 0) temporary_.clear();
        return;
      }
    }
    temporary_.clear();
  }
  ~NewFile() {
    if (fd_ >= 0) ::close(fd_);
    // Unless a signal has removed it already.
    if (!temporary_.empty() && (!guard_ || guard_->Release()))
      ::unlinkat(folder_, temporary_.c_str(), 0);
  }
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  int Fd() const { return fd_; }
  bool Created() const { return fd_ >= 0; }

  bool Write(const void* data, std::uint64_t size) { return WriteAll(fd_, data, size); }
  // The data on disk before a name points at it: a crash leaves the old file or the new one.
  bool Finish() {
    if (::fdatasync(fd_) != 0) return false;
    if (Unnamed()) return true;  // closed once it has its name: closing now would lose it
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }
  // Puts the file in place as `name`, replacing what is there unless `keep`; errno is set on
  // failure (EEXIST: `keep` and the name is taken).
  bool Become(const std::string& name, bool replacing, bool keep = false) {
    if (Unnamed()) {
      if (!replacing && Link(name)) return Placed();
      if (keep || (!replacing && errno != EEXIST)) return false;
      // A link cannot replace a file: a name of its own first, renamed over the target at once.
      guard_.emplace();
      for (int attempt = 0;; ++attempt) {
        temporary_ = TemporaryName(random_);
        if (guard_->MakeArmed(folder_, temporary_, [&] { return Link(temporary_) ? 0 : -1; }) == 0)
          break;
        const int error = errno;
        temporary_.clear();
        errno = error;
        if (error != EEXIST || attempt == 100) return false;
      }
    }
    if (keep) return KeepingOthers(name);
    if (::renameat(folder_, temporary_.c_str(), folder_, name.c_str()) != 0) return false;
    if (guard_) guard_->Release();  // renamed: nothing is left to remove
    temporary_.clear();
    return Placed();
  }

 private:
  bool Unnamed() const { return fd_ >= 0 && temporary_.empty(); }
  // The temporary name becomes `name` only where nothing has it: an exclusive rename, or, on a
  // file system without one, a second link (which never replaces) and the temporary one removed.
  bool KeepingOthers(const std::string& name) {
    if (::renameat2(folder_, temporary_.c_str(), folder_, name.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno != EINVAL) return false;
      if (::linkat(folder_, temporary_.c_str(), folder_, name.c_str(), 0) != 0) return false;
      ::unlinkat(folder_, temporary_.c_str(), 0);
    }
    if (guard_) guard_->Release();
    temporary_.clear();
    return Placed();
  }
  std::string ProcName() const { return "/proc/self/fd/" + std::to_string(fd_); }
  bool Link(const std::string& name) {
    return ::linkat(AT_FDCWD, ProcName().c_str(), folder_, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
  }
  // The data was made durable before the file got its name; what close() could still report
  // no longer concerns it, and the old file is gone already.
  bool Placed() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return true;
  }

  int folder_;
  int fd_ = -1;
  std::string temporary_;  // empty while the file has no name, and once it has the target's
  std::optional<NameGuard> guard_;
  std::mt19937 random_;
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

namespace {

// False only when `keep` and the name is taken.
bool Save(const std::string& path, const std::function<bool(const TBlockWriter&)>& write,
          bool keep) {
  // The absolute name is for messages only. The file is reached by the name as given, relative to
  // the working folder: an absolute name in a deep working folder can pass PATH_MAX, which no
  // system call takes.
  const std::string absolute = AbsoluteFileName(path);
  const auto cannotCreate = [&] { return EFCreateError(WithFileName(SFCreateError, absolute)); };

  if (path.empty() || path.ends_with('/')) throw cannotCreate();
  struct stat taken {};
  if (keep && ::lstat(path.c_str(), &taken) == 0) return false;
  // A link that another user planted in a shared folder is not followed: the file is not created.
  // A new file's name is free (just checked), so there is no chain to follow.
  std::string target = path;
  if (!keep) {
    const std::optional<std::string> followed = LinkTarget(path);
    if (!followed) throw cannotCreate();
    target = *followed;
  }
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
  // such a file must stay as it is. Nor is a folder or a device replaced by a regular file, nor a
  // link that appeared since its chain was followed (or ended it unread, or went on too long).
  struct stat existing {};
  const bool exists = ::fstatat(folder.Get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT) throw cannotCreate();
  if (exists && keep) return false;
  if (exists && (!S_ISREG(existing.st_mode) ||
                 ::faccessat(folder.Get(), name.c_str(), W_OK, AT_EACCESS) != 0))
    throw cannotCreate();

  NewFile file(folder.Get());
  if (!file.Created()) throw cannotCreate();
  // Without setuid and setgid, as cp and install leave them: the new file belongs to whoever
  // saves, and a picture that runs as its owner is no one's intent.
  if (exists && ::fchmod(file.Fd(), existing.st_mode & 07777 & ~mode_t{S_ISUID | S_ISGID}) != 0)
    throw cannotCreate();

  const TBlockWriter writeBlock = [&](const void* data, std::uint64_t size) {
    return file.Write(data, size);
  };
  if (!write(writeBlock) || !file.Finish()) throw EWriteError(SWriteError);
  if (!file.Become(name, exists, keep)) {
    // What the checks above cannot foresee: a file system that refuses the name's bytes, or a
    // folder changed meanwhile (another save that took the name first).
    const int error = errno;
    if (keep && error == EEXIST) return false;
    if (error == EINVAL || error == EILSEQ || error == ENAMETOOLONG || error == EISDIR ||
        error == ENOTDIR || error == EACCES || error == EPERM || error == ENOENT)
      throw cannotCreate();
    throw EWriteError(SWriteError);
  }
  return true;
}

}  // namespace

void SaveFileAtomically(const std::string& path,
                        const std::function<bool(const TBlockWriter&)>& write) {
  Save(path, write, false);
}

bool SaveNewFileAtomically(const std::string& path,
                           const std::function<bool(const TBlockWriter&)>& write) {
  return Save(path, write, true);
}

}  // namespace vcl

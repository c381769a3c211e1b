// Saving where it cannot succeed, as an ordinary user would meet it: the message names the file
// by its full path, and the folder is left exactly as it was (the old file's bytes, no new file,
// no temporary file). Also what a save must keep: a symbolic link, an existing file's mode bits,
// a name that is not ASCII.
//
// Each save runs in a child process. As root (CI) the child drops to nobody (65534), since root
// may write anywhere; the full disk is a 64 KiB tmpfs mounted in the child's own mount namespace.
//
// A save writes an unnamed file (O_TMPFILE) where the file system allows it, and a file under a
// temporary name elsewhere. CTest runs every test here a second time with
// QUORVANE_TEST_NO_UNNAMED_FILES=1, where each child meets what a file system without O_TMPFILE
// answers (EOPNOTSUPP, from a seccomp filter): no such file system can be mounted on this
// machine's kernel (no vfat, and a FUSE one needs a server of its own).
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "tests/support/Process.h"
#include "tests/support/bmp_fixtures.h"
#include "tests/support/bmp_readers.h"
#include "vcl/core/Bmp.h"
#include "vcl/core/SaveFile.h"
#include "vcl/core/ScreenDevice.h"
#include "vcl/core/SysUtils.h"

namespace {

namespace fs = std::filesystem;
using namespace quorvane::test;

constexpr uid_t kNobody = 65534;
const bool kRoot = geteuid() == 0;

// The user whose rights the saves run with: nobody when we are root, else ourselves.
uid_t SaverUid() {
  return kRoot ? kNobody : geteuid();
}
gid_t SaverGid() {
  return kRoot ? kNobody : getegid();
}

std::string What(const std::function<void()>& save) {
  try {
    save();
    return "saved";
  } catch (const vcl::EFCreateError& e) {
    return std::string("EFCreateError: ") + e.what();
  } catch (const vcl::EWriteError& e) {
    return std::string("EWriteError: ") + e.what();
  } catch (const vcl::Exception& e) {
    return std::string("Exception: ") + e.what();
  } catch (const std::exception& e) {
    return std::string("std::exception: ") + e.what();
  }
}

bool WithoutUnnamedFiles() {
  const char* set = std::getenv("QUORVANE_TEST_NO_UNNAMED_FILES");
  return set && *set && std::string(set) != "0";
}

// From now on this process's openat(O_TMPFILE) fails as on a file system that has no unnamed
// files. Empty, or why not.
std::string RefuseUnnamedFiles() {
#if defined(__x86_64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
  return "no seccomp filter for this architecture";
#endif
  // O_TMPFILE holds O_DIRECTORY too; the bit of its own is what matters. The flags are the third
  // argument, whose low 32 bits come first on these little-endian machines.
  constexpr std::uint32_t kUnnamed = O_TMPFILE & ~O_DIRECTORY;
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kUnnamed, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
    return std::string("seccomp: ") + std::strerror(errno);
  return {};
}

enum class Rights { Saver, Root };

// Runs `body` in a child process (with the saver's rights unless Root) and returns what it
// reported. The child must not touch the test framework: it only computes a text.
std::string InChild(const std::function<std::string()>& body, Rights rights = Rights::Saver) {
  return quorvane::test::ReportFromChild([&]() -> std::string {
    umask(022);
    if (WithoutUnnamedFiles())
      if (const std::string why = RefuseUnnamedFiles(); !why.empty())
        return "cannot refuse: " + why;
    if (rights == Rights::Saver && kRoot &&
        (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
         setresuid(kNobody, kNobody, kNobody) != 0))
      return std::string("cannot become nobody: ") + std::strerror(errno);
    return body();
  });
}

// A folder's entries, each with its bytes (or "<folder>" / "-> target" for a link), one level
// deep: what must be the same after a failed save.
std::string Snapshot(const std::string& folder) {
  std::map<std::string, std::string> entries;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    if (e.is_symlink())
      entries[name] = "-> " + fs::read_symlink(e.path()).string();
    else if (e.is_directory())
      entries[name] = "<folder>";
    else {
      const auto bytes = ReadBinaryFile(e.path().string());
      entries[name] =
          std::to_string(bytes.size()) + " bytes: " + std::string(bytes.begin(), bytes.end());
    }
  }
  if (ec) return "cannot list " + folder + ": " + ec.message();
  std::ostringstream s;
  for (const auto& [name, content] : entries) s << name << " = " << content.substr(0, 80) << "\n";
  return s.str();
}

void WriteFile(const std::string& path, const std::string& bytes, mode_t mode) {
  std::ofstream(path, std::ios::binary) << bytes;
  chmod(path.c_str(), mode);
  if (kRoot && lchown(path.c_str(), kNobody, kNobody) != 0) ADD_FAILURE() << "chown " << path;
}

void MakeFolder(const std::string& path, mode_t mode, bool ownedBySaver = true) {
  fs::create_directories(path);
  chmod(path.c_str(), mode);
  if (ownedBySaver && kRoot && chown(path.c_str(), kNobody, kNobody) != 0)
    ADD_FAILURE() << "chown " << path;
}

// A folder under /tmp that nobody may enter, removed with everything in it (read-only parts too).
class Scratch {
 public:
  Scratch() {
    char name[] = "/tmp/quorvane-save-XXXXXX";
    if (!mkdtemp(name)) throw std::runtime_error("mkdtemp");
    path_ = name;
    chmod(path_.c_str(), 0755);
  }
  ~Scratch() {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(path_, ec))
      if (e.is_directory() && !e.is_symlink()) chmod(e.path().c_str(), 0755);
    fs::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::shared_ptr<vcl::TDib> SmallDib() {
  return vcl::MakeDib(*MakeF(SourceFormatNamed("x8r8g8b8").Format));
}

std::vector<std::uint8_t> SmallFileBytes() {
  Scratch s;
  vcl::SaveBmpFile(s.File("f.bmp"), *SmallDib());
  return ReadBinaryFile(s.File("f.bmp"));
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

const std::string kOld = "the old file's bytes";

// ---- Where a file cannot be created -------------------------------------------------------

struct CreateCase {
  std::string Name;
  // Prepares the case inside `root` (a folder the saver may write) and returns the name to save
  // to; `folder` is set to the folder whose contents must stay as they are.
  std::function<std::string(const std::string& root, std::string& folder)> Setup;
  bool NeedsRoot = false;  // needs a file of another user
};

std::vector<CreateCase> CreateCases() {
  return {
      {"MissingFolder",
       [](const std::string& root, std::string& folder) {
         folder = root;
         return root + "/missing/grab.bmp";
       }},
      {"MissingFolderNonAsciiName",
       [](const std::string& root, std::string& folder) {
         folder = root;
         return root + "/文件夹/截图 1.bmp";
       }},
      {"ReadOnlyFile",
       [](const std::string& root, std::string& folder) {
         folder = root;
         WriteFile(root + "/grab.bmp", kOld, 0444);
         return root + "/grab.bmp";
       }},
      {"SymlinkToReadOnlyFile",
       [](const std::string& root, std::string& folder) {
         folder = root;
         WriteFile(root + "/real.bmp", kOld, 0444);
         fs::create_symlink("real.bmp", root + "/grab.bmp");
         return root + "/grab.bmp";
       }},
      {"AnotherUsersFile",
       [](const std::string& root, std::string& folder) {
         folder = root;
         std::ofstream(root + "/grab.bmp") << kOld;  // root's, 0644: the folder is nobody's
         chmod((root + "/grab.bmp").c_str(), 0644);
         return root + "/grab.bmp";
       },
       true},
      {"ReadOnlyFolderNewName",
       [](const std::string& root, std::string& folder) {
         folder = root + "/locked";
         MakeFolder(folder, 0755);
         MakeFolder(folder, 0555);
         return folder + "/grab.bmp";
       }},
      {"ReadOnlyFolderExistingFile",
       [](const std::string& root, std::string& folder) {
         folder = root + "/locked";
         MakeFolder(folder, 0755);
         WriteFile(folder + "/grab.bmp", kOld, 0644);  // writable itself, but no room for a new one
         MakeFolder(folder, 0555);
         return folder + "/grab.bmp";
       }},
      {"FolderOfThatName",
       [](const std::string& root, std::string& folder) {
         folder = root;
         MakeFolder(root + "/grab.bmp", 0755);
         return root + "/grab.bmp";
       }},
      // Only the final rename would have found these two.
      {"NameLongerThanTheFileSystemAllows",
       [](const std::string& root, std::string& folder) {
         folder = root;
         WriteFile(root + "/grab.bmp", kOld, 0644);
         return root + "/" + std::string(256, 'g') + ".bmp";
       }},
      {"FolderThatIsAFile",
       [](const std::string& root, std::string& folder) {
         folder = root;
         WriteFile(root + "/grab.bmp", kOld, 0644);
         return root + "/grab.bmp/grab.bmp";
       }},
      {"FolderThatMayNotBeEntered",
       [](const std::string& root, std::string& folder) {
         folder = root;
         MakeFolder(root + "/closed", 0700, false);  // root's
         return root + "/closed/grab.bmp";
       },
       true},
  };
}

class CreateFailureTest : public ::testing::TestWithParam<CreateCase> {};

TEST_P(CreateFailureTest, ReportsTheFullPathAndLeavesTheFolderAsItWas) {
  const CreateCase& c = GetParam();
  if (c.NeedsRoot && !kRoot) GTEST_SKIP() << "needs root to make a file of another user";
  Scratch scratch;
  const std::string root = scratch.File("case");
  MakeFolder(root, 0755);
  std::string folder;
  const std::string target = c.Setup(root, folder);
  const std::string before = Snapshot(folder);
  const auto dib = SmallDib();

  EXPECT_EQ(InChild([&] { return What([&] { vcl::SaveBmpFile(target, *dib); }); }),
            "EFCreateError: Cannot create file " + target);
  EXPECT_EQ(Snapshot(folder), before);
  // Found before a byte is written.
  EXPECT_EQ(InChild([&] {
              bool written = false;
              const std::string what = What([&] {
                vcl::SaveFileAtomically(target, [&](const vcl::TBlockWriter&) {
                  written = true;
                  return true;
                });
              });
              return what + (written ? ", after writing" : "");
            }),
            "EFCreateError: Cannot create file " + target);
  EXPECT_EQ(Snapshot(folder), before);
}

// Whatever bytes the name has, the message can be read on a terminal and in the error box.
TEST(CreateFailure, TheMessageShowsAnyNameReadably) {
  Scratch scratch;
  const std::string root = scratch.File("case");
  MakeFolder(root, 0755);
  const auto dib = SmallDib();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"caf\xe9/grab.bmp", "caf\\xE9/grab.bmp"},
      {"\xff\xfe/grab.bmp", "\\xFF\\xFE/grab.bmp"},
      {"caf\xc3\xa9/截图 1.bmp", "café/截图 1.bmp"},
      {"two\nlines/tab\there.bmp", "two\\nlines/tab\\there.bmp"},
      {"bell\x07/\xc3.bmp", "bell\\x07/\\xC3.bmp"},
  };
  for (const auto& [name, shown] : cases)
    EXPECT_EQ(InChild([&] { return What([&] { vcl::SaveBmpFile(root + "/" + name, *dib); }); }),
              "EFCreateError: Cannot create file " + root + "/" + shown);
}

TEST(CreateFailure, ARelativeNameIsReportedByItsFullPath) {
  Scratch scratch;
  const std::string root = scratch.File("case");
  MakeFolder(root, 0755);
  const auto dib = SmallDib();
  EXPECT_EQ(InChild([&] {
              if (chdir(root.c_str()) != 0) return std::string("chdir failed");
              return What([&] { vcl::SaveBmpFile("missing/grab.bmp", *dib); });
            }),
            "EFCreateError: Cannot create file " + root + "/missing/grab.bmp");
  EXPECT_EQ(Snapshot(root), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, CreateFailureTest, ::testing::ValuesIn(CreateCases()),
                         [](const auto& info) { return info.param.Name; });

// ---- A full disk ----------------------------------------------------------------------------

TEST(WriteFailure, AFullDiskReportsAWriteErrorAndLeavesNoTrace) {
  Scratch scratch;
  const std::string mountPoint = scratch.File("disk");
  MakeFolder(mountPoint, 0755, false);
  const auto small = SmallDib();  // 174 bytes: fits
  // 200 × 100 × 4 = 80,000 bytes of pixels: more than the disk holds.
  const auto big = vcl::MakeDib(*MakePixels(SourceFormatNamed("x8r8g8b8").Format, 200, 100,
                                            [](int x, int y) { return std::uint32_t(x * y); }));
  const std::string report = InChild(
      [&]() -> std::string {
        if (unshare(CLONE_NEWNS) != 0) return std::string("skip: unshare: ") + std::strerror(errno);
        // Keep the mount to ourselves.
        if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
          return std::string("skip: private mounts: ") + std::strerror(errno);
        if (mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0)
          return std::string("skip: mount tmpfs: ") + std::strerror(errno);
        std::ostringstream out;
        const auto freeBlocks = [&] {
          struct statvfs s {};
          statvfs(mountPoint.c_str(), &s);
          return s.f_bfree;
        };
        const std::string kept = mountPoint + "/kept.bmp", fresh = mountPoint + "/fresh.bmp";
        out << "small: " << What([&] { vcl::SaveBmpFile(kept, *small); }) << "\n";
        const std::string before = Snapshot(mountPoint);
        const auto freeBefore = freeBlocks();
        out << "big over it: " << What([&] { vcl::SaveBmpFile(kept, *big); }) << "\n";
        out << "unchanged: " << (Snapshot(mountPoint) == before) << "\n";
        out << "big new: " << What([&] { vcl::SaveBmpFile(fresh, *big); }) << "\n";
        out << "unchanged: " << (Snapshot(mountPoint) == before) << "\n";
        // Nothing left behind either, named or not.
        out << "space back: " << (freeBlocks() == freeBefore) << "\n";
        return out.str();
      },
      Rights::Root);
  if (report.rfind("skip: ", 0) == 0)
    GTEST_SKIP() << "no private tmpfs here (" << report.substr(6) << ")";
  EXPECT_EQ(report,
            "small: saved\n"
            "big over it: EWriteError: Stream write error\n"
            "unchanged: 1\n"
            "big new: EWriteError: Stream write error\n"
            "unchanged: 1\n"
            "space back: 1\n");
  EXPECT_EQ(Snapshot(mountPoint), "") << "the tmpfs leaked out of its namespace";
}

// ---- A save that is killed ------------------------------------------------------------------

// A 4K screen's BMP (3840 × 2160 × 4 bytes), written 16 rows at a time.
constexpr std::size_t kRowBytes = 3840 * 4, kRows = 2160, kBlockRows = 16;
constexpr std::size_t kBlocks = kRows / kBlockRows;

struct KillCase {
  const char* Name;
  int Signal;
  std::uint32_t Seed;
};

void PrintTo(const KillCase& c, std::ostream* os) {
  *os << c.Name;
}

class KilledSave : public ::testing::TestWithParam<KillCase> {};

// At seeded random moments of the save (after some block, then a few more microseconds; or while
// the data is made durable and the file named) the saver is ended by the signal: the folder then
// holds the old file as it was, or the whole new one, and nothing else.
TEST_P(KilledSave, LeavesNoOtherFileAndTheOldOneWholeOrTheNewOne) {
  const KillCase& c = GetParam();
  if (c.Signal == SIGKILL && WithoutUnnamedFiles())
    GTEST_SKIP() << "SIGKILL cannot be caught: without unnamed files its temporary name stays";
  Scratch scratch;
  const std::string root = scratch.File("case");
  MakeFolder(root, 0755);
  const std::string target = root + "/grab.bmp";
  const std::vector<char> block(kRowBytes * kBlockRows, 'n');
  std::mt19937 random(c.Seed);
  int killed = 0;
  for (int run = 0; run < 8; ++run) {
    WriteFile(target, kOld, 0644);
    // The last moments fall after the last block: syncing, linking, renaming.
    const std::size_t afterBlocks =
        std::uniform_int_distribution<std::size_t>(1, kBlocks + 1)(random);
    const int extraMicroseconds = std::uniform_int_distribution<int>(0, 3000)(random);
    SCOPED_TRACE("run " + std::to_string(run) + ": after block " + std::to_string(afterBlocks) +
                 " and " + std::to_string(extraMicroseconds) + " µs");
    int progress[2];
    ASSERT_EQ(pipe(progress), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(progress[0]);
      // As a freshly started program has them (the test program's safety net handles some).
      for (int s = 1; s < NSIG; ++s)
        if (s != SIGKILL && s != SIGSTOP) signal(s, SIG_DFL);
      // SIGQUIT and SIGABRT would leave a core of the whole block behind.
      const rlimit noCore{0, 0};
      setrlimit(RLIMIT_CORE, &noCore);
      alarm(120);
      umask(022);
      if (WithoutUnnamedFiles() && !RefuseUnnamedFiles().empty()) _exit(4);
      if (kRoot && (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
                    setresuid(kNobody, kNobody, kNobody) != 0))
        _exit(5);
      try {
        vcl::SaveFileAtomically(target, [&](const vcl::TBlockWriter& writeBlock) {
          for (std::size_t i = 0; i < kBlocks; ++i) {
            if (!writeBlock(block.data(), block.size())) return false;
            const char tick = 'b';
            if (write(progress[1], &tick, 1) != 1) return false;
          }
          return true;
        });
      } catch (...) {
        _exit(3);
      }
      const char done = 'd';
      _exit(write(progress[1], &done, 1) == 1 ? 0 : 6);
    }
    close(progress[1]);
    // Block kBlocks + 1 is the end of the writing (the save then syncs, links and renames).
    std::size_t seen = 0;
    char tick;
    while (seen < afterBlocks && read(progress[0], &tick, 1) == 1 && tick == 'b') ++seen;
    if (seen < afterBlocks && seen < kBlocks) ADD_FAILURE() << "the saver ended early";
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::microseconds(extraMicroseconds);
    while (std::chrono::steady_clock::now() < until) {
    }
    kill(pid, c.Signal);
    // The reading end stays open until the saver has ended: closed at once, a tick written before
    // the signal is taken would end the saver by SIGPIPE instead.
    int status = 0;
    const pid_t ended = waitpid(pid, &status, 0);
    close(progress[0]);
    ASSERT_EQ(ended, pid);
    // Ended by the signal, or finished before it came.
    ASSERT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == c.Signal) ||
                (WIFEXITED(status) && WEXITSTATUS(status) == 0))
        << "status " << status;
    killed += WIFSIGNALED(status);
    const std::string snapshot = Snapshot(root);
    const std::string whole = "grab.bmp = " + std::to_string(kRowBytes * kRows) + " bytes: nnn";
    if (snapshot != "grab.bmp = " + std::to_string(kOld.size()) + " bytes: " + kOld + "\n") {
      EXPECT_EQ(snapshot.substr(0, whole.size()), whole) << snapshot;
    }
    EXPECT_EQ(snapshot.find('\n'), snapshot.size() - 1) << snapshot;
  }
  // The moments are meant to fall inside the save.
  EXPECT_GT(killed, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, KilledSave,
    ::testing::Values(KillCase{"SIGKILL", SIGKILL, 1}, KillCase{"SIGTERM", SIGTERM, 2},
                      KillCase{"SIGHUP", SIGHUP, 3}, KillCase{"SIGINT", SIGINT, 4},
                      // Every other signal whose default ends a process.
                      KillCase{"SIGPIPE", SIGPIPE, 5}, KillCase{"SIGUSR1", SIGUSR1, 6},
                      KillCase{"SIGUSR2", SIGUSR2, 7}, KillCase{"SIGALRM", SIGALRM, 8},
                      KillCase{"SIGXFSZ", SIGXFSZ, 9}, KillCase{"SIGQUIT", SIGQUIT, 10},
                      KillCase{"SIGABRT", SIGABRT, 11}, KillCase{"SIGVTALRM", SIGVTALRM, 12},
                      KillCase{"SIGRTMIN", SIGRTMIN, 13}, KillCase{"SIGRTMAX", SIGRTMAX, 14}),
    [](const auto& info) { return std::string(info.param.Name); });

// A save that must not replace: a name that is taken, by anything, leaves the folder as it was
// (a symbolic link is not followed, not even a dangling one), and a free name gets the file.
TEST(NewFileSave, ATakenNameIsLeftAsItIs) {
  Scratch scratch;
  const std::string root = scratch.File("case");
  const struct {
    const char* name;
    std::function<void(const std::string& path)> take;  // null: the name is free
  } cases[] = {
      {"a file", [](const std::string& path) { WriteFile(path, kOld, 0644); }},
      {"a file that may not be written", [](const std::string& path) { WriteFile(path, kOld, 0444); }},
      {"a dangling link", [&](const std::string& path) { fs::create_symlink(root + "/gone", path); }},
      {"a link to a file",
       [&](const std::string& path) {
         WriteFile(root + "/other", kOld, 0644);
         fs::create_symlink(root + "/other", path);
       }},
      {"a folder", [](const std::string& path) { MakeFolder(path, 0755); }},
      {"free", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    MakeFolder(root, 0755);
    const std::string target = root + "/grab.png";
    if (c.take) c.take(target);
    const std::string before = Snapshot(root);
    const std::string report = InChild([&] {
      try {
        return vcl::SaveNewFileAtomically(target,
                                          [](const vcl::TBlockWriter& write) {
                                            return write("new", 3);
                                          })
                   ? std::string("saved")
                   : std::string("taken");
      } catch (const std::exception& e) {
        return std::string("threw: ") + e.what();
      }
    });
    if (c.take) {
      EXPECT_EQ(report, "taken");
      EXPECT_EQ(Snapshot(root), before);
    } else {
      EXPECT_EQ(report, "saved");
      EXPECT_EQ(Snapshot(root), "grab.png = 3 bytes: new\n");
    }
  }
}

// Of saves under one free name at once, exactly one gets it, whole, and the others leave nothing:
// the name is claimed where the file is put in place, not by a check before.
TEST(NewFileSave, OfSavesUnderOneNameAtOnceOneGetsIt) {
  Scratch scratch;
  const std::string root = scratch.File("case");
  constexpr int kSavers = 6, kRounds = 5;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fs::remove_all(root);
    MakeFolder(root, 0755);
    const std::string target = root + "/grab.png";
    const std::string report = InChild([&] {
      std::atomic<int> ready{0};
      std::atomic<int> winners{0};
      std::string winner;
      std::mutex lock;
      std::vector<std::thread> savers;
      for (int i = 0; i < kSavers; ++i)
        savers.emplace_back([&, i] {
          const std::string bytes(256 * 1024, static_cast<char>('a' + i));
          ready.fetch_add(1);
          while (ready.load() < kSavers) {
          }
          if (vcl::SaveNewFileAtomically(target, [&](const vcl::TBlockWriter& write) {
                return write(bytes.data(), bytes.size());
              })) {
            winners.fetch_add(1);
            const std::lock_guard guard(lock);
            winner = bytes.substr(0, 1);
          }
        });
      for (std::thread& t : savers) t.join();
      return std::to_string(winners.load()) + " " + winner;
    });
    ASSERT_EQ(report.substr(0, 2), "1 ") << report;
    EXPECT_EQ(Snapshot(root), "grab.png = 262144 bytes: " + std::string(80 - 14, report[2]) +
                                  "\n");
  }
}

TEST(UnnamedFiles, AreRefusedWhereTheTestSaysSo) {
  Scratch scratch;
  const std::string root = scratch.File("case");
  MakeFolder(root, 0755);
  const std::string report = InChild([&] {
    const int fd = open(root.c_str(), O_TMPFILE | O_WRONLY, 0600);
    const std::string result = fd >= 0 ? "opened" : std::strerror(errno);
    if (fd >= 0) close(fd);
    return result;
  });
  EXPECT_EQ(report, WithoutUnnamedFiles() ? std::strerror(EOPNOTSUPP) : "opened");
}

// ---- What a save keeps ---------------------------------------------------------------------

TEST(SaveKeeps, ASymbolicLinkIsFollowedAndStaysALink) {
  Scratch scratch;
  const std::string root = scratch.File("case");
  MakeFolder(root, 0755);
  MakeFolder(root + "/elsewhere", 0755);
  WriteFile(root + "/elsewhere/real.bmp", kOld, 0644);
  fs::create_symlink("elsewhere/real.bmp", root + "/link.bmp");
  fs::create_symlink("elsewhere/new.bmp", root + "/dangling.bmp");
  const auto dib = SmallDib();
  EXPECT_EQ(InChild([&] { return What([&] { vcl::SaveBmpFile(root + "/link.bmp", *dib); }); }),
            "saved");
  EXPECT_EQ(InChild([&] { return What([&] { vcl::SaveBmpFile(root + "/dangling.bmp", *dib); }); }),
            "saved");
  EXPECT_EQ(fs::read_symlink(root + "/link.bmp"), "elsewhere/real.bmp");
  EXPECT_EQ(fs::read_symlink(root + "/dangling.bmp"), "elsewhere/new.bmp");
  const auto expected = SmallFileBytes();
  EXPECT_EQ(ReadBinaryFile(root + "/elsewhere/real.bmp"), expected);
  EXPECT_EQ(ReadBinaryFile(root + "/elsewhere/new.bmp"), expected);
  EXPECT_EQ(Snapshot(root),
            "dangling.bmp = -> elsewhere/new.bmp\nelsewhere = <folder>\nlink.bmp = -> "
            "elsewhere/real.bmp\n");
}

class ModeTest : public ::testing::TestWithParam<mode_t> {};

TEST_P(ModeTest, AnExistingFileKeepsItsModeBits) {
  Scratch scratch;
  const std::string root = scratch.File("case");
  MakeFolder(root, 0755);
  WriteFile(root + "/grab.bmp", kOld, GetParam());
  const auto dib = SmallDib();
  EXPECT_EQ(InChild([&] { return What([&] { vcl::SaveBmpFile(root + "/grab.bmp", *dib); }); }),
            "saved");
  EXPECT_EQ(ModeOf(root + "/grab.bmp"), GetParam()) << std::oct << ModeOf(root + "/grab.bmp");
  EXPECT_EQ(ReadBinaryFile(root + "/grab.bmp"), SmallFileBytes());
  struct stat st {};
  ASSERT_EQ(stat((root + "/grab.bmp").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, SaverUid());
  EXPECT_EQ(st.st_gid, SaverGid());
}

INSTANTIATE_TEST_SUITE_P(Modes, ModeTest, ::testing::Values(0600, 0640, 0644, 0664, 0666, 0604),
                         [](const auto& info) {
                           std::ostringstream s;
                           s << "Mode" << std::oct << info.param;
                           return s.str();
                         });

// Replaced by whoever saves, a setuid or setgid file would become that user's program: the new
// file keeps the other bits only, as cp and install leave them. Root replacing another user's
// file is the case that matters most.
TEST(SaveKeeps, AReplacedFileLosesSetuidAndSetgid) {
  const struct {
    mode_t before, after;
  } modes[] = {{04755, 0755}, {02755, 0755}, {06750, 0750}, {02644, 0644}, {01755, 01755}};
  for (const Rights rights : {Rights::Saver, Rights::Root}) {
    if (rights == Rights::Root && !kRoot) continue;
    for (const auto& m : modes) {
      SCOPED_TRACE(std::string(rights == Rights::Root ? "root" : "owner") + " replacing mode " +
                   (std::ostringstream() << std::oct << m.before).str());
      Scratch scratch;
      const std::string root = scratch.File("case");
      MakeFolder(root, 0755);
      const std::string file = root + "/grab.bmp";
      // Owned first: chown clears the bits that are to be seen.
      std::ofstream(file) << kOld;
      if (kRoot) {
        ASSERT_EQ(lchown(file.c_str(), kNobody, kNobody), 0);
      }
      ASSERT_EQ(chmod(file.c_str(), m.before), 0);
      ASSERT_EQ(ModeOf(file), m.before);
      const auto dib = SmallDib();
      EXPECT_EQ(InChild([&] { return What([&] { vcl::SaveBmpFile(file, *dib); }); }, rights),
                "saved");
      EXPECT_EQ(ModeOf(file), m.after) << std::oct << ModeOf(file);
      EXPECT_EQ(ReadBinaryFile(file), SmallFileBytes());
    }
  }
}

// ---- Links planted in shared folders --------------------------------------------------------

// The save follows symbolic links itself, so the kernel's guard against links planted in shared
// folders (fs.protected_symlinks) never sees them: the save applies the kernel's rule. In a
// world-writable sticky folder a link is followed only when it is the saver's own or the
// folder owner's; in any other folder whoever could plant it could replace the file anyway.
struct PlantedCase {
  std::string Name;
  mode_t FolderMode;
  uid_t FolderOwner, LinkOwner;
  Rights Saver;
  bool ThroughOwnLink;  // the name saved to is the saver's link, in a folder of its own, to it
  bool Followed;
};

constexpr uid_t kRootUid = 0, kDaemon = 1;

class PlantedLinkTest : public ::testing::TestWithParam<PlantedCase> {};

TEST_P(PlantedLinkTest, IsFollowedOnlyWhereTheKernelWouldFollowIt) {
  const PlantedCase& c = GetParam();
  if (!kRoot) GTEST_SKIP() << "needs root to make links of other users";
  Scratch scratch;
  const std::string root = scratch.File("case");
  MakeFolder(root, 0755);
  const uid_t saver = c.Saver == Rights::Root ? kRootUid : kNobody;
  // What the link points at: a file of the saver's, which a save may replace when it may follow.
  const std::string victim = root + "/victim.bmp";
  std::ofstream(victim) << kOld;
  ASSERT_EQ(lchown(victim.c_str(), saver, saver), 0);
  chmod(victim.c_str(), 0644);
  const std::string shared = root + "/shared";
  MakeFolder(shared, 0755, false);
  ASSERT_EQ(chown(shared.c_str(), c.FolderOwner, c.FolderOwner), 0);
  ASSERT_EQ(chmod(shared.c_str(), c.FolderMode), 0);
  const std::string planted = shared + "/shot.bmp";
  fs::create_symlink(victim, planted);
  ASSERT_EQ(lchown(planted.c_str(), c.LinkOwner, c.LinkOwner), 0);
  std::string name = planted;
  if (c.ThroughOwnLink) {
    name = root + "/mine.bmp";
    fs::create_symlink(planted, name);
    ASSERT_EQ(lchown(name.c_str(), saver, saver), 0);
  }
  const std::string before = Snapshot(root) + Snapshot(shared);
  const auto dib = SmallDib();

  const std::string result =
      InChild([&] { return What([&] { vcl::SaveBmpFile(name, *dib); }); }, c.Saver);
  if (c.Followed) {
    EXPECT_EQ(result, "saved");
    EXPECT_EQ(ReadBinaryFile(victim), SmallFileBytes());
  } else {
    EXPECT_EQ(result, "EFCreateError: Cannot create file " + name);
    EXPECT_EQ(Snapshot(root) + Snapshot(shared), before);
  }
  // Links stay links either way.
  EXPECT_EQ(fs::read_symlink(planted), victim);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlantedLinkTest,
    ::testing::Values(
        PlantedCase{"AnotherUsersInAStickyWorldWritableFolder", 01777, kRootUid, kNobody,
                    Rights::Root, false, false},
        PlantedCase{"AnotherUsersReachedThroughTheSaversOwnLink", 01777, kRootUid, kNobody,
                    Rights::Root, true, false},
        PlantedCase{"RootsForAnotherUserInAFolderOfAThird", 01777, kDaemon, kRootUid, Rights::Saver,
                    false, false},
        PlantedCase{"TheSaversOwn", 01777, kRootUid, kRootUid, Rights::Root, false, true},
        PlantedCase{"TheFolderOwners", 01777, kNobody, kNobody, Rights::Root, false, true},
        PlantedCase{"AnotherUsersInAStickyFolderNotWorldWritable", 01775, kRootUid, kNobody,
                    Rights::Root, false, true},
        PlantedCase{"AnotherUsersInAWorldWritableFolderWithoutTheStickyBit", 0777, kRootUid,
                    kNobody, Rights::Root, false, true}),
    [](const auto& info) { return info.param.Name; });

TEST(SaveKeeps, ANewFileGetsTheUsualModeAndTheOnlyEntryIsIt) {
  Scratch scratch;
  const std::string root = scratch.File("case");
  MakeFolder(root, 0755);
  const auto dib = SmallDib();
  // The child's umask is 022.
  EXPECT_EQ(InChild([&] { return What([&] { vcl::SaveBmpFile(root + "/grab.bmp", *dib); }); }),
            "saved");
  EXPECT_EQ(ModeOf(root + "/grab.bmp"), 0644u) << std::oct << ModeOf(root + "/grab.bmp");
  EXPECT_EQ(Snapshot(root).substr(0, 23), "grab.bmp = 174 bytes: B");
}

TEST(SaveKeeps, ANameWithSpacesAndChineseCharactersIsWrittenAsGiven) {
  Scratch scratch;
  const std::string root = scratch.File("case");
  MakeFolder(root, 0755);
  const std::string name = root + "/截图 1.bmp";
  const auto dib = SmallDib();
  EXPECT_EQ(InChild([&] { return What([&] { vcl::SaveBmpFile(name, *dib); }); }), "saved");
  // The name's bytes are the UTF-8 given.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"截图 1.bmp"});
  const RgbImage image = ReadBmp(BmpReader::Pillow, name);
  ASSERT_EQ(image.Error, "");
  EXPECT_EQ(image.At(1, 0), kRed);
}

// A file name is bytes: whatever they are, the file written has exactly that name, in a folder
// named by such bytes too.
TEST(SaveKeeps, ANameIsWrittenByteForByte) {
  Scratch scratch;
  const std::string root = scratch.File("case");
  MakeFolder(root, 0755);
  const auto dib = SmallDib();
  const auto expected = SmallFileBytes();
  const std::vector<std::string> names = {
      "caf\xe9.bmp",        // Latin-1
      "\xff\xfe\xc3(.bmp",  // no UTF-8 at all
      "截图.bmp",          "with  two spaces .bmp", "new\nline.bmp", "-leading-dash.bmp", "-",
  };
  for (const std::string& folder : {std::string("dossier"), std::string("dossier-\xe9")}) {
    MakeFolder(root + "/" + folder, 0755);
    for (const std::string& name : names) {
      const std::string path = root + "/" + folder + "/" + name;
      EXPECT_EQ(InChild([&] { return What([&] { vcl::SaveBmpFile(path, *dib); }); }), "saved")
          << path;
      EXPECT_EQ(ReadBinaryFile(path), expected) << path;
    }
    std::vector<std::string> written;
    for (const auto& e : fs::directory_iterator(root + "/" + folder))
      written.push_back(e.path().filename().string());
    std::sort(written.begin(), written.end());
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(written, sorted) << folder;
  }
}

// ---- Nothing to save -----------------------------------------------------------------------

struct NothingCase {
  std::string Name;
  int Width, Height;  // < 0: no graphic at all
  std::string Message;
};

class NothingToSaveTest : public ::testing::TestWithParam<NothingCase> {};

TEST_P(NothingToSaveTest, CreatesNothingAndLeavesAnExistingFileAlone) {
  const NothingCase& c = GetParam();
  auto previous = vcl::SetScreenDevice(std::make_unique<vcl::MemoryScreen>(
      MakePixels(SourceFormatNamed("x8r8g8b8").Format, 8, 8, [](int, int) { return 0u; })));
  vcl::TPicture picture;
  if (c.Width >= 0) {
    vcl::TBitmap bitmap;
    bitmap.SetWidth(c.Width);
    bitmap.SetHeight(c.Height);
    picture.SetBitmap(&bitmap);
    ASSERT_NE(picture.Bitmap(), nullptr);
  }
  vcl::SetScreenDevice(std::move(previous));
  Scratch scratch;
  const std::string root = scratch.File("case");
  MakeFolder(root, 0755);
  WriteFile(root + "/old.bmp", kOld, 0644);
  for (const std::string name : {"new.bmp", "old.bmp"}) {
    EXPECT_EQ(What([&] { picture.SaveToFile(root + "/" + name); }), "Exception: " + c.Message);
    EXPECT_EQ(Snapshot(root), "old.bmp = 20 bytes: " + kOld + "\n");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NothingToSaveTest,
    ::testing::Values(
        NothingCase{"NoGrabYet", -1, -1, "There is no grab to save yet"},
        NothingCase{"ZeroWidth", 0, 5, "The grab is empty (0 × 5 pixels): nothing to save"},
        NothingCase{"ZeroHeight", 7, 0, "The grab is empty (7 × 0 pixels): nothing to save"}),
    [](const auto& info) { return info.param.Name; });

}  // namespace

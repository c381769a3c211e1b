// How many processors the PNG encoder may keep busy: those the process may run on (its CPU
// affinity, as `taskset -c 0` sets it) and no more than its control groups' CPU quota grants.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/Process.h"
#include "vcl/core/Png.h"
#include "vcl/core/SysUtils.h"

using namespace vcl;
using quorvane::test::TempDir;

// Every thread this program starts passes here (std::thread calls it), so that a test can count
// the threads that a call started.
std::atomic<int> gThreadsStarted{0};
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*start)(void*), void* argument) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  ++gThreadsStarted;
  return real(thread, attributes, start, argument);
}

namespace {

// The calling thread's affinity for the life of the object (the threads it starts inherit it).
class Affinity {
 public:
  explicit Affinity(const std::vector<int>& cpus) {
    ::sched_getaffinity(0, sizeof old_, &old_);
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) CPU_SET(cpu, &set);
    ok_ = ::sched_setaffinity(0, sizeof set, &set) == 0;
  }
  ~Affinity() { ::sched_setaffinity(0, sizeof old_, &old_); }
  Affinity(const Affinity&) = delete;
  Affinity& operator=(const Affinity&) = delete;
  bool Ok() const { return ok_; }

 private:
  cpu_set_t old_{};
  bool ok_ = false;
};

// The processors the process may use now, in order.
std::vector<int> AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  ::sched_getaffinity(0, sizeof set, &set);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  return cpus;
}

TEST(UsableProcessors, AreThoseOfTheAffinityNotOfTheMachine) {
  const std::vector<int> cpus = AllowedCpus();
  ASSERT_FALSE(cpus.empty());
  for (std::size_t count : {std::size_t{1}, std::size_t{2}, cpus.size()}) {
    if (count > cpus.size()) continue;
    SCOPED_TRACE("affinity of " + std::to_string(count) + " processors");
    const Affinity affinity(std::vector<int>(cpus.begin(), cpus.begin() + count));
    ASSERT_TRUE(affinity.Ok());
    // A quota of the machine's own groups may lower it further, never raise it.
    EXPECT_GE(UsableProcessors(), 1);
    EXPECT_LE(UsableProcessors(), static_cast<int>(count));
    if (detail::CgroupProcessorLimit(quorvane::test::ReadTextFile("/proc/self/mountinfo"),
                                     quorvane::test::ReadTextFile("/proc/self/cgroup")) == 0) {
      EXPECT_EQ(UsableProcessors(), static_cast<int>(count));
    }
  }
}

TEST(PngEncoder, StartsNoMoreThreadsThanTheProcessorsItMayUse) {
  // Twelve bands of rows to share out.
  const auto pixels = PixelBuffer::Allocate(1920, 1080, PixelFormat::Rgb32());
  const std::vector<int> cpus = AllowedCpus();
  for (std::size_t count : {std::size_t{1}, std::size_t{2}}) {
    if (count > cpus.size()) continue;
    SCOPED_TRACE("affinity of " + std::to_string(count) + " processors");
    const Affinity affinity(std::vector<int>(cpus.begin(), cpus.begin() + count));
    ASSERT_TRUE(affinity.Ok());
    const int before = gThreadsStarted;
    EXPECT_FALSE(EncodePng(*pixels).empty());
    // The calling thread is one of them.
    EXPECT_LE(gThreadsStarted - before, static_cast<int>(count) - 1);
  }
}

void Write(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

// One control-group tree in a folder: v2 below unified/, the v1 cpu controller below cpu/.
struct QuotaCase {
  const char* name;
  std::vector<std::pair<const char*, const char*>> files;  // path below the folder, content
  const char* selfCgroup;
  int processors;
};

void PrintTo(const QuotaCase& c, std::ostream* os) {
  *os << c.name;
}

class CgroupQuota : public ::testing::TestWithParam<QuotaCase> {};

TEST_P(CgroupQuota, GrantsTheLeastProcessorsOnTheWayUp) {
  const TempDir dir;
  for (const char* folder : {"unified/user/app/job", "cpu/box/inner", "cpu x/box/inner"})
    ASSERT_EQ(quorvane::test::RunCommand({"mkdir", "-p", dir.File(folder)}).ExitCode, 0);
  for (const auto& [path, text] : GetParam().files) Write(dir.File(path), text);
  // The v2 mount shows the whole hierarchy; the v1 one only from /box down (as in a container),
  // and a second v1 mount point with a space in its name shows the same from /box.
  const std::string mountInfo =
      "30 1 0:26 / " + dir.File("unified") + " rw - cgroup2 cgroup2 rw\n" + "31 1 0:27 /box " +
      dir.File("cpu/box") + " rw shared:9 - cgroup cgroup rw,cpu,cpuacct\n" + "32 1 0:28 / " +
      dir.File("mem") + " rw - cgroup cgroup rw,memory\n" + "33 1 0:27 /box " +
      dir.File("cpu\\040x/box") + " rw - cgroup cgroup rw,cpu,cpuacct\n";
  EXPECT_EQ(detail::CgroupProcessorLimit(mountInfo, GetParam().selfCgroup), GetParam().processors);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CgroupQuota,
    ::testing::Values(QuotaCase{"NoQuotaFiles", {}, "0::/user/app/job\n", 0},
                      QuotaCase{"V2Unlimited",
                                {{"unified/user/app/job/cpu.max", "max 100000\n"}},
                                "0::/user/app/job\n",
                                0},
                      QuotaCase{"V2OneAndAHalfRoundsUp",
                                {{"unified/user/app/job/cpu.max", "150000 100000\n"}},
                                "0::/user/app/job\n",
                                2},
                      QuotaCase{"V2BelowOneIsOne",
                                {{"unified/user/app/job/cpu.max", "20000 100000\n"}},
                                "0::/user/app/job\n",
                                1},
                      QuotaCase{"V2AnAncestorsQuotaHolds",
                                {{"unified/user/app/job/cpu.max", "max 100000\n"},
                                 {"unified/user/cpu.max", "300000 100000\n"},
                                 {"unified/user/app/cpu.max", "800000 100000\n"}},
                                "0::/user/app/job\n",
                                3},
                      QuotaCase{"V1QuotaBelowTheMountRoot",
                                {{"cpu/box/inner/cpu.cfs_quota_us", "400000\n"},
                                 {"cpu/box/inner/cpu.cfs_period_us", "100000\n"},
                                 {"cpu/box/cpu.cfs_quota_us", "-1\n"},
                                 {"cpu/box/cpu.cfs_period_us", "100000\n"}},
                                "4:memory:/box/inner\n3:cpu,cpuacct:/box/inner\n0::/user/app/job\n",
                                4},
                      QuotaCase{"V1MountPointWithASpace",
                                {{"cpu x/box/inner/cpu.cfs_quota_us", "300000\n"},
                                 {"cpu x/box/inner/cpu.cfs_period_us", "100000\n"}},
                                "3:cpu,cpuacct:/box/inner\n",
                                3},
                      QuotaCase{"V1UnlimitedIsNoLimit",
                                {{"cpu/box/inner/cpu.cfs_quota_us", "-1\n"},
                                 {"cpu/box/inner/cpu.cfs_period_us", "100000\n"}},
                                "3:cpu,cpuacct:/box/inner\n",
                                0},
                      QuotaCase{"TheLeastOfBothHierarchies",
                                {{"cpu/box/inner/cpu.cfs_quota_us", "500000\n"},
                                 {"cpu/box/inner/cpu.cfs_period_us", "100000\n"},
                                 {"unified/user/cpu.max", "200000 100000\n"}},
                                "3:cpu,cpuacct:/box/inner\n0::/user/app/job\n",
                                2},
                      QuotaCase{"AMemoryQuotaIsNoCpuQuota",
                                {{"cpu/box/inner/cpu.cfs_quota_us", "100000\n"},
                                 {"cpu/box/inner/cpu.cfs_period_us", "100000\n"}},
                                "4:memory:/box/inner\n",
                                0},
                      QuotaCase{"GarbageIsNoQuota",
                                {{"unified/user/app/job/cpu.max", "lots\n"}},
                                "0::/user/app/job\n",
                                0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// The processors the process may use, and the thread counts taken from them.

#include "service/processors.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "segmentation/detector.h"
#include "service/startup.h"
#include "testkit/processors.h"

namespace {

// Zero means no limit, and a malformed or non-positive quota or period gives it too. 150000 /
// 100000 is 1.5 and counts as 2. The largest 64-bit quota would give about 9.2e13 processors, more
// than an int holds, so the expected result is held at 1 << 20.
TEST(Processors, QuotaLineGivesWholeProcessorsRoundedUp) {
  const struct {
    std::string line;
    int processors;
  } cases[] = {
      {"max 100000", 0},        // no limit
      {"200000 100000", 2},
      {"150000 100000\n", 2},   // a part of a processor counts as one
      {"50000 100000", 1},
      {"100000 100000", 1},
      {"400000 50000", 8},
      {"9223372036854775807 100000", 1 << 20},  // as good as no limit
      {"", 0},
      {"100000", 0},            // no period
      {"abc 100000", 0},
      {"100000x 100000", 0},
      {"0 100000", 0},
      {"-1 100000", 0},
      {"100000 0", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(varden::quota_processors(c.line), c.processors) << '"' << c.line << '"';
}

// The quota comes from whichever cgroup version holds the cpu controller,
// found through /proc/self/cgroup and /proc/self/mountinfo: cgroup v2, v1 (a
// cpu controller alone or joined with cpuacct), both at once (a hybrid host
// with v2 under unified/), a container whose mount's top is its own cgroup,
// and limits at a level above the process's own.
TEST(Processors, CgroupQuotaOfEitherVersionFromAFakeTree) {
  // In a mountinfo line the fourth field is the cgroup at the mount's top and the fifth the mount
  // point. After the dash come the filesystem type, the source and the options, which for v1 name
  // the controllers.
  const std::string v1_mount =
      "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n";
  const std::string v2_mount = "30 23 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n";
  const std::string unified = "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
  // Neither mount has the cpu controller. They stand before the right one in their case, so taking
  // "cpuacct" for "cpu" would lead to a directory without quota files and give 0 instead of 2.
  const std::string other_v1 =
      "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
      "34 32 0:31 / /sys/fs/cgroup/cpuacct rw,relatime - cgroup cgroup rw,cpuacct\n";
  const struct {
    const char* what;
    std::string cgroup, mountinfo;
    // Paths relative to the fake root, without a leading slash: joining an absolute path to root
    // would discard root and aim at the machine's real files.
    std::map<std::string, std::string> files;
    // The tightest limit over all levels and both versions, 0 if there is none. With v1 at 200000
    // / 100000 = 2 and v2 at 400000 / 100000 = 4, the answer is 2.
    int processors;
  } cases[] = {
      {"v2 at its own level", "0::/app.slice/a\n", v2_mount,
       {{"sys/fs/cgroup/app.slice/a/cpu.max", "200000 100000"}}, 2},
      {"v2, tighter above", "0::/app.slice/a\n", v2_mount,
       {{"sys/fs/cgroup/app.slice/a/cpu.max", "max 100000"}, {"sys/fs/cgroup/app.slice/cpu.max", "50000 100000"}}, 1},
      {"v2 without a limit", "0::/\n", v2_mount, {{"sys/fs/cgroup/cpu.max", "max 100000"}}, 0},
      {"v1 cpu,cpuacct", "4:memory:/d\n2:cpu,cpuacct:/docker/x\n1:cpuacct:/\n", other_v1 + v1_mount,
       {{"sys/fs/cgroup/cpu,cpuacct/docker/x/cpu.cfs_quota_us", "150000"},
        {"sys/fs/cgroup/cpu,cpuacct/docker/x/cpu.cfs_period_us", "100000"}}, 2},
      {"v1 without a limit", "2:cpu,cpuacct:/docker/x\n", v1_mount,
       {{"sys/fs/cgroup/cpu,cpuacct/docker/x/cpu.cfs_quota_us", "-1"},
        {"sys/fs/cgroup/cpu,cpuacct/docker/x/cpu.cfs_period_us", "100000"}}, 0},
      {"v1, limit above", "2:cpu:/a/b\n", "33 32 0:30 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n",
       {{"sys/fs/cgroup/cpu/a/b/cpu.cfs_quota_us", "-1"}, {"sys/fs/cgroup/cpu/a/b/cpu.cfs_period_us", "100000"},
        {"sys/fs/cgroup/cpu/a/cpu.cfs_quota_us", "300000"}, {"sys/fs/cgroup/cpu/a/cpu.cfs_period_us", "100000"}}, 3},
      {"v1 in a container: the mount's top is the process's cgroup", "2:cpu,cpuacct:/docker/x\n",
       "33 32 0:30 /docker/x /sys/fs/cgroup/cpu,cpuacct ro - cgroup cgroup rw,cpu,cpuacct\n",
       {{"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "100000"},
        {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000"}}, 1},
      {"hybrid: v1 cpu unlimited, v2 limited under unified/", "2:cpu,cpuacct:/s\n0::/s\n", v1_mount + unified,
       {{"sys/fs/cgroup/cpu,cpuacct/s/cpu.cfs_quota_us", "-1"}, {"sys/fs/cgroup/cpu,cpuacct/s/cpu.cfs_period_us", "100000"},
        {"sys/fs/cgroup/unified/s/cpu.max", "300000 100000"}}, 3},
      {"both limited: the tighter", "2:cpu,cpuacct:/s\n0::/s\n", v1_mount + unified,
       {{"sys/fs/cgroup/cpu,cpuacct/s/cpu.cfs_quota_us", "200000"},
        {"sys/fs/cgroup/cpu,cpuacct/s/cpu.cfs_period_us", "100000"},
        {"sys/fs/cgroup/unified/s/cpu.max", "400000 100000"}}, 2},
      {"a mount point with a space", "0::/a\n", "30 23 0:26 / /sys/fs/my\\040cgroup rw - cgroup2 cgroup2 rw\n",
       {{"sys/fs/my cgroup/a/cpu.max", "100000 100000"}}, 1},
      {"no cgroup files at all", "", "", {}, 0},
      {"a v1 cpu cgroup without its mount", "2:cpu:/a\n", v2_mount,
       {{"sys/fs/cgroup/a/cpu.cfs_quota_us", "100000"}, {"sys/fs/cgroup/a/cpu.cfs_period_us", "100000"}}, 0},
  };
  namespace fs = std::filesystem;
  int n = 0;
  for (const auto& c : cases) {
    const fs::path root = fs::path(VARDEN_TEST_TMP) / "processors" / std::to_string(n++);
    // Files left by an earlier run could add limits that the case does not list.
    fs::remove_all(root);
    // The stream is a temporary, so the file is closed before the lookup reads it. Text that
    // already ends in a newline gets a blank line after it, which the lookup has to tolerate.
    auto write = [&](const std::string& rel, const std::string& text) {
      fs::create_directories((root / rel).parent_path());
      std::ofstream(root / rel) << text << "\n";
    };
    // An empty string leaves the file out altogether, so the lookup meets a missing file, not an
    // empty one.
    if (!c.cgroup.empty()) write("proc/self/cgroup", c.cgroup);
    if (!c.mountinfo.empty()) write("proc/self/mountinfo", c.mountinfo);
    for (const auto& [rel, text] : c.files) write(rel, text);
    EXPECT_EQ(varden::cgroup_processors(root.string()), c.processors) << c.what;
  }
}

// Thread counts follow the affinity of the thread that asks, as a child's
// follow the affinity it is started with.
TEST(Processors, ThreadCountsAreCappedAtTheProcessorsOfTheAffinity) {
  const std::vector<int> allowed = testkit::allowed_processors();
  ASSERT_FALSE(allowed.empty()) << "cannot read the affinity mask";
  const int all = static_cast<int>(allowed.size());
  // Not equality: a cgroup quota may allow fewer processors than the affinity mask does.
  EXPECT_LE(varden::usable_processors(), all);
  EXPECT_EQ(varden::threads_for(1), 1);
  // Three more than the mask holds is above the cap on every machine, so the cap itself must come
  // back.
  EXPECT_EQ(varden::threads_for(all + 3), varden::usable_processors());

  const int cpu = allowed.front();
  struct Counts {
    int usable = 0, recognition = 0, detector = 0;
  } confined;
  bool set = false;
  // The confinement is made on a thread of its own, so that the checks after the join still run
  // with the test's full affinity. The results go out through captured locals, since a failed
  // ASSERT in here would leave only the lambda.
  std::thread t([&] {
    set = testkit::confine_to_processor(cpu);
    confined.usable = varden::usable_processors();
    confined.recognition = varden::recognition_params(varden::Options{}).n_threads;
    confined.detector = varden::detector_context_params().n_threads;
  });
  // The locals may be read only once the thread has finished.
  t.join();
  ASSERT_TRUE(set);
  EXPECT_EQ(confined.usable, 1);
  EXPECT_EQ(confined.recognition, 1);
  EXPECT_EQ(confined.detector, 1);
  // Asked again from the unconfined thread. With fewer than four usable processors the cap could
  // lower the recognition count, so the full counts of 4 and 2 are expected only from four up.
  if (varden::usable_processors() >= 4) {
    EXPECT_EQ(varden::recognition_params(varden::Options{}).n_threads, 4);
    EXPECT_EQ(varden::detector_context_params().n_threads, 2);
  }
}

}  // namespace

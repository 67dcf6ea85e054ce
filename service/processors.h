#pragma once

#include <string>

namespace varden {

// How many processors this process can run on at once: those of its affinity
// mask (as `taskset` sets it), fewer where its cgroup's processor quota
// allows less; at least 1.
int usable_processors();

// The processors a cgroup v2 `cpu.max` line ("<quota> <period>" in
// microseconds, or "max <period>") allows, rounded up; 0 for no limit or a
// line that does not parse. A cgroup v1 quota reads the same way from
// "<cpu.cfs_quota_us> <cpu.cfs_period_us>" (a quota of -1 is no limit).
int quota_processors(const std::string& cpu_max);

// The tightest processor quota of this process's cgroups, v2 (`cpu.max`) and
// v1 (`cpu.cfs_quota_us` over `cpu.cfs_period_us`), from its own level up to
// the top of each hierarchy; 0 where there is none. The cgroups are found in
// /proc/self/cgroup and their mounts in /proc/self/mountinfo, both read under
// `root` (a whole fake tree in tests, "" for the real one), as are the mounts.
int cgroup_processors(const std::string& root = "");

// `wanted` threads, or fewer where the process has fewer processors: a thread
// of a compute pool beyond the processors only takes turns with the others.
int threads_for(int wanted);

}  // namespace varden

#pragma once

#include <string>

namespace varden {

// How many processors this process can run on at once: those of its affinity
// mask (as `taskset` sets it), fewer where its cgroup's processor quota
// (cgroup v2 `cpu.max`, at its own level or above) allows less; at least 1.
int usable_processors();

// The processors a cgroup v2 `cpu.max` line ("<quota> <period>" in
// microseconds, or "max <period>") allows, rounded up; 0 for no limit or a
// line that does not parse.
int quota_processors(const std::string& cpu_max);

// `wanted` threads, or fewer where the process has fewer processors: a thread
// of a compute pool beyond the processors only takes turns with the others.
int threads_for(int wanted);

}  // namespace varden

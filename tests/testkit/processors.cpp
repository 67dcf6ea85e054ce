/*
 * Reads and sets the calling thread's affinity through masks allocated to a chosen size. The -1
 * that first_allowed_processor gives for an empty list is refused by confine_to_processor, so one
 * result can be passed straight to the other.
 */
#include "testkit/processors.h"

#include <sched.h>

#include <cerrno>

namespace testkit {

std::vector<int> allowed_processors() {
  // Grows the set until the kernel's mask fits in it (EINVAL while too small).
  for (int count = 1024; count <= (1 << 22); count *= 2) {
    cpu_set_t* set = CPU_ALLOC(count);
    if (set == nullptr) return {};
    const size_t size = CPU_ALLOC_SIZE(count);
    CPU_ZERO_S(size, set);
    if (sched_getaffinity(0, size, set) == 0) {
      std::vector<int> cpus;
      for (int cpu = 0; cpu < count; ++cpu) {
        if (CPU_ISSET_S(cpu, size, set)) cpus.push_back(cpu);
      }
      CPU_FREE(set);
      return cpus;
    }
    // Saved first, since freeing the mask may change errno.
    const int error = errno;
    CPU_FREE(set);
    if (error != EINVAL) return {};
  }
  return {};
}

int first_allowed_processor() {
  const std::vector<int> cpus = allowed_processors();
  return cpus.empty() ? -1 : cpus.front();
}

bool confine_to_processor(int cpu) {
  if (cpu < 0) return false;
  // Bit numbers start at 0, so processor 3 needs room for 4.
  cpu_set_t* set = CPU_ALLOC(cpu + 1);
  if (set == nullptr) return false;
  const size_t size = CPU_ALLOC_SIZE(cpu + 1);
  CPU_ZERO_S(size, set);
  CPU_SET_S(cpu, size, set);
  const bool ok = sched_setaffinity(0, size, set) == 0;
  CPU_FREE(set);
  return ok;
}

}  // namespace testkit

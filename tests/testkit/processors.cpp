#include "testkit/processors.h"

#include <sched.h>

#include <cerrno>

namespace testkit {

int first_allowed_processor() {
  // Grows the set until the kernel's mask fits in it (EINVAL while too small).
  for (int count = 1024; count <= (1 << 20); count *= 2) {
    cpu_set_t* set = CPU_ALLOC(count);
    if (set == nullptr) return -1;
    const size_t size = CPU_ALLOC_SIZE(count);
    CPU_ZERO_S(size, set);
    if (sched_getaffinity(0, size, set) == 0) {
      int found = -1;
      for (int cpu = 0; cpu < count && found < 0; ++cpu) {
        if (CPU_ISSET_S(cpu, size, set)) found = cpu;
      }
      CPU_FREE(set);
      return found;
    }
    const int error = errno;
    CPU_FREE(set);
    if (error != EINVAL) return -1;
  }
  return -1;
}

bool confine_to_processor(int cpu) {
  if (cpu < 0) return false;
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

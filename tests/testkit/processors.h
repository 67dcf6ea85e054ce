#pragma once

#include <vector>

namespace testkit {

// The processors the calling thread may run on, in ascending order; empty
// when the affinity mask cannot be read. The mask is sized to the machine,
// so this also works where more than 1024 processors are possible (where a
// fixed cpu_set_t makes sched_getaffinity fail).
std::vector<int> allowed_processors();

// The lowest-numbered of them, or -1.
int first_allowed_processor();

// Confines the calling thread (and the threads it starts later) to one
// processor; false when that is refused.
bool confine_to_processor(int cpu);

}  // namespace testkit

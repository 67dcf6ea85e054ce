#pragma once

namespace testkit {

// The lowest-numbered processor the calling thread may run on, or -1 when
// the affinity mask cannot be read. The mask is sized to the machine, so
// this also works where more than 1024 processors are possible (where a
// fixed cpu_set_t makes sched_getaffinity fail).
int first_allowed_processor();

// Confines the calling thread (and the threads it starts later) to one
// processor; false when that is refused.
bool confine_to_processor(int cpu);

}  // namespace testkit

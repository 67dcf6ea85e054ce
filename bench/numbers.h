#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace bench {

// The middle value (the mean of the two middle ones for an even count); 0 for none.
double median(std::vector<double> v);
// Nearest rank; 0 for none.
double percentile(std::vector<double> v, double p);
// One number through a printf format.
std::string fmt(const char* format, double v);
// The machine's load average over the last minute.
double load_average();
// Processor time of a process so far, user and system, all its threads,
// from /proc; 0 for a process that is gone.
double cpu_seconds(pid_t pid);
// A process's first child (the service a client started); -1 for none.
pid_t first_child(pid_t pid);

}  // namespace bench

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
// Starts `argv` (argv[0] the program's path) with its standard output on a
// pipe, whose reading end goes to `out_fd`, and its standard error into the
// file `err_path`. Throws std::runtime_error when the pipe cannot be made.
pid_t spawn_client(std::vector<std::string> argv, const std::string& err_path, int& out_fd);

}  // namespace bench

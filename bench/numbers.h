#pragma once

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

}  // namespace bench

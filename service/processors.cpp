#include "service/processors.h"

#include <sched.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace varden {

namespace {

// The processors of the affinity mask; where the mask cannot be read (a
// machine with more processors than a cpu_set_t holds), those of the machine.
int affinity_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return static_cast<int>(std::thread::hardware_concurrency());
}

// The tightest `cpu.max` quota from this process's cgroup up to the root of
// the cgroup v2 hierarchy; 0 where there is none.
int cgroup_processors() {
  std::ifstream self("/proc/self/cgroup");
  std::string line, path;
  while (std::getline(self, line)) {
    if (line.rfind("0::", 0) == 0) path = line.substr(3);
  }
  if (path.empty() || path[0] != '/') return 0;
  int tightest = 0;
  while (true) {
    std::ifstream max("/sys/fs/cgroup" + (path == "/" ? std::string() : path) + "/cpu.max");
    std::string text;
    if (max && std::getline(max, text)) {
      const int n = quota_processors(text);
      if (n > 0 && (tightest == 0 || n < tightest)) tightest = n;
    }
    if (path == "/") break;
    const size_t slash = path.find_last_of('/');
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
  return tightest;
}

}  // namespace

int quota_processors(const std::string& cpu_max) {
  std::istringstream in(cpu_max);
  std::string quota;
  long long period = 0;
  if (!(in >> quota >> period) || period <= 0 || quota == "max") return 0;
  long long q = 0;
  try {
    size_t used = 0;
    q = std::stoll(quota, &used);
    if (used != quota.size()) return 0;
  } catch (const std::exception&) {
    return 0;
  }
  if (q <= 0) return 0;
  // A quota far beyond any machine is as good as none, and must fit an int.
  return static_cast<int>(std::min<long long>(q / period + (q % period != 0), 1 << 20));
}

int usable_processors() {
  int n = affinity_processors();
  const int quota = cgroup_processors();
  if (quota > 0 && (n == 0 || quota < n)) n = quota;
  return std::max(n, 1);
}

int threads_for(int wanted) { return std::max(1, std::min(wanted, usable_processors())); }

}  // namespace varden

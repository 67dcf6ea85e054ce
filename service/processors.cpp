#include "service/processors.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace varden {

namespace {

// The processors of the affinity mask, in a set sized for the machine (a
// fixed cpu_set_t holds 1024, and the kernel refuses a set smaller than its
// own); where the mask cannot be read at all, those of the machine.
int affinity_processors() {
  for (int count = 1024; count <= (1 << 22); count *= 2) {
    cpu_set_t* set = CPU_ALLOC(count);
    if (!set) break;
    const size_t size = CPU_ALLOC_SIZE(count);
    CPU_ZERO_S(size, set);
    const int rc = sched_getaffinity(0, size, set);
    const int error = errno;
    const int n = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (rc == 0) return n;
    if (error != EINVAL) break;
  }
  return static_cast<int>(std::thread::hardware_concurrency());
}

// A path of /proc/self/mountinfo, whose spaces, tabs, line feeds and
// backslashes are written as octal escapes.
std::string unescaped(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() &&
        std::all_of(s.begin() + static_cast<long>(i) + 1, s.begin() + static_cast<long>(i) + 4,
                    [](char c) { return c >= '0' && c <= '7'; })) {
      out += static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool has_option(const std::string& list, const std::string& option) {
  std::istringstream in(list);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (item == option) return true;
  }
  return false;
}

std::string first_line(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  return text;
}

// One mounted hierarchy: where it is mounted and which cgroup is its top.
struct Mount {
  std::string point;
  std::string top;
};

// The mount of cgroup v2 (`v2`) or of the v1 hierarchy with the cpu
// controller, from mountinfo's lines.
bool find_mount(const std::string& mountinfo, bool v2, Mount& found) {
  std::ifstream in(mountinfo);
  std::string line;
  while (std::getline(in, line)) {
    const size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream before(line.substr(0, dash)), after(line.substr(dash + 3));
    std::string id, parent, device, top, point, type, source, options;
    if (!(before >> id >> parent >> device >> top >> point) || !(after >> type >> source >> options))
      continue;
    if (v2 ? type == "cgroup2" : type == "cgroup" && has_option(options, "cpu")) {
      found = {unescaped(point), unescaped(top)};
      return true;
    }
  }
  return false;
}

// The tightest quota from the cgroup `path` of a hierarchy mounted as `mount`
// up to the top of the mount; `read` gives the quota of one folder.
template <typename Read>
int tightest_quota(const std::string& root, const Mount& mount, std::string path, Read read) {
  // Inside a container the mount's top may be a cgroup below the root; the
  // process's path then starts with it.
  if (mount.top != "/" && path.rfind(mount.top, 0) == 0) path = path.substr(mount.top.size());
  if (path.empty()) path = "/";
  int tightest = 0;
  while (true) {
    const int n = read(root + mount.point + (path == "/" ? std::string() : path));
    if (n > 0 && (tightest == 0 || n < tightest)) tightest = n;
    if (path == "/") break;
    const size_t slash = path.find_last_of('/');
    path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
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

int cgroup_processors(const std::string& root) {
  std::string v2_path, v1_path;
  {
    std::ifstream self(root + "/proc/self/cgroup");
    std::string line;
    while (std::getline(self, line)) {
      // hierarchy-id:controllers:path
      const size_t a = line.find(':');
      const size_t b = a == std::string::npos ? a : line.find(':', a + 1);
      if (b == std::string::npos) continue;
      const std::string controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
      if (path.empty() || path[0] != '/') continue;
      if (line.compare(0, a, "0") == 0 && controllers.empty()) v2_path = path;
      else if (has_option(controllers, "cpu")) v1_path = path;
    }
  }
  const std::string mountinfo = root + "/proc/self/mountinfo";
  int tightest = 0;
  auto take = [&](int n) {
    if (n > 0 && (tightest == 0 || n < tightest)) tightest = n;
  };
  Mount mount;
  if (!v2_path.empty() && find_mount(mountinfo, true, mount)) {
    take(tightest_quota(root, mount, v2_path, [](const std::string& dir) {
      return quota_processors(first_line(dir + "/cpu.max"));
    }));
  }
  if (!v1_path.empty() && find_mount(mountinfo, false, mount)) {
    take(tightest_quota(root, mount, v1_path, [](const std::string& dir) {
      return quota_processors(first_line(dir + "/cpu.cfs_quota_us") + " " +
                              first_line(dir + "/cpu.cfs_period_us"));
    }));
  }
  return tightest;
}

int usable_processors() {
  int n = affinity_processors();
  const int quota = cgroup_processors();
  if (quota > 0 && (n == 0 || quota < n)) n = quota;
  return std::max(n, 1);
}

int threads_for(int wanted) { return std::max(1, std::min(wanted, usable_processors())); }

}  // namespace varden

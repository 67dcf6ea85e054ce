#include "session/service_activity.h"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "input/audio_source.h"

namespace varden::transcribe {
namespace {

struct Stat {
  pid_t pgrp = 0;
  uint64_t ticks = 0;
};

std::optional<Stat> read_stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), {});
  // The command name, in parentheses, may hold spaces and parentheses of
  // its own; the fields after it start with the state (field 3). The group
  // is field 5; user and system time are fields 14 and 15, those of waited
  // for children 16 and 17.
  const size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(name_end + 1));
  std::string skipped;
  Stat out;
  fields >> skipped >> skipped >> out.pgrp;
  for (int field = 6; field < 14; ++field) fields >> skipped;
  uint64_t times[4] = {};
  for (uint64_t& t : times) fields >> t;
  if (!fields) return std::nullopt;
  out.ticks = times[0] + times[1] + times[2] + times[3];
  return out;
}

// The processes of group `pgid`.
std::vector<pid_t> group_members(pid_t pgid) {
  std::vector<pid_t> out;
  DIR* proc = opendir("/proc");
  if (!proc) return out;
  while (const dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const auto pid = static_cast<pid_t>(std::atol(entry->d_name));
    const auto stat = read_stat(pid);
    if (stat && stat->pgrp == pgid) out.push_back(pid);
  }
  closedir(proc);
  return out;
}

std::optional<uint64_t> ticks_of(const std::vector<pid_t>& members, pid_t pgid) {
  std::optional<uint64_t> total;
  for (pid_t pid : members) {
    const auto stat = read_stat(pid);
    if (stat && stat->pgrp == pgid) total = total.value_or(0) + stat->ticks;
  }
  return total;
}

}  // namespace

ServiceActivity::ServiceActivity(pid_t pgid, std::chrono::seconds timeout)
    : pgid_(pgid), timeout_(timeout) {}

void ServiceActivity::progress(uint64_t pending_samples, Clock::time_point now) {
  // Less pending than before: recognition finished an utterance, which
  // took it since the one before finished (or since work came in).
  if (pending_samples < pending_ && busy_since_) {
    const double seconds = std::chrono::duration<double>(now - *busy_since_).count();
    const double audio = static_cast<double>(pending_ - pending_samples) / kServiceSampleRate;
    slowest_ = std::max(slowest_, seconds / audio);
  }
  if (pending_samples == 0)
    busy_since_.reset();
  else if (!busy_since_ || pending_samples < pending_)
    busy_since_ = now;
  pending_ = pending_samples;
  last_progress_ = now;
}

ServiceActivity::Clock::duration ServiceActivity::patience() const {
  const double longest = static_cast<double>(std::min(pending_, kLongestUtterance)) / kServiceSampleRate;
  const auto by_speed = std::chrono::duration<double>(kPatienceFactor * slowest_ * longest);
  return std::max<Clock::duration>(kPatienceFactor * timeout_,
                                   std::chrono::duration_cast<Clock::duration>(by_speed));
}

void ServiceActivity::observe(Clock::time_point now) {
  // Nothing in hand: nothing to read (a reading starts afresh with work).
  if (pending_ == 0) {
    ticks_.reset();
    return;
  }
  if (ticks_ && now - read_at_ < kInterval) return;
  std::optional<uint64_t> ticks = known_ticks();
  if (!ticks || !ticks_ || *ticks <= *ticks_) {
    members_ = group_members(pgid_);
    ticks = known_ticks();
  }
  if (ticks && ticks_ && *ticks > *ticks_ && now - last_progress_ <= patience()) last_working_ = now;
  ticks_ = ticks;
  read_at_ = now;
}

std::optional<uint64_t> ServiceActivity::known_ticks() const { return ticks_of(members_, pgid_); }

std::optional<uint64_t> ServiceActivity::processor_ticks(pid_t pgid) {
  return ticks_of(group_members(pgid), pgid);
}

}  // namespace varden::transcribe

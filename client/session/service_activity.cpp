#include "session/service_activity.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace varden::transcribe {

ServiceActivity::ServiceActivity(pid_t pid) : pid_(pid) {}

void ServiceActivity::observe(bool work_in_hand, Clock::time_point now) {
  if (ticks_ && now - read_at_ < kInterval) return;
  const std::optional<uint64_t> ticks = processor_ticks(pid_);
  if (work_in_hand && ticks && ticks_ && *ticks > *ticks_) last_working_ = now;
  ticks_ = ticks;
  read_at_ = now;
}

std::optional<uint64_t> ServiceActivity::processor_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), {});
  // The command name, in parentheses, may hold spaces and parentheses of
  // its own; the fields after it start with the state (field 3), and user
  // and system time are fields 14 and 15.
  const size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(name_end + 1));
  std::string skipped;
  for (int field = 3; field < 14; ++field) fields >> skipped;
  uint64_t user = 0, system = 0;
  if (!(fields >> user >> system)) return std::nullopt;
  return user + system;
}

}  // namespace varden::transcribe

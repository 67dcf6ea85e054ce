#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>

namespace varden::transcribe {

// Tells a service that is busy recognising from one that is stuck. The
// service writes nothing while it recognises one utterance, which on a busy
// machine (or while a graphics device compiles its pipelines) can take
// longer than any timeout that still catches a hung service. It counts as
// working while it has utterances in hand (in its last progress event) and
// its process uses processor time (read from /proc/PID/stat).
class ServiceActivity {
 public:
  using Clock = std::chrono::steady_clock;

  // How often the processor time is read at most.
  static constexpr std::chrono::milliseconds kInterval{100};

  explicit ServiceActivity(pid_t pid);

  // Called regularly while the client waits for the service; `work_in_hand`
  // is whether its last progress event had utterances pending.
  void observe(bool work_in_hand, Clock::time_point now);
  // The last moment the service was seen working (the epoch if never):
  // processor time had grown since the reading before, with work in hand.
  Clock::time_point last_working() const { return last_working_; }

  // The processor time (user and system) `pid` has used, in clock ticks;
  // nothing when it cannot be read (the process has gone, no /proc).
  static std::optional<uint64_t> processor_ticks(pid_t pid);

 private:
  pid_t pid_;
  std::optional<uint64_t> ticks_;  // at the last reading
  Clock::time_point read_at_{};
  Clock::time_point last_working_{};
};

}  // namespace varden::transcribe

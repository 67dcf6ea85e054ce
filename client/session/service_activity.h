#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace varden::transcribe {

// Tells a service that is busy recognising from one that is stuck. The
// service writes nothing while it recognises one utterance, which on a busy
// machine (or while a graphics device compiles its pipelines) can take
// longer than any timeout that still catches a hung service. It counts as
// working while it has utterances in hand (in its last progress event) and
// its process group uses processor time (read from /proc), so that a
// wrapper script that does not `exec` the service is seen through.
//
// Working counts for one stretch without a progress event only as long as
// a real recognition could take: the patience, the longer of
// kPatienceFactor times the timeout and kPatienceFactor times the slowest
// recognition of the session so far (seconds per second of audio) applied
// to the longest utterance that can be in recognition (what is pending, at
// most the 25 s the service cuts utterances at). A service that burns
// processor time for longer without a word is livelocked, not slow.
class ServiceActivity {
 public:
  using Clock = std::chrono::steady_clock;

  // How often the processor time is read at most.
  static constexpr std::chrono::milliseconds kInterval{100};
  static constexpr int kPatienceFactor = 10;
  // The longest utterance the service recognises at once, in samples.
  static constexpr uint64_t kLongestUtterance = 400000;

  // `pgid` is the process group the service leads; `timeout` the
  // session's.
  ServiceActivity(pid_t pgid, std::chrono::seconds timeout);

  // A progress event at `now`: the samples it counts as waiting for
  // recognition or in it, over all sources.
  void progress(uint64_t pending_samples, Clock::time_point now);
  // Called regularly while the client waits for the service.
  void observe(Clock::time_point now);
  // The last moment the service was seen working (the epoch if never):
  // processor time had grown since the reading before, with work in hand,
  // within the patience of the last progress event.
  Clock::time_point last_working() const { return last_working_; }
  // How long after a progress event working still counts.
  Clock::duration patience() const;

  // The processor time (user and system, with that of children it has
  // waited for) the processes of group `pgid` have used, in clock ticks;
  // nothing when none of them can be read (the group has gone, no /proc).
  static std::optional<uint64_t> processor_ticks(pid_t pgid);

 private:
  // processor_ticks over the members of the group last found: a reading
  // every kInterval is a few files, and the whole of /proc is looked
  // through only when they show no growth (a member may have been added).
  std::optional<uint64_t> known_ticks() const;

  pid_t pgid_;
  std::vector<pid_t> members_;
  std::chrono::seconds timeout_;
  uint64_t pending_ = 0;                  // samples, at the last progress event
  Clock::time_point last_progress_{};
  std::optional<Clock::time_point> busy_since_;  // recognising the current utterance since
  double slowest_ = 0;                    // seconds per second of audio, so far
  std::optional<uint64_t> ticks_;         // at the last reading
  Clock::time_point read_at_{};
  Clock::time_point last_working_{};
};

}  // namespace varden::transcribe

#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace varden::transcribe {

// Calls `stop` once, from a thread of its own, as soon as `requested` holds
// or `deadline` has passed, whichever comes first. The thread sleeps until
// then: a signal handler that sets what `requested` reads wakes it with
// wake_from_signal(), and nothing else does. Destroyed before either
// happened (the session ended by itself), it never calls `stop`.
// One watcher at a time per process.
class StopWatcher {
 public:
  using Clock = std::chrono::steady_clock;

  StopWatcher(std::function<bool()> requested, Clock::time_point deadline, std::function<void()> stop);
  ~StopWatcher();
  StopWatcher(const StopWatcher&) = delete;
  StopWatcher& operator=(const StopWatcher&) = delete;

  // Async-signal-safe: makes the watcher look at `requested` again. Call it
  // after setting what `requested` reads.
  static void wake_from_signal();

 private:
  void watch();

  std::function<bool()> requested_;
  Clock::time_point deadline_;
  std::function<void()> stop_;
  int wake_read_ = -1, wake_write_ = -1;
  std::atomic<bool> over_{false};
  std::thread thread_;
};

}  // namespace varden::transcribe

// The live capture's stop watcher: it stops on a signal, at the deadline,
// or never when the session ends first, and it sleeps in between instead of
// looking again and again.

#include "stop_watcher.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using varden::transcribe::StopWatcher;
using Clock = StopWatcher::Clock;

namespace {

std::atomic<bool> signalled{false};

void on_signal(int) {
  signalled = true;
  StopWatcher::wake_from_signal();
}

// Counts the watcher's looks at the request and its calls of `stop`, and
// lets the test wait for the call.
struct Probe {
  std::atomic<int> looks{0};
  std::mutex mutex;
  std::condition_variable called;
  int stops = 0;
  Clock::time_point stopped_at;

  std::function<void()> stop() {
    return [this] {
      std::lock_guard<std::mutex> lock(mutex);
      ++stops;
      stopped_at = Clock::now();
      called.notify_all();
    };
  }
  bool wait_for_stop(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex);
    return called.wait_for(lock, limit, [this] { return stops > 0; });
  }
};

TEST(StopWatcher, ASignalStopsOnceAndNothingWakesItBefore) {
  struct sigaction action {}, old {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);
  signalled = false;
  Probe probe;
  {
    StopWatcher watcher([&] { ++probe.looks; return signalled.load(); }, Clock::time_point::max(),
                        probe.stop());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // It looked once when it started, and sleeps since: a watcher that
    // polled would have looked every few milliseconds.
    EXPECT_LE(probe.looks.load(), 1);
    EXPECT_EQ(probe.stops, 0);
    // Sent to the process, the signal may land on any of its threads.
    kill(getpid(), SIGUSR1);
    EXPECT_TRUE(probe.wait_for_stop(std::chrono::seconds(30)));
  }
  EXPECT_EQ(probe.stops, 1);
  sigaction(SIGUSR1, &old, nullptr);
}

TEST(StopWatcher, StopsAtTheDeadlineNotBefore) {
  Probe probe;
  const auto deadline = Clock::now() + std::chrono::milliseconds(200);
  StopWatcher watcher([&] { ++probe.looks; return false; }, deadline, probe.stop());
  ASSERT_TRUE(probe.wait_for_stop(std::chrono::seconds(30)));
  EXPECT_GE(probe.stopped_at, deadline);
  EXPECT_EQ(probe.stops, 1);
}

TEST(StopWatcher, ARequestMadeBeforeItStartedStopsAtOnce) {
  Probe probe;
  StopWatcher watcher([] { return true; }, Clock::time_point::max(), probe.stop());
  EXPECT_TRUE(probe.wait_for_stop(std::chrono::seconds(30)));
}

TEST(StopWatcher, ASessionThatEndsFirstIsNeverStopped) {
  Probe probe;
  {
    StopWatcher watcher([] { return false; }, Clock::now() + std::chrono::hours(1), probe.stop());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // A second watcher in the same process works as the first did.
  {
    StopWatcher watcher([] { return false; }, Clock::time_point::max(), probe.stop());
  }
  EXPECT_EQ(probe.stops, 0);
}

}  // namespace

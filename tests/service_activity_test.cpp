// A service counts as working only while it has utterances in hand and its
// process uses processor time.

#include "session/service_activity.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

using varden::transcribe::ServiceActivity;
using Clock = ServiceActivity::Clock;

namespace {

// A child that spins or sleeps until it is killed.
pid_t start_child(bool spin) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (spin)
      for (volatile unsigned long i = 0;; i = i + 1) {
      }
    for (;;) pause();
  }
  return pid;
}

void stop_child(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Readings at the activity's own pace until the spinning child has been
// seen working (a hang guard of a minute for a machine that gives it no
// time); the same number of readings of the others must never see work.
TEST(ServiceActivity, WorkingMeansWorkInHandAndProcessorTime) {
  const pid_t spinning = start_child(true), sleeping = start_child(false);
  ServiceActivity working(spinning), asleep(sleeping), idle(spinning);
  const auto give_up = Clock::now() + std::chrono::minutes(1);
  int readings = 0;
  while (working.last_working() == Clock::time_point{} && Clock::now() < give_up) {
    const auto now = Clock::now();
    working.observe(true, now);
    asleep.observe(true, now);
    idle.observe(false, now);
    ++readings;
    std::this_thread::sleep_for(ServiceActivity::kInterval);
  }
  EXPECT_NE(working.last_working(), Clock::time_point{}) << readings << " readings";
  EXPECT_EQ(asleep.last_working(), Clock::time_point{});
  EXPECT_EQ(idle.last_working(), Clock::time_point{});
  stop_child(spinning);
  stop_child(sleeping);
  // A process that has gone cannot be read.
  EXPECT_FALSE(ServiceActivity::processor_ticks(spinning));
}

}  // namespace

// A service counts as working only while it has utterances in hand and its
// process group uses processor time, and only for as long as a real
// recognition could take.

#include "session/service_activity.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

using varden::transcribe::ServiceActivity;
using Clock = ServiceActivity::Clock;

namespace {

enum class Child { spins, sleeps, waits_for_a_spinning_child };

// A child leading a process group of its own, as the service does, that
// runs until its group is killed.
pid_t start_child(Child kind) {
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    if (kind == Child::waits_for_a_spinning_child && fork() != 0) {
      wait(nullptr);  // a wrapper that does not exec the service
      _exit(0);
    }
    if (kind != Child::sleeps)
      for (volatile unsigned long i = 0;; i = i + 1) {
      }
    for (;;) pause();
  }
  setpgid(pid, pid);
  return pid;
}

void stop_child(pid_t pid) {
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Readings at the activity's own pace (on a clock of the test's own) until
// the spinning ones have been seen working (a hang guard of a minute for a
// machine that gives them no time); the same readings of the others must
// never see work.
TEST(ServiceActivity, WorkingMeansWorkInHandAndProcessorTime) {
  struct Case {
    const char* what;
    Child child;
    uint64_t pending;
    bool working;
  };
  const Case cases[] = {
      {"spinning with work in hand", Child::spins, 8000, true},
      {"a wrapper's spinning child", Child::waits_for_a_spinning_child, 8000, true},
      {"asleep with work in hand", Child::sleeps, 8000, false},
      {"spinning with nothing in hand", Child::spins, 0, false},
  };
  const auto t0 = Clock::now();
  std::vector<pid_t> children;
  std::vector<ServiceActivity> activities;
  for (const Case& c : cases) {
    children.push_back(start_child(c.child));
    activities.emplace_back(children.back(), std::chrono::seconds(1));
    activities.back().progress(c.pending, t0);
  }
  auto seen = [&](size_t i) { return activities[i].last_working() != Clock::time_point{}; };
  const auto give_up = Clock::now() + std::chrono::minutes(1);
  auto now = t0;
  int readings = 0;
  while (!(seen(0) && seen(1)) && Clock::now() < give_up) {
    for (auto& a : activities) a.observe(now);
    now += ServiceActivity::kInterval;
    ++readings;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(seen(i), cases[i].working) << cases[i].what << ", " << readings << " readings";

  // Past its patience a spinning service is no longer working: a
  // recognition that never ends.
  ServiceActivity& spinning = activities[0];
  const auto last = spinning.last_working();
  now = t0 + spinning.patience() + std::chrono::seconds(1);
  for (int i = 0; i < 20; ++i) {
    spinning.observe(now);
    now += ServiceActivity::kInterval;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(spinning.last_working(), last);

  for (pid_t pid : children) stop_child(pid);
  // A group that has gone cannot be read.
  EXPECT_FALSE(ServiceActivity::processor_ticks(children[0]));
}

TEST(ServiceActivity, PatienceFollowsTheSlowestRecognition) {
  // Ten times the timeout at least; a session that took 20 s for one
  // second of audio may take ten times as long per second of the longest
  // utterance it can be recognising (what is pending, at most 25 s).
  ServiceActivity activity(getpid(), std::chrono::seconds(2));
  const auto t0 = Clock::now();
  activity.progress(32000, t0);
  EXPECT_EQ(activity.patience(), std::chrono::seconds(20));
  activity.progress(16000, t0 + std::chrono::seconds(20));
  EXPECT_EQ(activity.patience(), std::chrono::seconds(200));
  activity.progress(16000 * 60, t0 + std::chrono::seconds(21));
  EXPECT_EQ(activity.patience(), std::chrono::seconds(5000));
}

}  // namespace

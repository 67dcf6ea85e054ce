// The processors the process may use, and the thread counts taken from them.

#include "service/processors.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <string>
#include <thread>

#include "segmentation/detector.h"
#include "service/startup.h"

namespace {

TEST(Processors, QuotaLineGivesWholeProcessorsRoundedUp) {
  const struct {
    std::string line;
    int processors;
  } cases[] = {
      {"max 100000", 0},        // no limit
      {"200000 100000", 2},
      {"150000 100000\n", 2},   // a part of a processor counts as one
      {"50000 100000", 1},
      {"100000 100000", 1},
      {"400000 50000", 8},
      {"9223372036854775807 100000", 1 << 20},  // as good as no limit
      {"", 0},
      {"100000", 0},            // no period
      {"abc 100000", 0},
      {"100000x 100000", 0},
      {"0 100000", 0},
      {"-1 100000", 0},
      {"100000 0", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(varden::quota_processors(c.line), c.processors) << '"' << c.line << '"';
}

// Thread counts follow the affinity of the thread that asks, as a child's
// follow the affinity it is started with.
TEST(Processors, ThreadCountsAreCappedAtTheProcessorsOfTheAffinity) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  const int all = CPU_COUNT(&allowed);
  EXPECT_LE(varden::usable_processors(), all);
  EXPECT_EQ(varden::threads_for(1), 1);
  EXPECT_EQ(varden::threads_for(all + 3), varden::usable_processors());

  int cpu = 0;
  while (!CPU_ISSET(cpu, &allowed)) ++cpu;
  struct Counts {
    int usable = 0, recognition = 0, detector = 0;
  } confined;
  bool set = false;
  std::thread t([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    set = sched_setaffinity(0, sizeof one, &one) == 0;
    confined.usable = varden::usable_processors();
    confined.recognition = varden::recognition_params(varden::Options{}).n_threads;
    confined.detector = varden::detector_context_params().n_threads;
  });
  t.join();
  ASSERT_TRUE(set);
  EXPECT_EQ(confined.usable, 1);
  EXPECT_EQ(confined.recognition, 1);
  EXPECT_EQ(confined.detector, 1);
  if (varden::usable_processors() >= 4) {
    EXPECT_EQ(varden::recognition_params(varden::Options{}).n_threads, 4);
    EXPECT_EQ(varden::detector_context_params().n_threads, 2);
  }
}

}  // namespace

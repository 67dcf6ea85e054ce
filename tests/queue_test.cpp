#include "recognition/queue.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testkit/captured_output.h"
#include "testkit/scripted_detector.h"

namespace {

using varden::Queue;
using varden::Source;
using varden::Sources;
using varden::Task;

Task make_task(const std::string& source, uint64_t seq, uint64_t start, uint64_t finalized, size_t n = 4000) {
  Task t;
  t.source = source;
  t.source_sequence = seq;
  t.started_at_sample = start;
  t.ended_at_sample = start + n;
  t.finalized_at_sample = finalized;
  t.samples.assign(n, 0.1f);
  return t;
}

Source& add(Sources& sources, const std::string& name) {
  auto s = std::make_unique<Source>(name, std::make_unique<testkit::ScriptedDetector>(std::vector<float>{0}));
  Source& ref = *s;
  sources.emplace(name, std::move(s));
  return ref;
}

// A queue with both sources; entries are seeded in init order, "system" first.
struct TwoSources {
  TwoSources() {
    q.add_source("system");
    q.add_source("microphone");
  }
  testkit::CapturedOutput output;
  Queue q;
  Sources sources;
  Source& mic = add(sources, "microphone");
  Source& sys = add(sources, "system");
};

TEST(Queue, BacklogLimitsCountTasksWaitingAndInRecognition) {
  testkit::CapturedOutput output;
  {
    Queue q;
    for (int i = 0; i < 15; ++i) ASSERT_TRUE(q.push(make_task("system", i, i, i, 100)));
    EXPECT_TRUE(q.push(make_task("system", 15, 15, 15, 100)));  // 16 waiting
    EXPECT_FALSE(q.push(make_task("system", 16, 16, 16, 1)));   // a 17th never fits
  }
  {
    Queue q;
    for (int i = 0; i < 15; ++i) ASSERT_TRUE(q.push(make_task("system", i, i, i, 100)));
    q.finish();
    Task active;
    ASSERT_TRUE(q.pop(active));  // 14 waiting + 1 in recognition
    EXPECT_TRUE(q.push(make_task("system", 15, 15, 15, 100)));
    EXPECT_FALSE(q.push(make_task("system", 16, 16, 16, 1)));
    q.complete();  // the finished task no longer counts
    EXPECT_TRUE(q.push(make_task("system", 16, 16, 16, 1)));
  }
  {
    Queue q;
    ASSERT_TRUE(q.push(make_task("system", 0, 0, 0, 900000)));
    EXPECT_FALSE(q.push(make_task("system", 1, 1, 1, 60001)));
    EXPECT_TRUE(q.push(make_task("system", 1, 1, 1, 60000)));  // exactly 960000
    EXPECT_FALSE(q.push(make_task("system", 2, 2, 2, 1)));
  }
}

TEST(Queue, PopsInTaskOrderOnceFinished) {
  testkit::CapturedOutput output;
  Queue q;
  ASSERT_TRUE(q.push(make_task("system", 0, 100, 5000)));
  ASSERT_TRUE(q.push(make_task("system", 1, 50, 9000)));
  ASSERT_TRUE(q.push(make_task("microphone", 0, 100, 5000)));  // ties with system: microphone first
  ASSERT_TRUE(q.push(make_task("system", 2, 90, 5000)));       // same close, earlier start
  q.finish();
  const std::pair<std::string, uint64_t> expected[] = {
      {"system", 2}, {"microphone", 0}, {"system", 0}, {"system", 1}};
  for (const auto& [source, seq] : expected) {
    Task t;
    ASSERT_TRUE(q.pop(t));
    EXPECT_EQ(t.source, source);
    EXPECT_EQ(t.source_sequence, seq);
    q.complete();
  }
  Task t;
  EXPECT_FALSE(q.pop(t));  // finished and empty: no waiting
  EXPECT_FALSE(q.pop(t));
  EXPECT_TRUE(q.push(make_task("system", 3, 0, 0)));  // push after finish is still judged by the limits
  EXPECT_TRUE(q.pop(t));
}

// Whether the thread `id` of this process sleeps (blocked, not just
// waiting for a processor).
bool asleep(pid_t id) {
  if (id == 0) return false;
  std::ifstream in("/proc/self/task/" + std::to_string(id) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), {});
  const size_t end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'S';
}

TEST(Queue, HoldsATaskBackUntilEveryStreamingSourceReachedItsClose) {
  TwoSources two;
  Queue& q = two.q;
  Source& mic = two.mic;
  Source& sys = two.sys;
  const Sources& sources = two.sources;
  mic.processed_through = 12800;
  sys.processed_through = 13312;
  ASSERT_TRUE(q.push(make_task("system", 0, 0, 13312)));
  q.advance(sources);

  // The pop must block: the popping thread goes to sleep without returning.
  std::atomic<pid_t> popper_id{0};
  std::atomic<bool> returned{false};
  uint64_t popped = 0;
  std::thread popper([&] {
    popper_id = static_cast<pid_t>(syscall(SYS_gettid));
    Task t;
    popped = q.pop(t) ? t.finalized_at_sample : 0;
    returned = true;
  });
  while (!returned && !asleep(popper_id)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(returned);
  mic.processed_through = 13312;
  q.advance(sources);
  popper.join();
  EXPECT_EQ(popped, 13312u);
  q.complete();

  // An ended source holds nothing back, however little it delivered.
  ASSERT_TRUE(q.push(make_task("system", 1, 14000, 20000)));
  sys.processed_through = 20000;
  mic.ended = true;
  q.advance(sources);
  Task t;
  EXPECT_TRUE(q.pop(t));
  EXPECT_EQ(t.finalized_at_sample, 20000u);
}

// How often the thread `id` of this process has gone to sleep so far.
long sleeps(pid_t id) {
  std::ifstream in("/proc/self/task/" + std::to_string(id) + "/status");
  const std::string key = "voluntary_ctxt_switches:";
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  return -1;
}

// The positions move with every audio message; the worker waiting for a
// task sleeps through them until one may be handed out (woken for each, it
// would go to sleep again as many times).
TEST(Queue, AWaitingWorkerSleepsUntilATaskIsReleased) {
  TwoSources two;
  Queue& q = two.q;
  std::atomic<pid_t> popper_id{0};
  std::atomic<bool> returned{false};
  std::thread popper([&] {
    popper_id = static_cast<pid_t>(syscall(SYS_gettid));
    Task t;
    q.pop(t);
    returned = true;
  });
  while (!asleep(popper_id)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const long before = sleeps(popper_id);
  ASSERT_GE(before, 0) << "no /proc/self/task";
  ASSERT_TRUE(q.push(make_task("system", 0, 0, 512 * 300)));  // held back until both reach it
  for (uint64_t k = 1; k < 300; ++k) {
    two.mic.processed_through = two.sys.processed_through = 512 * k;
    q.advance(two.sources);
    // Each time, a woken worker would have had the processor to look.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  EXPECT_FALSE(returned);
  EXPECT_LE(sleeps(popper_id) - before, 3);
  two.mic.processed_through = two.sys.processed_through = 512 * 300;
  q.advance(two.sources);
  popper.join();
  EXPECT_TRUE(returned);
}

TEST(Queue, ProgressReportsCountsAndTheSettledPosition) {
  TwoSources two;
  testkit::CapturedOutput& output = two.output;
  Queue& q = two.q;
  Source& mic = two.mic;
  Source& sys = two.sys;
  const Sources& sources = two.sources;

  q.progress();  // before any advance: nothing received, nothing settled
  EXPECT_EQ(output.take().back().dump(),
            R"({"perSource":{"microphone":{"pendingSamples":0,"pendingSegments":0,"receivedSamples":0},)"
            R"("system":{"pendingSamples":0,"pendingSegments":0,"receivedSamples":0}},)"
            R"("processedThroughSample":0,"type":"progress"})");

  // Idle sources: processed_through minus the pre-roll window, or 0.
  mic.processed_through = 16384;
  mic.previous_window.assign(512, 0.f);
  mic.received_samples = 16400;
  sys.processed_through = 512;
  sys.previous_window.assign(512, 0.f);
  q.advance(sources);
  EXPECT_EQ(output.take().back()["processedThroughSample"], 0);
  sys.ended = true;
  sys.next_start_sample = 600;
  q.advance(sources);
  EXPECT_EQ(output.take().back()["processedThroughSample"], 600);
  sys.next_start_sample = 20000;
  q.advance(sources);
  EXPECT_EQ(output.take().back()["processedThroughSample"], 15872);

  // In speech: the open utterance's start.
  mic.in_speech = true;
  mic.segment_start = 9000;
  q.advance(sources);
  EXPECT_EQ(output.take().back()["processedThroughSample"], 9000);
  mic.in_speech = false;

  // A waiting task, then the same task in recognition, counts until complete.
  ASSERT_TRUE(q.push(make_task("microphone", 0, 4000, 8000, 4480)));
  q.progress();
  auto e = output.take().back();
  EXPECT_EQ(e["processedThroughSample"], 4000);
  EXPECT_EQ(e["perSource"]["microphone"]["pendingSegments"], 1);
  EXPECT_EQ(e["perSource"]["microphone"]["pendingSamples"], 4480);
  EXPECT_EQ(e["perSource"]["microphone"]["receivedSamples"], 16400);
  mic.ended = true;
  mic.next_start_sample = 16400;
  q.advance(sources);
  output.take();
  Task t;
  ASSERT_TRUE(q.pop(t));
  q.progress();
  e = output.take().back();
  EXPECT_EQ(e["processedThroughSample"], 4000);
  EXPECT_EQ(e["perSource"]["microphone"]["pendingSegments"], 1);
  q.complete();
  q.progress();
  e = output.take().back();
  EXPECT_EQ(e["processedThroughSample"], 16400);  // the smaller next_start_sample of the ended sources
  EXPECT_EQ(e["perSource"]["microphone"]["pendingSegments"], 0);
  EXPECT_EQ(e["perSource"]["microphone"]["pendingSamples"], 0);
}

TEST(Queue, OneSourceSessionListsOneMember) {
  testkit::CapturedOutput output;
  Queue q;
  q.add_source("system");
  q.progress();
  EXPECT_EQ(output.take().back()["perSource"].size(), 1u);
}

varden::PartialTask make_partial(const std::string& source, uint64_t start, uint64_t end) {
  varden::PartialTask p;
  p.source = source;
  p.started_at_sample = start;
  p.end_sample = end;
  p.samples.assign(end - start, 0.1f);
  return p;
}

// Provisional-text jobs: one waiting per source, the newer replacing the
// older; handed out only while no task waits, earliest end first; never
// counted in the backlog or the progress; dropped with their utterance,
// after which nothing of it is written.
TEST(Queue, PartialJobsGiveWayToTasksAndGoWithTheirUtterance) {
  TwoSources t;
  Task task;
  varden::PartialTask job;
  t.q.offer_partial(make_partial("system", 1000, 17000));
  t.q.offer_partial(make_partial("system", 1000, 33000));  // replaces the first
  t.q.offer_partial(make_partial("microphone", 500, 20000));
  ASSERT_EQ(t.q.take(task, job), Queue::Work::kPartial);
  EXPECT_EQ(job.source, "microphone");
  ASSERT_EQ(t.q.take(task, job), Queue::Work::kPartial);
  EXPECT_EQ(job.end_sample, 33000u);

  // Tasks held back by the release rule already keep jobs from starting,
  // and a full backlog takes no account of the jobs.
  t.q.offer_partial(make_partial("system", 1000, 49000));
  for (uint64_t i = 0; i < Queue::kMaxTasks; ++i) ASSERT_TRUE(t.q.push(make_task("system", i, 100000 + i, 200000 + i)));
  EXPECT_TRUE(t.q.task_waiting());
  t.q.progress();
  const auto progress = t.output.take().back();
  EXPECT_EQ(progress["perSource"]["system"]["pendingSegments"], 16);
  EXPECT_EQ(progress["perSource"]["microphone"]["pendingSegments"], 0);
  t.mic.processed_through = t.sys.processed_through = 300000;
  t.q.advance(t.sources);
  t.output.take();
  for (uint64_t i = 0; i < Queue::kMaxTasks; ++i) {
    ASSERT_EQ(t.q.take(task, job), Queue::Work::kTask);
    EXPECT_EQ(task.source_sequence, i);
    t.q.complete();
  }
  EXPECT_FALSE(t.q.task_waiting());

  const nlohmann::json event = {{"type", "partial"}, {"source", "system"}};
  EXPECT_TRUE(t.q.emit_partial(event, "system", 1000));
  EXPECT_FALSE(t.q.emit_partial(event, "system", 999));  // another utterance
  t.q.close_utterance("system");
  EXPECT_FALSE(t.q.emit_partial(event, "system", 1000));
  EXPECT_EQ(t.output.take().size(), 1u);

  // The system job went with its utterance; once finished, waiting jobs are not run.
  t.q.offer_partial(make_partial("microphone", 500, 36000));
  t.q.finish();
  EXPECT_EQ(t.q.take(task, job), Queue::Work::kNone);
}

}  // namespace

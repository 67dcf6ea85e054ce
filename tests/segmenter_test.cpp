/*
 * Drives the segmenter with scripted speech probabilities and checks both of its results: the
 * speech-start and speech-end events it writes, and the tasks it queues for recognition. A stream
 * feeds 512-sample windows to one source and advances the position after each, so expected
 * positions are multiples of 512 from the first. Events can be taken at any point between feeds,
 * but collecting the tasks finishes the queue, so that comes after the last window.
 */
#include "segmentation/segmenter.h"

#include <gtest/gtest.h>

#include "testkit/captured_output.h"
#include "testkit/scripted_detector.h"

namespace {

using nlohmann::json;
using varden::Queue;
using varden::Segmenter;
using varden::SegmentationSettings;
using varden::Source;
using varden::Task;

// One source fed window by window with scripted probabilities; every window's
// samples hold its index so the tasks' audio can be checked.
struct Stream {
  explicit Stream(int silence_ms = 500, uint64_t first_position = 0)
      : settings(varden::segmentation_settings(silence_ms, whisper_vad_default_params())),
        segmenter(settings, queue),
        source("microphone", std::make_unique<testkit::ScriptedDetector>(std::vector<float>{0}, log)),
        position(first_position) {}

  // Runs one window per probability.
  void feed(std::initializer_list<float> ps) {
    for (float p : ps) feed(p, 1);
  }
  // The detector is replaced before every window, so each probability applies to exactly one
  // window.
  void feed(float p, int windows) {
    for (int i = 0; i < windows; ++i) {
      script(p);
      // Window k holds the value k in every sample, so a sample in a task's audio tells which
      // window it came from.
      std::vector<float> w(512, static_cast<float>(index++));
      segmenter.feed_window(source, w.data(), 512, position);
      position += 512;
    }
  }
  void script(float p) {
    // The cast holds only while the source has a ScriptedDetector. A test that installs another
    // kind must call the segmenter directly.
    auto* d = static_cast<testkit::ScriptedDetector*>(source.vad.get());
    // The new detector takes over the old one's log, so the count of resets carries on across
    // replacements.
    source.vad = std::make_unique<testkit::ScriptedDetector>(std::vector<float>{p}, d->log());
  }
  std::vector<Task> tasks() {
    // Finishing first lets pop return false once the queue is drained, which ends the loop.
    queue.finish();
    std::vector<Task> out;
    Task t;
    while (queue.pop(t)) {
      out.push_back(std::move(t));
      queue.complete();
    }
    return out;
  }

  testkit::CapturedOutput output;
  // Members are initialised in this order: the log must precede the source, whose detector takes
  // it, and the settings and queue must precede the segmenter.
  std::shared_ptr<testkit::ScriptedDetector::Log> log = std::make_shared<testkit::ScriptedDetector::Log>();
  SegmentationSettings settings;
  Queue queue;
  Segmenter segmenter;
  Source source;
  uint64_t position;
  int index = 0;
};

TEST(Segmenter, SettingsFollowTheLibraryDefaults) {
  const auto s = varden::segmentation_settings(500, whisper_vad_default_params());
  EXPECT_EQ(s.window_samples, 512);
  EXPECT_EQ(s.start_threshold, 0.5f);
  EXPECT_EQ(s.end_threshold, 0.5f - 0.15f);  // in single precision
  // At 16 samples per millisecond, 500 ms of silence is 8000 samples, the 4000 below is 250 ms,
  // the 480 is 30 ms and the 400000 is 25 s.
  EXPECT_EQ(s.silence_samples, 8000);
  EXPECT_EQ(s.min_speech_samples, 4000);
  EXPECT_EQ(s.pad_samples, 480);
  EXPECT_EQ(s.max_segment_samples, 400000);
}

TEST(Segmenter, WorkedExampleClosesAfterTheQuietRun) {
  Stream s;
  s.feed({0.1f});
  EXPECT_TRUE(s.output.take().empty());
  s.feed({0.8f});
  EXPECT_EQ(s.output.take(), (std::vector<json>{
      {{"type", "speech-start"}, {"source", "microphone"}, {"startedAtSample", 0}}}));
  s.feed(0.9f, 8);   // 3rd to 10th
  s.feed({0.2f});    // 11th: the quiet run starts at 5120
  EXPECT_EQ(s.source.silence_start, 5120);
  s.feed(0.3f, 14);  // 12th to 25th: 7680 quiet samples, not yet enough
  EXPECT_TRUE(s.output.take().empty());
  s.feed({0.3f});    // 26th: 8192 quiet samples
  EXPECT_EQ(s.output.take(), (std::vector<json>{{{"type", "speech-end"}, {"source", "microphone"},
                                                 {"endedAtSample", 13312}, {"continues", false}}}));
  EXPECT_FALSE(s.source.in_speech);
  // The window that closes an utterance is kept as the possible pre-roll of the next one.
  EXPECT_EQ(s.source.previous_window.front(), 25.f);
  EXPECT_EQ(s.log->resets, 1);
  auto tasks = s.tasks();
  ASSERT_EQ(tasks.size(), 1u);
  const Task& t = tasks[0];
  EXPECT_EQ(t.source, "microphone");
  EXPECT_EQ(t.source_sequence, 0u);
  EXPECT_EQ(t.started_at_sample, 0u);
  // The task ends where the quiet run began, while the speech-end event and finalized_at_sample
  // carry the position at which the close was decided.
  EXPECT_EQ(t.ended_at_sample, 5120u);
  EXPECT_EQ(t.finalized_at_sample, 13312u);
  EXPECT_FALSE(t.continues);
  ASSERT_EQ(t.samples.size(), 5600u);  // speech plus 480 quiet samples
  EXPECT_EQ(t.samples.front(), 0.f);   // the pre-roll window
  EXPECT_EQ(t.samples[5119], 9.f);
  EXPECT_EQ(t.samples[5599], 10.f);
}

TEST(Segmenter, PreRollIsThePreviousWindowExceptOnTheFirst) {
  Stream first(500, 16000);
  first.feed({0.9f});
  EXPECT_EQ(first.output.take().at(0)["startedAtSample"], 16000);
  Stream later(500, 16000);
  // The third window starts at 16000 + 1024 = 17024, and its pre-roll takes the start back to
  // 16512.
  later.feed({0.1f, 0.1f, 0.9f});
  EXPECT_EQ(later.output.take().at(0)["startedAtSample"], 16512);
}

TEST(Segmenter, QuietRunStartsBelowTheEndThresholdAndOnlySpeechCancelsIt) {
  {
    // 0.5 is speech; 0.4 and 0.35 do not start a quiet run; 0.3 does, and the
    // 0.45 windows after it count towards it.
    Stream s;
    s.feed({0.1f, 0.5f});
    EXPECT_TRUE(s.source.in_speech);
    s.feed(0.9f, 8);
    s.feed({0.4f, 0.35f});
    EXPECT_EQ(s.source.silence_start, -1);
    s.feed({0.3f});
    const int run_start = s.source.silence_start;
    EXPECT_EQ(run_start, 512 * 12);  // pre-roll, 10 windows, then the 0.4 and 0.35 ones
    s.feed(0.45f, 14);
    EXPECT_EQ(s.source.silence_start, run_start);
    EXPECT_TRUE(s.source.in_speech);
    s.feed({0.45f});  // 16 windows since the run began
    EXPECT_FALSE(s.source.in_speech);
    auto tasks = s.tasks();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].ended_at_sample, static_cast<uint64_t>(run_start));
  }
  {
    Stream s;
    s.feed({0.1f});
    s.feed(0.9f, 9);
    s.feed(0.3f, 10);
    s.feed({0.5f});  // cancels the run
    EXPECT_EQ(s.source.silence_start, -1);
    // That makes 25 quiet windows in all, more than enough to close, but only 15 (7680 samples)
    // since the run was cancelled.
    s.feed(0.3f, 15);
    EXPECT_TRUE(s.source.in_speech);
    s.feed({0.3f});
    EXPECT_FALSE(s.source.in_speech);
  }
  {
    Stream s;  // a run of windows at exactly 0.35 never closes the utterance
    s.feed({0.1f});
    s.feed(0.9f, 9);
    s.feed(0.35f, 40);
    EXPECT_TRUE(s.source.in_speech);
  }
}

TEST(Segmenter, ShortUtteranceGetsNoTaskAndNoSequenceNumber) {
  Stream s;
  s.feed({0.1f, 0.9f, 0.9f});  // 1536 samples of speech with the pre-roll
  s.feed(0.1f, 16);
  auto events = s.output.take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["type"], "speech-end");
  EXPECT_EQ(s.log->resets, 1);  // the state is cleared even when nothing is queued
  // With the pre-roll this is 9 windows, 4608 samples, which passes the minimum of 4000. Its task
  // gets number 0, so the dropped utterance leaves no gap.
  s.feed(0.9f, 8);
  s.feed(0.1f, 16);
  auto tasks = s.tasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].source_sequence, 0u);
}

TEST(Segmenter, LongSpeechIsCutAndTheNextUtteranceOverlapsByOneWindow) {
  Stream s;
  s.feed({0.1f});
  // With the pre-roll this is 782 windows, 400384 samples, the first whole window past the limit
  // of 400000; 781 windows would be 399872.
  s.feed(0.9f, 781);
  auto events = s.output.take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], (json{{"type", "speech-end"}, {"source", "microphone"},
                             {"endedAtSample", 400384}, {"continues", true}}));
  s.feed({0.9f});  // still speech: a new utterance with the cut one's last window as pre-roll
  events = s.output.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["startedAtSample"], 400384 - 512);
  s.feed(0.9f, 8);
  s.feed(0.1f, 16);
  auto tasks = s.tasks();
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].samples.size(), 400384u);
  EXPECT_TRUE(tasks[0].continues);
  EXPECT_EQ(tasks[0].ended_at_sample, 400384u);
  EXPECT_EQ(tasks[1].source_sequence, 1u);
  EXPECT_EQ(tasks[1].started_at_sample, 400384u - 512);
  // Window 781 closes the first task's audio and opens the second's.
  EXPECT_EQ(tasks[1].samples.front(), 781.f);
}

TEST(Segmenter, CutForLengthDuringAQuietRunKeepsSpeechPlusPadding) {
  struct Case {
    int silence_ms;
    int speech_windows;  // after the pre-roll
    // Both cases add up to 782 windows with the pre-roll. In the second the 16 quiet windows (8192
    // samples) would also close the utterance, and continues shows that the length limit takes
    // precedence.
    int quiet_windows;
  };
  // A long silence length: the limit comes first. A 500 ms one reached by
  // the same window as the limit.
  for (const Case c : {Case{6000, 700, 81}, Case{500, 765, 16}}) {
    Stream s(c.silence_ms);
    s.feed({0.1f});
    s.feed(0.9f, c.speech_windows);
    s.feed(0.2f, c.quiet_windows);
    auto events = s.output.take();
    ASSERT_EQ(events.size(), 2u) << c.silence_ms;
    EXPECT_EQ(events[1]["endedAtSample"], 400384);
    EXPECT_EQ(events[1]["continues"], true);
    auto tasks = s.tasks();
    ASSERT_EQ(tasks.size(), 1u);
    // The event reports the cut position, but the task ends with the speech: 701 windows, or
    // 358912 samples, in the first case.
    const uint64_t speech = 512u * (1 + c.speech_windows);
    EXPECT_EQ(tasks[0].ended_at_sample, speech);
    EXPECT_EQ(tasks[0].samples.size(), speech + 480);
    EXPECT_TRUE(tasks[0].continues);
  }
}

TEST(Segmenter, DetectorFailuresEndTheSession) {
  struct Broken final : varden::Detector {
    bool ok;
    int n;
    float p;
    Broken(bool ok, int n, float p) : ok(ok), n(n), p(p) {}
    bool detect(const float*, int) override { return ok; }
    // One window must give exactly one probability, so both 0 and 2 are refused.
    int n_probs() const override { return n; }
    const float* probs() const override { return &p; }
    void reset() override {}
  };
  const struct {
    bool ok;
    int n;
    // A NaN compares false with both thresholds, so it needs a check of its own to be noticed.
    float p;
    const char* error;
  } cases[] = {
      {false, 1, 0.f, "Voice activity detection failed"},
      {true, 0, 0.f, "Voice activity detection failed"},
      {true, 2, 0.f, "Voice activity detection failed"},
      {true, 1, std::numeric_limits<float>::quiet_NaN(), "Invalid VAD result"},
      {true, 1, std::numeric_limits<float>::infinity(), "Invalid VAD result"},
  };
  for (const auto& c : cases) {
    Stream s;
    s.source.vad = std::make_unique<Broken>(c.ok, c.n, c.p);
    std::vector<float> w(512, 0.f);
    try {
      // Called directly, because the stream's own feed would replace the broken detector.
      s.segmenter.feed_window(s.source, w.data(), 512, 0);
      ADD_FAILURE() << "no failure for " << c.error;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

TEST(Segmenter, FullBacklogRefusesAfterSpeechEnd) {
  Stream s;
  s.feed({0.1f});
  // Nothing pops the queue here, so these sixteen utterances stay in the backlog.
  for (int i = 0; i < 16; ++i) {
    s.feed(0.9f, 10);
    s.feed(0.1f, 16);
  }
  s.output.take();
  s.feed(0.9f, 10);
  // One quiet window short of closing, so the refusal can come only from the window fed inside the
  // try.
  s.feed(0.1f, 15);
  try {
    s.feed({0.1f});
    ADD_FAILURE() << "the 17th task was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Recognition backlog exceeded");
  }
  // The end is reported before the task is queued, so a refused utterance still has its
  // speech-end.
  EXPECT_EQ(s.output.take().back()["type"], "speech-end");
}

}  // namespace

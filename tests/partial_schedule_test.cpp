#include "segmentation/partial_schedule.h"

#include <gtest/gtest.h>

#include "testkit/scripted_detector.h"

namespace {

using varden::PartialSchedule;
using varden::PartialSettings;
using varden::Source;

// Jobs fall due once the utterance holds the first length, then on a grid of
// intervals from its start: a long stretch heard at once gives one job, and
// the next on the grid after it.
TEST(PartialSchedule, FirstAfterASecondThenOnePerIntervalOnTheUtterancesGrid) {
  PartialSettings settings;
  settings.enabled = true;
  settings.interval_ms = 500;  // 8000 samples
  PartialSchedule schedule(settings);
  Source source("microphone", std::make_unique<testkit::ScriptedDetector>(std::vector<float>{0}));
  EXPECT_FALSE(schedule.due(source));  // no utterance open

  source.in_speech = true;
  source.segment_start = 5000;
  const struct {
    size_t length;
    bool due;
  } steps[] = {{15999, false}, {16000, true}, {20000, false}, {24000, true},
               {47000, true},  // 32000 and 40000 were missed: one job for both
               {47999, false}, {48000, true}};
  for (const auto& s : steps) {
    source.segment.assign(s.length, 0.25f);
    const auto job = schedule.due(source);
    ASSERT_EQ(job.has_value(), s.due) << s.length;
    if (job) {
      EXPECT_EQ(job->source, "microphone");
      EXPECT_EQ(job->started_at_sample, 5000u);
      EXPECT_EQ(job->end_sample, 5000u + s.length);
      EXPECT_EQ(job->samples, source.segment);
    }
  }
  // The next utterance starts its own grid.
  source.segment_start = 90000;
  source.segment.assign(12000, 0.25f);
  EXPECT_FALSE(schedule.due(source));
  source.segment.assign(16000, 0.25f);
  EXPECT_TRUE(schedule.due(source));
}

}  // namespace

// Where a live source's samples land on the capture's timeline, driven by a
// made-up clock: delivery jitter, a stall, an overrun, a late start.

#include "capture/capture_timeline.h"

#include <gtest/gtest.h>

using namespace varden::transcribe;
using Gap = CaptureTimeline::Gap;

namespace {

const std::vector<int16_t> kFragment(1600, 7);  // 100 ms

// Settled by the first audio, for the cases that are not about the start.
TimelineSettings anchored_at_once() {
  TimelineSettings s;
  s.anchor_samples = 0;
  return s;
}

// Every block, checked to follow the previous one; returns their total.
uint64_t drain(CaptureTimeline& t, uint64_t& next) {
  uint64_t total = 0;
  TimelineBlock b;
  while (t.pop(b)) {
    EXPECT_EQ(b.start, next);
    next = b.start + b.samples.size();
    total += b.samples.size();
  }
  return total;
}

TEST(CaptureTimeline, JitterIsNotALoss) {
  CaptureTimeline t(anchored_at_once());
  // First audio placed to end at the clock; then 100 ms fragments arriving
  // up to 0.9 s late (a busy machine) and early again.
  EXPECT_EQ(t.arrived(kFragment.data(), 1600, 1700), Gap::none);
  uint64_t next = 100;
  EXPECT_EQ(drain(t, next), 1600u);
  const uint64_t clocks[] = {3300, 4900, 19000, 19100, 19200, 19300};
  for (uint64_t c : clocks) EXPECT_EQ(t.arrived(kFragment.data(), 1600, c), Gap::none) << c;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(t.tick(19300 + 1600 * i), Gap::none);
  EXPECT_EQ(t.filled_samples(), 0u);
  EXPECT_EQ(t.end(), 100u + 7 * 1600);
}

TEST(CaptureTimeline, AStallIsFilledAndAudioAfterItKeepsItsTruePosition) {
  CaptureTimeline t(anchored_at_once());
  t.arrived(kFragment.data(), 1600, 1600);  // ends at 1600, usual lag 0
  uint64_t next = 0;
  drain(t, next);
  // Nothing for a while: nothing filled within a second, then the timeline
  // follows the clock at a fragment's distance.
  EXPECT_EQ(t.tick(1600 + 16000), Gap::none);
  EXPECT_EQ(t.tick(1600 + 16001), Gap::opened);
  EXPECT_EQ(t.gap_from(), 1600u);
  EXPECT_EQ(t.end(), 1600u + 16001 - 1600);
  EXPECT_EQ(t.tick(40000), Gap::none);
  EXPECT_EQ(t.end(), 40000u - 1600);
  // Audio again: it ends at the clock, the silence before it is filled.
  EXPECT_EQ(t.arrived(kFragment.data(), 1600, 48000), Gap::closed);
  EXPECT_EQ(t.end(), 48000u);
  EXPECT_EQ(t.gap_samples(), 48000u - 1600 - 1600);
  drain(t, next);
  EXPECT_EQ(t.finish(), Gap::none);
  drain(t, next);
  EXPECT_EQ(next, 48000u);
}

TEST(CaptureTimeline, AReportedOverrunIsFilledAtOnce) {
  CaptureTimeline t(anchored_at_once());
  t.arrived(kFragment.data(), 1600, 1600);
  // 0.3 s lost: not enough to count as a stall, but the sound system said so.
  EXPECT_EQ(t.arrived(kFragment.data(), 1600, 1600 + 1600 + 4800), Gap::none);
  EXPECT_EQ(t.filled_samples(), 0u);
  EXPECT_EQ(t.arrived(kFragment.data(), 1600, 1600 + 3200 + 9600, true), Gap::closed);
  EXPECT_EQ(t.gap_samples(), 9600u);
  EXPECT_EQ(t.end(), 14400u);
}

TEST(CaptureTimeline, ALateFirstFragmentIsPlacedByTheOnesAfterIt) {
  CaptureTimeline t;
  // The first 100 ms arrive 60 ms late, the rest on time: the start is
  // where the later ones put it, and nothing goes out before that is known.
  t.arrived(kFragment.data(), 1600, 1600 + 1000);
  TimelineBlock b;
  EXPECT_FALSE(t.pop(b));
  for (uint64_t clock = 3200; clock <= 8000; clock += 1600) t.arrived(kFragment.data(), 1600, clock);
  uint64_t next = 0;
  EXPECT_EQ(drain(t, next), 5u * 1600);
  EXPECT_EQ(t.end(), 8000u);
  // A device that stalls before its start is settled still starts.
  CaptureTimeline stalled;
  stalled.arrived(kFragment.data(), 1600, 1600);
  EXPECT_EQ(stalled.tick(1600 + 16001), Gap::opened);
  next = 0;
  EXPECT_GT(drain(stalled, next), 1600u);
}

// A device that delivers nothing at first is starting up (a suspended null
// sink's monitor takes about 2 s): silence stands in without a word, and
// its first audio lands at the clock. Only a device silent for longer than
// a start is reported, once, and its audio then counts as lost.
TEST(CaptureTimeline, ADeviceThatStartsLateStartsWithSilenceAndTheEndFlushes) {
  CaptureTimeline t;
  EXPECT_EQ(t.tick(16000), Gap::none);
  EXPECT_FALSE(t.started());
  EXPECT_EQ(t.tick(20000), Gap::none);
  EXPECT_TRUE(t.started());
  uint64_t next = 0;
  drain(t, next);
  EXPECT_EQ(t.arrived(kFragment.data(), 700, 32000), Gap::none);
  EXPECT_EQ(t.end(), 32000u);
  EXPECT_EQ(t.finish(), Gap::none);
  drain(t, next);
  EXPECT_EQ(next, 32000u);  // the last, shorter block was handed out too

  CaptureTimeline dead;
  TimelineSettings settings;
  uint64_t clock = 0;
  for (; clock <= settings.start_allowance_samples; clock += 800) EXPECT_EQ(dead.tick(clock), Gap::none);
  EXPECT_EQ(dead.tick(clock), Gap::opened);
  EXPECT_EQ(dead.gap_from(), 0u);
  EXPECT_EQ(dead.arrived(kFragment.data(), 1600, clock + 1600), Gap::closed);
  EXPECT_EQ(dead.end(), clock + 1600);
}

// A first read that brings audio recorded before the capture began (left in
// the device's buffer): it is left out, so that what comes after it lands
// where the clock says, not late by the burst for the whole capture.
TEST(CaptureTimeline, AudioFromBeforeTheStartIsLeftOut) {
  CaptureTimeline t;
  std::vector<int16_t> burst(32000, 1);   // 2 s of old audio...
  std::fill(burst.end() - 1600, burst.end(), int16_t{2});  // ...ending in the first 100 ms
  t.arrived(burst.data(), burst.size(), 1600);
  for (uint64_t clock = 3200; clock <= 16000; clock += 1600) {
    EXPECT_EQ(t.arrived(kFragment.data(), 1600, clock), Gap::none);
    EXPECT_EQ(t.end(), clock);
  }
  uint64_t next = 0;
  TimelineBlock first;
  ASSERT_TRUE(t.pop(first));
  EXPECT_EQ(first.start, 0u);
  EXPECT_EQ(first.samples, std::vector<int16_t>(1600, 2));
}

}  // namespace

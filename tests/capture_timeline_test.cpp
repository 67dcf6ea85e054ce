// Where a live source's samples land on the capture's timeline, driven by a
// made-up clock: delivery jitter, held-up delivery, a stall that lost audio,
// a source silent beyond the hold, a late start, a restart.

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

// What a timeline handed out, checked to follow on without gap or overlap.
struct Out {
  uint64_t next = 0;
  std::vector<int16_t> audio;  // from position `first`
  uint64_t first = 0;
  bool any = false;

  void drain(CaptureTimeline& t) {
    TimelineBlock b;
    while (t.pop(b)) {
      if (!any) first = next = b.start, any = true;
      EXPECT_EQ(b.start, next);
      next = b.start + b.samples.size();
      audio.insert(audio.end(), b.samples.begin(), b.samples.end());
    }
  }
  // Position of the first sample equal to `value`.
  uint64_t find(int16_t value) const {
    for (size_t i = 0; i < audio.size(); ++i)
      if (audio[i] == value) return first + i;
    return ~uint64_t{0};
  }
};

std::vector<int16_t> marked(int16_t value) {
  std::vector<int16_t> f(kFragment);
  f[0] = value;
  return f;
}

TEST(CaptureTimeline, JitterIsNotALoss) {
  CaptureTimeline t(anchored_at_once());
  // First audio placed to end at the clock; then 100 ms fragments arriving
  // up to 0.9 s late (a busy machine) and caught up at once.
  EXPECT_EQ(t.arrived(kFragment.data(), 1600, 1700), Gap::none);
  Out out;
  out.drain(t);
  EXPECT_EQ(out.first, 100u);
  const uint64_t clocks[] = {3300, 4900, 19000, 19000, 19000, 19000, 19000, 19000, 19000, 19000, 19000, 19000};
  for (uint64_t c : clocks) EXPECT_EQ(t.arrived(kFragment.data(), 1600, c), Gap::none) << c;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(t.tick(19000 + 320 * i), Gap::none);
  EXPECT_EQ(t.filled_samples(), 0u);
  EXPECT_EQ(t.end(), 100u + 13 * 1600);
}

// The sound server holds a stream's audio while the client (or the server
// itself) is stopped and hands it over in a burst afterwards: the audio was
// late, not lost. It keeps its place, and the word is that it came late.
TEST(CaptureTimeline, HeldUpAudioKeepsItsPlace) {
  CaptureTimeline t(anchored_at_once());
  t.arrived(kFragment.data(), 1600, 1600);
  Out out;
  uint64_t clock = 1600;
  for (; clock < 8000; clock += 1600) t.arrived(kFragment.data(), 1600, clock + 1600);
  // 2.5 s of nothing: word of it after a second, nothing filled.
  Gap seen = Gap::none;
  for (uint64_t c = clock; c <= clock + 40000; c += 800) {
    const Gap g = t.tick(c);
    if (g == Gap::none) continue;
    EXPECT_EQ(seen, Gap::none) << "said twice";
    seen = g;
  }
  EXPECT_EQ(seen, Gap::opened);
  EXPECT_EQ(t.gap_from(), clock);
  out.drain(t);
  EXPECT_EQ(out.next, clock);  // nothing beyond the stall went out
  // The burst: 25 fragments held, the 10th marked, in reads of five.
  const uint64_t resumed = clock + 40000;
  Gap closing = Gap::none;
  for (int read = 0; read < 5; ++read)
    for (int f = 0; f < 5; ++f) {
      const auto fragment = marked(read * 5 + f == 9 ? 9 : 7);
      const Gap g = t.arrived(fragment.data(), 1600, resumed + read);
      if (g != Gap::none) closing = g;
    }
  EXPECT_EQ(closing, Gap::late);
  EXPECT_GE(t.late_samples(), 40000u - 1600);
  EXPECT_EQ(t.filled_samples(), 0u);
  out.drain(t);
  EXPECT_EQ(out.find(9), clock + 9 * 1600);
  EXPECT_EQ(t.end(), resumed);
}

// A device that hangs (its audio never existed) or overruns: the stream runs
// steadily again behind the clock. Once that has held for the settling time,
// silence stands in where the stall began and what came after it keeps its
// true position.
TEST(CaptureTimeline, AStallThatLostAudioIsFilledWhereItBegan) {
  CaptureTimeline t(anchored_at_once());
  uint64_t clock = 1600;
  for (; clock <= 8000; clock += 1600) t.arrived(kFragment.data(), 1600, clock);
  const uint64_t stalled = t.end();
  for (uint64_t c = clock; c < clock + 40000; c += 800) t.tick(c);
  clock += 40000;
  // Audio again, at the pace of the clock, the first fragment marked.
  const auto first = marked(9);
  Gap closing = t.arrived(first.data(), 1600, clock);
  Out out;
  for (int i = 1; closing == Gap::none && i < 20; ++i) {
    out.drain(t);
    EXPECT_LT(out.next, stalled + 1);  // undecided: nothing after the stall goes out
    closing = t.arrived(kFragment.data(), 1600, clock + 1600 * i);
  }
  EXPECT_EQ(closing, Gap::closed);
  EXPECT_EQ(t.gap_from(), stalled);
  EXPECT_EQ(t.gap_samples(), 40000u);
  out.drain(t);
  EXPECT_EQ(out.find(9), clock - 1600);
}

// A source silent beyond the hold is no longer waited for: silence stands in
// from where it went quiet, going on with the clock. Audio that still comes
// for that stretch is left out, and what comes after lands by the clock.
TEST(CaptureTimeline, ASourceSilentBeyondTheHoldIsFilledAndLateAudioLeftOut) {
  TimelineSettings settings = anchored_at_once();
  settings.anchor_samples = 3200;
  CaptureTimeline t(settings);
  uint64_t clock = 1600;
  for (; clock <= 8000; clock += 1600) t.arrived(kFragment.data(), 1600, clock);
  const uint64_t quiet_from = t.end();
  std::vector<Gap> gaps;
  for (uint64_t c = clock; c <= clock + 96000; c += 800)
    if (const Gap g = t.tick(c); g != Gap::none) gaps.push_back(g);
  EXPECT_EQ(gaps, (std::vector<Gap>{Gap::opened, Gap::filling}));
  EXPECT_EQ(t.gap_from(), quiet_from);
  EXPECT_EQ(t.end(), clock + 96000 - settings.fill_margin_samples);
  clock += 96000;
  // Then all of the 6 s held comes at once, and the stream goes on.
  std::vector<int16_t> burst(96000, 5);
  burst.back() = 9;
  EXPECT_EQ(t.arrived(burst.data(), burst.size(), clock), Gap::none);
  EXPECT_EQ(t.arrived(kFragment.data(), 1600, clock + 1600), Gap::closed);
  EXPECT_EQ(t.dropped_samples(), 96000u - settings.fill_margin_samples);
  Out out;
  out.drain(t);
  EXPECT_EQ(out.find(9), clock - 1);
  EXPECT_EQ(t.end(), clock + 1600);
}

TEST(CaptureTimeline, ALateFirstFragmentIsPlacedByTheOnesAfterIt) {
  CaptureTimeline t;
  // The first 100 ms arrive 60 ms late, the rest on time: the start is
  // where the later ones put it, and nothing goes out before that is known.
  t.arrived(kFragment.data(), 1600, 1600 + 1000);
  TimelineBlock b;
  EXPECT_FALSE(t.pop(b));
  for (uint64_t clock = 3200; clock <= 8000; clock += 1600) t.arrived(kFragment.data(), 1600, clock);
  Out out;
  out.drain(t);
  EXPECT_EQ(out.first, 0u);
  EXPECT_EQ(out.audio.size(), 5u * 1600);
  EXPECT_EQ(t.end(), 8000u);
  // A device that stalls before its start is settled still starts.
  CaptureTimeline stalled;
  stalled.arrived(kFragment.data(), 1600, 1600);
  EXPECT_EQ(stalled.tick(1600 + 16001), Gap::opened);
  Out started;
  started.drain(stalled);
  EXPECT_EQ(started.audio.size(), 1600u);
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
  EXPECT_EQ(t.arrived(kFragment.data(), 700, 32000), Gap::none);
  EXPECT_EQ(t.finish(), Gap::none);
  Out out;
  out.drain(t);
  EXPECT_EQ(out.first, 0u);
  EXPECT_EQ(out.next, 32000u);  // the last, shorter block was handed out too

  CaptureTimeline dead;
  TimelineSettings settings;
  uint64_t clock = 0;
  for (; clock <= settings.start_allowance_samples; clock += 800) EXPECT_EQ(dead.tick(clock), Gap::none);
  EXPECT_EQ(dead.tick(clock), Gap::opened);
  EXPECT_EQ(dead.gap_from(), 0u);
  Gap closing = Gap::none;
  for (int i = 1; i <= 5; ++i) closing = dead.arrived(kFragment.data(), 1600, clock + 1600 * i);
  EXPECT_EQ(closing, Gap::closed);
  EXPECT_EQ(dead.end(), clock + 8000);
}

// A first read that brings audio recorded before the capture began (left in
// the device's buffer): it is left out, so that what comes after it lands
// where the clock says, not late by the burst for the whole capture.
TEST(CaptureTimeline, AudioFromBeforeTheStartIsLeftOut) {
  CaptureTimeline t;
  std::vector<int16_t> burst(32000, 1);   // 2 s of old audio...
  std::fill(burst.end() - 1600, burst.end(), int16_t{2});  // ...ending in the first 100 ms
  t.arrived(burst.data(), burst.size(), 1600);
  for (uint64_t clock = 3200; clock <= 16000; clock += 1600)
    EXPECT_EQ(t.arrived(kFragment.data(), 1600, clock), Gap::none);
  EXPECT_EQ(t.end(), 16000u);
  EXPECT_EQ(t.dropped_samples(), 0u);  // not late audio: from before the capture
  TimelineBlock first;
  ASSERT_TRUE(t.pop(first));
  EXPECT_EQ(first.start, 0u);
  EXPECT_EQ(first.samples, std::vector<int16_t>(1600, 2));
}

// Another device (or a new connection to the sound server): silence stands
// in from the end of the old stream's audio, going on with the clock, and
// the new stream's first audio lands by the clock as a start's does.
TEST(CaptureTimeline, ARestartPlacesTheNewStreamByTheClock) {
  CaptureTimeline t;
  uint64_t clock = 1600;
  for (; clock <= 16000; clock += 1600) t.arrived(kFragment.data(), 1600, clock);
  const uint64_t old_end = t.end();
  t.restart(clock);
  Out out;
  for (uint64_t c = clock; c <= clock + 4800; c += 800) EXPECT_EQ(t.tick(c), Gap::none);
  out.drain(t);
  EXPECT_GT(out.next, old_end);  // the silence goes out with the clock
  clock += 4800;
  // The new stream: its first fragment 50 ms late, the rest on time.
  const auto first = marked(9);
  EXPECT_EQ(t.arrived(first.data(), 1600, clock + 1600 + 800), Gap::none);
  Gap closing = Gap::none;
  for (int i = 2; i <= 5; ++i) closing = t.arrived(kFragment.data(), 1600, clock + 1600 * i);
  EXPECT_EQ(closing, Gap::closed);
  EXPECT_EQ(t.gap_from(), old_end);
  EXPECT_EQ(t.gap_samples(), clock - old_end);
  out.drain(t);
  EXPECT_EQ(out.find(9), clock);
  EXPECT_EQ(t.end(), clock + 8000);
}

}  // namespace

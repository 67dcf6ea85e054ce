#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace varden::transcribe {

// How a live source's samples are placed on the capture's timeline.
struct TimelineSettings {
  uint64_t block_samples = 1600;  // 100 ms per block handed on
  // A source that has delivered nothing for this long (beyond its usual
  // delay) is reported as silent. Until it delivers again nothing is
  // placed: its audio may only be held up (the sound server keeps it while
  // the client or the server itself is stopped) and still come.
  uint64_t stall_samples = 16000;
  // Lag beyond the usual one that counts: less is delivery jitter (the
  // server delivers in fragments of 100 ms).
  uint64_t fill_margin_samples = 1600;
  // After a stall, delivery has to run steadily for this long before the
  // lag that is left is taken as audio lost (a held-up burst arrives at
  // once, far within it); silence then stands in where the stall began.
  uint64_t settle_samples = 8000;
  // A source silent for this long is no longer waited for: silence stands
  // in for it from then on, so that the other source's sentences are not
  // held up without end, and audio that still comes for that stretch is
  // left out.
  uint64_t hold_samples = 80000;
  // A source's first audio may come late (the machine is busy, the device
  // starts up) or bring a backlog: its start is taken as the earliest that
  // any of its first 0.5 s of audio (arriving over at least half as much of
  // the clock) implies, and that audio is held back until then. The same
  // holds after a restart (another device, a new connection).
  uint64_t anchor_samples = 8000;
  // A device that delivers nothing at first is starting up (a suspended
  // null sink's monitor takes about 2 s), not losing audio, for this long
  // from the start of the capture (or of a restart); silence stands in
  // meanwhile.
  uint64_t start_allowance_samples = 80000;
};

// A stretch of samples ready to be sent, at its position on the timeline.
struct TimelineBlock {
  uint64_t start = 0;
  std::vector<int16_t> samples;
};

// Keeps one live source's samples on the capture's timeline, whose sample 0
// is the moment capture started and which advances with the clock. The
// samples of one stream are placed one after the other, as the device
// recorded them: a stall that only delays their delivery moves nothing.
// Silence stands in only where samples are missing for good: when, after a
// stall, the stream runs steadily again and is still behind the clock by
// more than its usual delay (the device lost audio, or never recorded it),
// or for a source silent beyond the hold, or from a restart (another
// device, a reconnection) until the new stream's first audio. The usual
// delay is the smallest lag seen so far between the clock and the end of
// what arrived.
//
// Not thread-safe; the capture calls it from the thread that receives audio.
// Clock values are samples elapsed since capture started.
class CaptureTimeline {
 public:
  explicit CaptureTimeline(TimelineSettings settings = {});

  // What a call did to the gap bookkeeping.
  enum class Gap {
    none,
    opened,   // nothing has come since gap_from() for a while
    filling,  // ...for so long that silence stands in for it from now on
    closed,   // samples were missing: gap_samples() of silence from gap_from()
    late,     // the audio from gap_from() came late_samples() late; nothing missing
  };

  // `count` samples arrived at clock `clock`, following the ones before.
  Gap arrived(const int16_t* samples, size_t count, uint64_t clock);
  // Nothing arrived: reports a silent source, and fills silence once it has
  // been silent beyond the hold (or since a restart).
  Gap tick(uint64_t clock);
  // The device changed, or the stream was made anew: what the old stream
  // still had to deliver is gone. Silence stands in from the end of what
  // came until the new stream's first audio, which is placed by the clock
  // as a source's first audio is. Its closing is reported (closed) unless
  // nothing was missing.
  void restart(uint64_t clock);
  // The source ends: what is left becomes a last, shorter block. A gap
  // that is still open closes.
  Gap finish();

  // The next block ready to send, if any.
  bool pop(TimelineBlock& block);

  bool started() const { return started_; }
  // Position just after the last sample placed (silence included).
  uint64_t end() const { return pending_start_ + pending_.size(); }
  // Where the end should be at `clock` if nothing is lost.
  uint64_t expected_end(uint64_t clock) const;
  uint64_t gap_from() const { return gap_from_; }
  uint64_t gap_samples() const { return gap_samples_; }
  uint64_t late_samples() const { return late_samples_; }
  // Samples that came after silence had already stood in for them, left out.
  uint64_t dropped_samples() const { return dropped_; }
  // Silence filled in over the whole capture.
  uint64_t filled_samples() const { return filled_total_; }

 private:
  int64_t behind(uint64_t clock) const;
  void fill(uint64_t count);
  void insert_silence(uint64_t at, uint64_t count);
  // Places what a segment's first audio brought, once its start is known.
  Gap settle_anchor();
  Gap resolve_wait(bool lost);
  void cut_blocks(bool all);

  TimelineSettings settings_;
  bool started_ = false;
  int64_t usual_lag_ = 0;  // smallest clock - end seen after an arrival

  // A segment: the audio of one stream, from the capture's start or a restart.
  bool anchored_ = false;  // its start is settled and its audio placed
  bool initial_ = true;    // the capture's first segment (its start is no loss)
  uint64_t segment_clock_ = 0;  // clock when it began
  uint64_t floor_ = 0;          // it cannot start before this position
  int64_t anchor_start_ = 0;    // earliest start its first audio implies
  uint64_t anchor_clock_ = 0;   // when the last of that audio came
  uint64_t anchor_first_clock_ = 0;  // when the first of it came
  std::vector<int16_t> anchor_;  // its first audio, held until settled

  // Silence standing in, committed, until audio comes.
  bool filling_ = false;
  bool quiet_ = true;           // a start within its allowance: no word of it
  bool report_close_ = false;   // its end is worth a word (closed)
  // A stall that is not decided yet: nothing from gap_from_ on goes out.
  bool waiting_ = false, announced_ = false, resumed_ = false;
  uint64_t resumed_at_ = 0;
  int64_t min_deficit_ = 0, last_deficit_ = 0;

  uint64_t gap_from_ = 0, gap_samples_ = 0, late_samples_ = 0, filled_total_ = 0, dropped_ = 0;
  uint64_t pending_start_ = 0;
  std::vector<int16_t> pending_;
  std::deque<TimelineBlock> ready_;
};

}  // namespace varden::transcribe

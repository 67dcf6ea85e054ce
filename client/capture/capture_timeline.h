#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace varden::transcribe {

// How a live source's samples are placed on the capture's timeline.
struct TimelineSettings {
  uint64_t block_samples = 1600;  // 100 ms per block handed on
  // Falling this far behind the clock (beyond the usual delay of the
  // device) without word of a loss means the device stalled: 1 s is ten
  // times the fragment the sound server delivers, so that a capture thread
  // held up by a busy machine is not taken for a lost device (its audio
  // would then land a second late).
  uint64_t stall_samples = 16000;
  // While a device delivers nothing, silence is filled in only up to this
  // far behind the clock, so that audio arriving late by up to one fragment
  // still lands after the silence, not over it.
  uint64_t fill_margin_samples = 1600;
  // A source's first audio may come late (the machine is busy, the device
  // starts up): its start is taken as the earliest that any of its first
  // 0.5 s of audio implies, and that audio is held back until then.
  uint64_t anchor_samples = 8000;
  // A device that delivers nothing at first is starting up (a suspended
  // null sink's monitor takes about 2 s), not losing audio, for this long
  // from the start of the capture; silence stands in meanwhile.
  uint64_t start_allowance_samples = 80000;
};

// A stretch of samples ready to be sent, at its position on the timeline.
struct TimelineBlock {
  uint64_t start = 0;
  std::vector<int16_t> samples;
};

// Keeps one live source's samples on the capture's timeline, whose sample 0
// is the moment capture started and which advances with the clock. Samples
// are normally placed one after the other; when the source falls behind the
// clock by more than its usual delay (a stalled, overrun or unplugged device
// loses audio), silence is filled in so that later samples keep their true
// positions. The usual delay is the smallest lag seen so far between the
// clock and the end of what arrived.
//
// Not thread-safe; the capture calls it from the thread that receives audio.
// Clock values are samples elapsed since capture started.
class CaptureTimeline {
 public:
  explicit CaptureTimeline(TimelineSettings settings = {});

  // What a call did to the gap bookkeeping.
  enum class Gap {
    none,
    opened,  // silence began to stand in for missing audio (gap_from())
    closed,  // audio came back after a gap of gap_samples() from gap_from()
  };

  // `count` samples arrived at clock `clock`. The first ones are placed so
  // that they end at the clock (the source starts where the clock says), or
  // earlier if more of the first audio, arriving sooner than the clock
  // would have it, shows that they came late.
  // `lost` says that the sound system reported losing audio before them
  // (an overrun): then any lag beyond the usual one is filled, not only a
  // stall's.
  Gap arrived(const int16_t* samples, size_t count, uint64_t clock, bool lost = false);
  // Nothing arrived: fills silence if the source has fallen too far behind.
  Gap tick(uint64_t clock);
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
  // Silence filled in over the whole capture.
  uint64_t filled_samples() const { return filled_total_; }

 private:
  void fill(uint64_t count);
  void cut_blocks(bool all);

  TimelineSettings settings_;
  bool started_ = false;
  bool anchored_ = false;  // the start is settled and blocks may go out
  bool gap_open_ = false;
  bool starting_ = false;  // the open gap is the device's start-up: not reported
  int64_t usual_lag_ = 0;  // smallest clock - end seen after an arrival
  uint64_t gap_from_ = 0, gap_samples_ = 0, filled_total_ = 0;
  uint64_t pending_start_ = 0;
  std::vector<int16_t> pending_;
  std::deque<TimelineBlock> ready_;
};

}  // namespace varden::transcribe

#include "capture/capture_timeline.h"

#include <algorithm>

namespace varden::transcribe {

CaptureTimeline::CaptureTimeline(TimelineSettings settings) : settings_(settings) {}

uint64_t CaptureTimeline::expected_end(uint64_t clock) const {
  const int64_t end = static_cast<int64_t>(clock) - usual_lag_;
  return end > 0 ? static_cast<uint64_t>(end) : 0;
}

int64_t CaptureTimeline::behind(uint64_t clock) const {
  return static_cast<int64_t>(clock) - static_cast<int64_t>(end()) - usual_lag_;
}

CaptureTimeline::Gap CaptureTimeline::arrived(const int16_t* samples, size_t count, uint64_t clock) {
  if (count == 0) return Gap::none;
  started_ = true;
  if (filling_) {
    // Audio again after silence stood in: it starts a new segment, placed
    // by the clock; whatever of it is older than the silence is left out.
    filling_ = false;
    anchored_ = false;
    anchor_.clear();
  }
  if (!anchored_) {
    if (anchor_.empty()) floor_ = end();
    anchor_.insert(anchor_.end(), samples, samples + count);
    // The earliest start that the audio so far implies: the clock says when
    // the last sample came, so the first can have been recorded no later
    // than that less what came.
    const int64_t implied = static_cast<int64_t>(clock) - static_cast<int64_t>(anchor_.size());
    if (anchor_.size() == count) anchor_first_clock_ = clock;
    anchor_start_ = anchor_.size() == count ? implied : std::min(anchor_start_, implied);
    anchor_clock_ = clock;
    // Settled once enough has come over enough of the clock: a stream whose
    // first reads bring a backlog (a device's buffer) delivers it at once,
    // and all of it has to count, or the rest would land late.
    if (anchor_.size() >= settings_.anchor_samples &&
        clock - std::min(clock, anchor_first_clock_) >= settings_.anchor_samples / 2)
      return settle_anchor();
    return Gap::none;
  }

  const uint64_t before = end();
  pending_.insert(pending_.end(), samples, samples + count);
  const int64_t lag = static_cast<int64_t>(clock) - static_cast<int64_t>(end());
  const int64_t deficit = lag - usual_lag_;
  const auto margin = static_cast<int64_t>(settings_.fill_margin_samples);
  if (!waiting_) {
    if (deficit > margin) {
      // Behind the clock: delivery was held up (more is on its way) or
      // samples are missing. Nothing from here on goes out until the
      // stream shows which.
      waiting_ = true;
      announced_ = false;
      gap_from_ = before;
      resumed_ = true;
      resumed_at_ = clock;
      min_deficit_ = last_deficit_ = deficit;
      late_samples_ = static_cast<uint64_t>(deficit);
      return Gap::none;
    }
    usual_lag_ = std::min(usual_lag_, lag);
    cut_blocks(false);
    return Gap::none;
  }
  late_samples_ = std::max<uint64_t>(late_samples_, static_cast<uint64_t>(std::max<int64_t>(0, deficit)));
  if (!resumed_) {
    resumed_ = true;
    resumed_at_ = clock;
    last_deficit_ = min_deficit_ = deficit;
  }
  if (deficit <= margin) {
    // Caught up: everything came, only late.
    usual_lag_ = std::min(usual_lag_, lag);
    return resolve_wait(false);
  }
  // Still behind. A burst of held-up audio shrinks the lag with every
  // read; a stream that runs steadily again keeps it, and what it keeps
  // was never delivered.
  const bool steady = deficit + margin / 4 >= last_deficit_;
  last_deficit_ = deficit;
  min_deficit_ = std::min(min_deficit_, deficit);
  const uint64_t since = clock - std::min(clock, resumed_at_);
  if ((steady && since >= settings_.settle_samples) || since >= settings_.hold_samples)
    return resolve_wait(true);
  return Gap::none;
}

CaptureTimeline::Gap CaptureTimeline::tick(uint64_t clock) {
  Gap gap = Gap::none;
  if (!anchored_) {
    if (!anchor_.empty()) {
      // A device that stalls within its first audio: its start is settled.
      const int64_t silent = static_cast<int64_t>(clock) - anchor_start_ - static_cast<int64_t>(anchor_.size());
      if (silent <= static_cast<int64_t>(settings_.stall_samples)) return Gap::none;
      gap = settle_anchor();
      if (gap != Gap::none) return gap;
    } else if (!filling_) {
      // A device that has delivered nothing yet starts with silence, which
      // stands in quietly for as long as a device may take to start (a null
      // sink that was suspended delivers its first audio about 2 s after it
      // is opened).
      if (clock <= segment_clock_ + settings_.stall_samples) return Gap::none;
      started_ = true;
      filling_ = true;
      gap_from_ = end();
      gap_samples_ = 0;
    }
  }
  if (filling_) {
    if (quiet_ && clock > segment_clock_ + settings_.start_allowance_samples) {
      // Longer than a start: from now on it is a device that delivers nothing.
      quiet_ = false;
      report_close_ = true;
      gap = Gap::opened;
    }
    // The timeline goes on with the clock in small steps, so that the other
    // source's sentences are not held up.
    const int64_t b = behind(clock);
    if (b > static_cast<int64_t>(settings_.fill_margin_samples))
      fill(static_cast<uint64_t>(b) - settings_.fill_margin_samples);
    return gap;
  }
  const int64_t b = behind(clock);
  if (!waiting_) {
    if (b <= static_cast<int64_t>(settings_.stall_samples)) return Gap::none;
    waiting_ = announced_ = true;
    resumed_ = false;
    gap_from_ = end();
    late_samples_ = static_cast<uint64_t>(b);
    return Gap::opened;
  }
  late_samples_ = std::max<uint64_t>(late_samples_, static_cast<uint64_t>(std::max<int64_t>(0, b)));
  if (!announced_ && b > static_cast<int64_t>(settings_.stall_samples)) {
    announced_ = true;
    gap = Gap::opened;
  }
  if (resumed_) {
    if (clock - std::min(clock, resumed_at_) >= settings_.hold_samples) return resolve_wait(true);
    return gap;
  }
  if (b > static_cast<int64_t>(settings_.hold_samples)) {
    // Silent beyond the hold: silence stands in from where it went silent.
    waiting_ = false;
    filling_ = true;
    quiet_ = false;
    report_close_ = true;
    gap_samples_ = 0;
    fill(static_cast<uint64_t>(b) - settings_.fill_margin_samples);
    gap = Gap::filling;
  }
  return gap;
}

void CaptureTimeline::restart(uint64_t clock) {
  if (!anchored_ && !anchor_.empty()) settle_anchor();
  // A stall still undecided: what the old stream did not deliver becomes
  // part of the silence of the restart.
  waiting_ = announced_ = resumed_ = false;
  started_ = true;
  anchored_ = false;
  initial_ = false;
  anchor_.clear();
  filling_ = true;
  quiet_ = true;
  report_close_ = true;
  segment_clock_ = clock;
  gap_from_ = end();
  gap_samples_ = 0;
  cut_blocks(false);
}

CaptureTimeline::Gap CaptureTimeline::finish() {
  Gap gap = Gap::none;
  if (!anchored_ && !anchor_.empty()) gap = settle_anchor();
  if (waiting_) {
    const Gap late = resolve_wait(false);
    if (gap == Gap::none) gap = late;
  } else if (filling_) {
    filling_ = false;
    if (report_close_) gap = Gap::closed;
  }
  anchored_ = true;
  cut_blocks(true);
  return gap;
}

CaptureTimeline::Gap CaptureTimeline::settle_anchor() {
  anchored_ = true;
  const int64_t floor = static_cast<int64_t>(floor_);
  int64_t start = anchor_start_;
  if (start < floor) {
    // Audio older than what is placed already: at the capture's start, what
    // the device had buffered before it (kept, it would make the source late
    // for the whole capture); after silence stood in, audio that came too
    // late for its place.
    const auto early = static_cast<size_t>(std::min<int64_t>(floor - start, static_cast<int64_t>(anchor_.size())));
    anchor_.erase(anchor_.begin(), anchor_.begin() + static_cast<std::ptrdiff_t>(early));
    if (!initial_) dropped_ += early;
    start = floor;
  }
  const auto at = static_cast<uint64_t>(start);
  if (initial_ && pending_.empty() && filled_total_ == 0 && pending_start_ == 0) {
    // The capture's first audio: the source starts where it says (whoever
    // sends it puts silence before it).
    pending_start_ = at;
  } else if (at > end()) {
    if (!filling_ && gap_samples_ == 0) gap_from_ = end();
    fill(at - end());
  }
  pending_.insert(pending_.end(), anchor_.begin(), anchor_.end());
  anchor_.clear();
  usual_lag_ = std::min<int64_t>(0, static_cast<int64_t>(anchor_clock_) - static_cast<int64_t>(end()));
  const bool report = report_close_;
  filling_ = quiet_ = report_close_ = false;
  initial_ = false;
  cut_blocks(false);
  return report ? Gap::closed : Gap::none;
}

CaptureTimeline::Gap CaptureTimeline::resolve_wait(bool lost) {
  Gap gap = Gap::none;
  if (lost && min_deficit_ > static_cast<int64_t>(settings_.fill_margin_samples)) {
    // Silence stands in where the stream went quiet, so that what came after
    // keeps its true position.
    insert_silence(gap_from_, static_cast<uint64_t>(min_deficit_));
    gap = Gap::closed;
  } else if (announced_ || late_samples_ > settings_.stall_samples) {
    gap = Gap::late;
  }
  waiting_ = announced_ = resumed_ = false;
  cut_blocks(false);
  return gap;
}

bool CaptureTimeline::pop(TimelineBlock& block) {
  if (ready_.empty()) return false;
  block = std::move(ready_.front());
  ready_.pop_front();
  return true;
}

void CaptureTimeline::fill(uint64_t count) {
  pending_.insert(pending_.end(), count, int16_t{0});
  filled_total_ += count;
  gap_samples_ += count;
  cut_blocks(false);
}

void CaptureTimeline::insert_silence(uint64_t at, uint64_t count) {
  const auto offset = static_cast<std::ptrdiff_t>(std::max(at, pending_start_) - pending_start_);
  pending_.insert(pending_.begin() + offset, count, int16_t{0});
  filled_total_ += count;
  gap_samples_ = count;
}

void CaptureTimeline::cut_blocks(bool all) {
  // While a stall is undecided, nothing from where it began goes out: the
  // silence may yet have to go there.
  const uint64_t limit = all ? end() : waiting_ ? std::min(gap_from_, end()) : end();
  const size_t block = static_cast<size_t>(settings_.block_samples);
  size_t taken = 0;
  while (taken < pending_.size()) {
    const uint64_t from = pending_start_;
    const size_t n = std::min(block, pending_.size() - taken);
    if (from + n > limit || (n < block && !all)) break;
    TimelineBlock b;
    b.start = from;
    b.samples.assign(pending_.begin() + static_cast<std::ptrdiff_t>(taken),
                     pending_.begin() + static_cast<std::ptrdiff_t>(taken + n));
    ready_.push_back(std::move(b));
    pending_start_ += n;
    taken += n;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(taken));
}

}  // namespace varden::transcribe

#include "capture/capture_timeline.h"

#include <algorithm>

namespace varden::transcribe {

CaptureTimeline::CaptureTimeline(TimelineSettings settings) : settings_(settings) {}

uint64_t CaptureTimeline::expected_end(uint64_t clock) const {
  const int64_t end = static_cast<int64_t>(clock) - usual_lag_;
  return end > 0 ? static_cast<uint64_t>(end) : 0;
}

CaptureTimeline::Gap CaptureTimeline::arrived(const int16_t* samples, size_t count,
                                              uint64_t clock, bool lost) {
  Gap gap = Gap::none;
  if (!started_ || !anchored_) {
    // Nothing has gone out yet: every arrival may move the start earlier.
    uint64_t received = pending_.size() + count;
    if (received > clock) {
      // More audio than the capture has lasted: the device handed over
      // audio recorded before the capture began (left in its buffer). It is
      // left out; kept, it would make the source late for the whole capture.
      const uint64_t early = received - clock;
      const size_t held = static_cast<size_t>(std::min<uint64_t>(early, pending_.size()));
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(held));
      samples += early - held;
      count -= static_cast<size_t>(early - held);
      received = clock;
    }
    const uint64_t start = clock - received;
    pending_start_ = started_ ? std::min(pending_start_, start) : start;
    started_ = true;
    usual_lag_ = static_cast<int64_t>(clock) - static_cast<int64_t>(pending_start_ + received);
    usual_lag_ = std::min<int64_t>(usual_lag_, 0);
    if (received >= settings_.anchor_samples) anchored_ = true;
  } else {
    // How far behind the clock the source would be with these samples
    // placed right after the last ones.
    int64_t lag = static_cast<int64_t>(clock) - static_cast<int64_t>(end() + count);
    const int64_t behind = lag - usual_lag_;
    // With a gap open the device is known to have been silent: what comes
    // now was recorded just now, and whatever lies before it is filled.
    const uint64_t threshold = gap_open_ ? 0
                               : lost    ? settings_.fill_margin_samples
                                         : settings_.stall_samples;
    if (behind > static_cast<int64_t>(threshold)) {
      if (!gap_open_) {
        gap_open_ = true;
        gap_from_ = end();
        gap_samples_ = 0;
      }
      fill(static_cast<uint64_t>(behind));
      lag = usual_lag_;
    }
    if (gap_open_) {
      // Silence before a device's first audio is its start-up, not a loss.
      gap = starting_ ? Gap::none : Gap::closed;
      gap_open_ = starting_ = false;
    }
    usual_lag_ = std::min(usual_lag_, lag);
  }
  pending_.insert(pending_.end(), samples, samples + count);
  cut_blocks(false);
  return gap;
}

CaptureTimeline::Gap CaptureTimeline::tick(uint64_t clock) {
  if (!started_) {
    // A device that has delivered nothing yet starts with silence, which
    // stands in quietly for as long as a device may take to start (a null
    // sink that was suspended delivers its first audio about 2 s after it
    // is opened).
    if (clock <= settings_.stall_samples) return Gap::none;
    started_ = true;
    anchored_ = true;
    pending_start_ = 0;
    usual_lag_ = 0;
    gap_open_ = starting_ = true;
    gap_from_ = gap_samples_ = 0;
  }
  Gap gap = Gap::none;
  if (starting_ && clock > settings_.start_allowance_samples) {
    // Longer than a start: from now on it is a device that delivers nothing.
    starting_ = false;
    gap = Gap::opened;
  }
  const int64_t behind = static_cast<int64_t>(clock) - static_cast<int64_t>(end()) - usual_lag_;
  if (!anchored_) {
    // A device that stalls within its first audio: the start is settled.
    if (behind <= static_cast<int64_t>(settings_.stall_samples)) return Gap::none;
    anchored_ = true;
    cut_blocks(false);
  }
  // Once the device is known to be silent, the timeline goes on with the
  // clock in small steps, so the other source's sentences are not held up.
  const uint64_t threshold = gap_open_ ? settings_.fill_margin_samples : settings_.stall_samples;
  if (behind <= static_cast<int64_t>(threshold)) return gap;
  if (!gap_open_) {
    gap_open_ = true;
    gap_from_ = end();
    gap_samples_ = 0;
    gap = Gap::opened;
  }
  fill(static_cast<uint64_t>(behind) - settings_.fill_margin_samples);
  return gap;
}

CaptureTimeline::Gap CaptureTimeline::finish() {
  anchored_ = true;
  cut_blocks(true);
  if (!gap_open_) return Gap::none;
  const Gap gap = starting_ ? Gap::none : Gap::closed;
  gap_open_ = starting_ = false;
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

void CaptureTimeline::cut_blocks(bool all) {
  if (!anchored_) return;
  const size_t block = static_cast<size_t>(settings_.block_samples);
  size_t taken = 0;
  while (pending_.size() - taken >= block || (all && taken < pending_.size())) {
    const size_t n = std::min(block, pending_.size() - taken);
    TimelineBlock b;
    b.start = pending_start_;
    b.samples.assign(pending_.begin() + static_cast<std::ptrdiff_t>(taken),
                     pending_.begin() + static_cast<std::ptrdiff_t>(taken + n));
    ready_.push_back(std::move(b));
    pending_start_ += n;
    taken += n;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(taken));
}

}  // namespace varden::transcribe

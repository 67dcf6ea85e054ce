/*
 * Pulls a live capture's events on the reader's own thread of control: a read for one source takes
 * events for whichever source they concern and files each block in that source's buffer.
 * Per-source state (position, buffer, end, reason of loss) is shared by reading, event handling
 * and the final verdict on whether the capture was cut short. The nested adapters only forward to
 * their owner by index, so the owner has to outlive them.
 */
#include "capture/capture_sources.h"

#include <algorithm>
#include <cmath>

#include "output/event_writer.h"
#include "output/level_meter.h"

namespace varden::transcribe {

using Clock = std::chrono::steady_clock;

class CaptureSources::Source final : public AudioSource {
 public:
  Source(CaptureSources& owner, size_t index) : owner_(owner), index_(index) {}
  const std::string& name() const override { return owner_.names_[index_]; }
  size_t read(int16_t* out, size_t count) override { return owner_.read(index_, out, count); }
  std::string cut_short() const override { return owner_.cut_short(index_); }

 private:
  CaptureSources& owner_;
  size_t index_;
};

CaptureSources::CaptureSources(LiveCapture& capture, std::vector<std::string> names, Notify notify,
                               LevelMeter* meter, double duration_seconds)
    : capture_(capture),
      names_(std::move(names)),
      notify_(std::move(notify)),
      meter_(meter),
      limit_(static_cast<uint64_t>(std::llround(duration_seconds * kServiceSampleRate))),
      states_(names_.size()) {
  for (size_t i = 0; i < names_.size(); ++i) sources_.push_back(std::make_unique<Source>(*this, i));
}

// Defined here because destroying the adapters needs their complete type, which the header only
// declares.
CaptureSources::~CaptureSources() = default;

std::vector<AudioSource*> CaptureSources::sources() {
  std::vector<AudioSource*> out;
  for (auto& s : sources_) out.push_back(s.get());
  return out;
}

// Returns fewer than `count` samples only once the source has ended; what is still buffered then
// drains first, and after that it returns 0.
size_t CaptureSources::read(size_t source, int16_t* out, size_t count) {
  State& s = states_[source];
  while (s.buffer.size() < count && !s.ended) {
    CaptureEvent event;
    // The 100 ms limit lets the loop look at finished() even when no event arrives; a capture that
    // finished ends every source, so no reader waits forever.
    if (capture_.next(event, Clock::now() + std::chrono::milliseconds(100))) {
      take(event);
    } else if (capture_.finished()) {
      for (size_t i = 0; i < states_.size(); ++i) end(i);
    }
  }
  const size_t n = std::min(count, s.buffer.size());
  std::copy_n(s.buffer.begin(), n, out);
  s.buffer.erase(s.buffer.begin(), s.buffer.begin() + static_cast<std::ptrdiff_t>(n));
  return n;
}

std::string CaptureSources::cut_short(size_t source) const {
  // One device that went away while the other went on is a notice; the
  // capture as a whole is cut short only when nothing was left to record.
  for (const State& s : states_)
    if (s.lost.empty()) return "";
  const State& s = states_[source];
  return "the capture of the " + names_[source] + " is cut short at " +
         EventWriter::clock(s.position) + ": " + s.lost;
}

void CaptureSources::take(CaptureEvent& e) {
  if (e.source >= states_.size()) return;
  State& s = states_[e.source];
  switch (e.kind) {
    case CaptureEvent::Kind::audio: {
      if (s.ended) return;
      if (!s.started) {
        s.started = true;
        s.buffer.insert(s.buffer.end(), e.start, int16_t{0});
        s.position = e.start;
      }
      size_t n = e.samples.size();
      // With a limit of 16000 and a position of 15900, a block of 320 keeps 100 samples. The inner
      // min stops the unsigned subtraction from wrapping when the position is already past the
      // limit.
      if (limit_ > 0) n = static_cast<size_t>(std::min<uint64_t>(n, limit_ - std::min(limit_, s.position)));
      s.buffer.insert(s.buffer.end(), e.samples.begin(), e.samples.begin() + static_cast<std::ptrdiff_t>(n));
      s.position += n;
      if (meter_) meter_->update(e.source, e.samples.data(), e.samples.size());
      if (limit_ > 0 && s.position >= limit_) end(e.source);
      break;
    }
    case CaptureEvent::Kind::notice:
      notify_(e.message);
      break;
    case CaptureEvent::Kind::restarted:
      if (restarted_ && !s.ended) restarted_(e.source);
      break;
    case CaptureEvent::Kind::ended:
      // `lost` is set only while the source is still open, so a device that goes away after the
      // duration was reached does not count as a loss.
      if (!e.message.empty() && !s.ended && e.everything) {
        // One notice for all the sources that end together.
        s.lost = e.message;
        if (!everything_said_) notify_(e.message + "; the capture ends here");
        everything_said_ = true;
      } else if (!e.message.empty() && !s.ended) {
        s.lost = e.message;
        std::string others;
        for (size_t i = 0; i < states_.size(); ++i)
          if (i != e.source && !states_[i].ended) others += (others.empty() ? "" : ", ") + names_[i];
        notify_(names_[e.source] + ": " + e.message + "; the " + names_[e.source] + " ends here" +
                (others.empty() ? "" : ", the " + others + " goes on"));
      }
      end(e.source);
      break;
  }
}

void CaptureSources::end(size_t source) {
  State& s = states_[source];
  // Several paths can end the same source; the meter hears of it once.
  if (s.ended) return;
  s.ended = true;
  if (meter_) meter_->ended(source);
}

}  // namespace varden::transcribe

#include "echo/echo_stage.h"

#include <algorithm>
#include <cstdlib>

namespace varden::transcribe {

namespace {
constexpr size_t kFrame = EchoSettings::kFrameSamples;
constexpr size_t kSystem = 0, kMicrophone = 1;
}  // namespace

class EchoStage::Output final : public AudioSource {
 public:
  Output(EchoStage& stage, size_t side) : stage_(stage), side_(side) {}
  const std::string& name() const override { return stage_.sides_[side_].source->name(); }
  size_t read(int16_t* out, size_t count) override { return stage_.read(side_, out, count); }
  std::string cut_short() const override { return stage_.sides_[side_].source->cut_short(); }

 private:
  EchoStage& stage_;
  size_t side_;
};

EchoStage::EchoStage(AudioSource& system, AudioSource& microphone, const EchoSettings& settings,
                     Notify notify)
    : settings_(settings),
      notify_(std::move(notify)),
      canceller_(settings),
      estimator_(settings.max_delay_ms),
      sides_{{&system}, {&microphone}},
      history_(static_cast<size_t>(std::max(0, settings.max_delay_ms)) * kServiceSampleRate / 1000 +
                   kFrame,
               0),
      latency_left_(EchoCanceller::kLatencySamples) {
  outputs_[kSystem] = std::make_unique<Output>(*this, kSystem);
  outputs_[kMicrophone] = std::make_unique<Output>(*this, kMicrophone);
}

EchoStage::~EchoStage() = default;

AudioSource& EchoStage::system() { return *outputs_[kSystem]; }
AudioSource& EchoStage::microphone() { return *outputs_[kMicrophone]; }

void EchoStage::restart() {
  estimator_ = DelayEstimator(settings_.max_delay_ms);
  std::fill(history_.begin(), history_.end(), int16_t{0});
  hold_ = 0;
  reported_ms_ = -1;
  restart_canceller();
}

size_t EchoStage::read(size_t side, int16_t* out, size_t count) {
  // Only this side's need drives the steps. The other side's share of each
  // step waits in its queue for its own read, so both queues stay within a
  // block while the session reads them side by side; once this side has
  // ended, nothing more is made for it, however long the other goes on.
  Side& s = sides_[side];
  while (s.out.size() < count && !s.finished() && step()) {
  }
  const size_t n = std::min(count, s.out.size());
  std::copy_n(s.out.begin(), n, out);
  s.out.erase(s.out.begin(), s.out.begin() + static_cast<std::ptrdiff_t>(n));
  return n;
}

size_t EchoStage::Side::take(int16_t* frame) {
  if (ended) return 0;
  const size_t n = source->read(frame, kFrame);
  if (n < kFrame) ended = true;
  taken += n;
  return n;
}

void EchoStage::Side::give(const int16_t* samples, size_t count) {
  out.insert(out.end(), samples, samples + count);
  made += count;
}

bool EchoStage::step() {
  int16_t system[kFrame] = {}, microphone[kFrame] = {};
  Side& sys = sides_[kSystem];
  Side& mic = sides_[kMicrophone];
  // The system audio goes on unchanged; past its end the reference is
  // silence, so that the echo's last tail is still cancelled.
  const size_t system_count = sys.take(system);
  sys.give(system, system_count);
  // The microphone runs through the canceller while it has input, and then
  // for as long as the canceller still holds the end of it.
  mic.take(microphone);
  if (mic.finished()) return system_count > 0;
  cancel(system, microphone);
  return true;
}

void EchoStage::cancel(const int16_t* system, int16_t* microphone) {
  estimator_.add(system, microphone, kFrame);
  follow_delay();
  // The reference, held back by hold_ samples: the newest frame goes in at
  // the end of the history, the one hold_ samples older comes out.
  std::move(history_.begin() + kFrame, history_.end(), history_.begin());
  std::copy_n(system, kFrame, history_.end() - kFrame);
  const int16_t* reference = history_.data() + (history_.size() - kFrame - hold_);
  canceller_.process(reference, microphone);
  // The canceller gives each sample back kLatencySamples later: its first
  // output is dropped, so that the microphone keeps its input's timeline,
  // and nothing past the input's end is handed on.
  Side& mic = sides_[kMicrophone];
  const size_t skip = std::min(latency_left_, kFrame);
  latency_left_ -= skip;
  mic.give(microphone + skip, std::min(kFrame - skip, mic.taken - mic.made));
}

void EchoStage::follow_delay() {
  const auto delay = estimator_.delay_ms();
  if (!delay) return;
  if (reported_ms_ >= 0 && std::abs(*delay - reported_ms_) <= 20) return;
  reported_ms_ = *delay;
  if (notify_)
    notify_("echo cancellation: the microphone hears the system audio " + std::to_string(*delay) +
            " ms after it plays");
  // The canceller finds short delays itself; beyond its reach the
  // reference is held back by the excess, never so far that the echo comes
  // before it. It moves only when the estimate moves for real: each move
  // makes the canceller adapt again.
  const int excess = std::max(0, *delay - settings_.canceller_reach_ms);
  const size_t hold = std::min(history_.size() - kFrame,
                               static_cast<size_t>(excess) * kServiceSampleRate / 1000);
  if (hold != hold_) {
    hold_ = hold;
    restart_canceller();
  }
}

void EchoStage::restart_canceller() {
  // What the canceller still holds of the microphone comes out first,
  // pushed by a frame of silence; the fresh one then starts with its
  // latency to drop again, so the timeline stays as it was.
  if (latency_left_ == 0) {
    const int16_t silence[kFrame] = {};
    int16_t tail[kFrame] = {};
    canceller_.process(silence, tail);
    Side& mic = sides_[kMicrophone];
    mic.give(tail, std::min<uint64_t>(EchoCanceller::kLatencySamples, mic.taken - mic.made));
  }
  canceller_.reset();
  latency_left_ = EchoCanceller::kLatencySamples;
}

}  // namespace varden::transcribe

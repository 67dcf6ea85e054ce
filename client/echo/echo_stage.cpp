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
               0) {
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
  canceller_.reset();
}

size_t EchoStage::read(size_t side, int16_t* out, size_t count) {
  std::deque<int16_t>& queue = sides_[side].out;
  while (queue.size() < count && step()) {
  }
  const size_t n = std::min(count, queue.size());
  std::copy_n(queue.begin(), n, out);
  queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(n));
  return n;
}

bool EchoStage::step() {
  int16_t frames[2][kFrame] = {};
  size_t counts[2] = {0, 0};
  for (size_t i : {kSystem, kMicrophone}) {
    Side& s = sides_[i];
    if (s.ended) continue;
    counts[i] = s.source->read(frames[i], kFrame);
    if (counts[i] < kFrame) s.ended = true;
  }
  if (counts[kSystem] == 0 && counts[kMicrophone] == 0) return false;
  // The system audio goes on unchanged; past its end the reference is
  // silence, so that the echo's last tail is still cancelled.
  sides_[kSystem].out.insert(sides_[kSystem].out.end(), frames[kSystem],
                             frames[kSystem] + counts[kSystem]);
  if (counts[kMicrophone] == 0) return true;

  estimator_.add(frames[kSystem], frames[kMicrophone], kFrame);
  follow_delay();
  // The reference, held back by hold_ samples: the newest frame goes in at
  // the end of the history, the one hold_ samples older comes out.
  std::move(history_.begin() + kFrame, history_.end(), history_.begin());
  std::copy_n(frames[kSystem], kFrame, history_.end() - kFrame);
  const int16_t* reference = history_.data() + (history_.size() - kFrame - hold_);
  canceller_.process(reference, frames[kMicrophone]);
  sides_[kMicrophone].out.insert(sides_[kMicrophone].out.end(), frames[kMicrophone],
                                 frames[kMicrophone] + counts[kMicrophone]);
  return true;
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
    canceller_.reset();
  }
}

}  // namespace varden::transcribe

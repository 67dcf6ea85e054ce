#include "echo/delay_estimator.h"

#include <algorithm>
#include <cmath>

#include "input/audio_source.h"

namespace varden::transcribe {
namespace {

// The correlation runs at a quarter of the service's rate: most of
// speech's energy lies below 2 kHz, and it is a quarter of the work.
constexpr int kFactor = 4;
constexpr int kRate = kServiceSampleRate / kFactor;
constexpr size_t kWindow = 4096;  // about one second
constexpr size_t kHop = kWindow / 2;  // windows overlap by half
// A peak this many times the mean magnitude of the correlation stands out.
constexpr float kConfidence = 6.0f;
// Windows in a row with the peak within kTolerance before it counts.
constexpr int kSteadyWindows = 3;
constexpr long kTolerance = 8;  // 2 ms: drift moves it a little
// The system audio plays in at least this share of a window's 20 ms blocks.
constexpr double kActiveShare = 0.15;
constexpr float kActiveLevel = 100.0f;  // rms of a 20 ms block, about -50 dBFS
// How much of the cross spectrum gathered so far is kept per new window.
constexpr float kKeep = 0.8f;

void fft(std::vector<std::complex<float>>& a, bool inverse) {
  const size_t n = a.size();
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    const double angle = 2 * M_PI / static_cast<double>(len) * (inverse ? 1 : -1);
    const std::complex<float> step(static_cast<float>(std::cos(angle)),
                                   static_cast<float>(std::sin(angle)));
    for (size_t i = 0; i < n; i += len) {
      std::complex<float> w(1);
      for (size_t k = 0; k < len / 2; ++k) {
        const std::complex<float> u = a[i + k], v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
        w *= step;
      }
    }
  }
}

bool active(const std::vector<float>& x, size_t count) {
  const size_t block = kRate / 50;
  size_t on = 0, blocks = 0;
  for (size_t i = 0; i + block <= count; i += block, ++blocks) {
    double sum = 0;
    for (size_t k = i; k < i + block; ++k) sum += static_cast<double>(x[k]) * x[k];
    if (std::sqrt(sum / block) > kActiveLevel) ++on;
  }
  return blocks > 0 && static_cast<double>(on) >= kActiveShare * static_cast<double>(blocks);
}

}  // namespace

DelayEstimator::DelayEstimator(int max_delay_ms)
    : max_lag_(static_cast<size_t>(std::max(0, max_delay_ms)) * kRate / 1000) {
  fft_size_ = 1;
  while (fft_size_ < kWindow + max_lag_) fft_size_ <<= 1;
  spectrum_.assign(fft_size_, {});
}

void DelayEstimator::add(const int16_t* system, const int16_t* microphone, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    pending_system_ += static_cast<float>(system[i]);
    pending_microphone_ += static_cast<float>(microphone[i]);
    if (++pending_ < kFactor) continue;
    system_.push_back(pending_system_ / kFactor);
    microphone_.push_back(pending_microphone_ / kFactor);
    pending_system_ = pending_microphone_ = 0;
    pending_ = 0;
    if (microphone_.size() >= kWindow + max_lag_) analyse();
  }
}

void DelayEstimator::analyse() {
  // The system window against the microphone from the same start on, long
  // enough for the longest delay: a linear correlation, no wrap-around.
  // Once settled, one window in four is enough to follow a delay that moves.
  const bool due = !settled_ms_ || ++skipped_ % 4 == 0;
  if (due && active(system_, kWindow) && active(microphone_, kWindow + max_lag_)) {
    work_a_.assign(fft_size_, {});
    work_b_.assign(fft_size_, {});
    for (size_t i = 0; i < kWindow; ++i) work_a_[i] = system_[i];
    for (size_t i = 0; i < kWindow + max_lag_; ++i) work_b_[i] = microphone_[i];
    fft(work_a_, false);
    fft(work_b_, false);
    for (size_t k = 0; k < fft_size_; ++k) {
      const std::complex<float> cross = std::conj(work_a_[k]) * work_b_[k];
      const float magnitude = std::abs(cross);
      spectrum_[k] = kKeep * spectrum_[k] + (magnitude > 1e-9f ? cross / magnitude : 0.0f);
    }
    work_a_ = spectrum_;
    fft(work_a_, true);
    size_t best = 0;
    double total = 0;
    for (size_t lag = 0; lag <= max_lag_; ++lag) {
      const float value = work_a_[lag].real();
      total += std::abs(value);
      if (value > work_a_[best].real()) best = lag;
    }
    const double mean = total / static_cast<double>(max_lag_ + 1);
    const long peak = static_cast<long>(best);
    if (mean > 0 && work_a_[best].real() > kConfidence * mean) {
      steady_ = last_peak_ && std::abs(*last_peak_ - peak) <= kTolerance ? steady_ + 1 : 1;
      last_peak_ = peak;
      if (steady_ >= kSteadyWindows)
        settled_ms_ = static_cast<int>(std::lround(static_cast<double>(peak) * 1000.0 / kRate));
    } else {
      steady_ = 0;
      last_peak_.reset();
    }
  }
  system_.erase(system_.begin(), system_.begin() + kHop);
  microphone_.erase(microphone_.begin(), microphone_.begin() + kHop);
}

}  // namespace varden::transcribe

#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace varden::transcribe {

// Estimates how far the echo in the microphone lags the system audio, by
// cross-correlating the two (phase transform, so that the loudspeaker's and
// the room's colouring do not move the peak) over windows of about a second
// in which the system audio is playing. Near-end speech does not correlate
// with the system audio, so it only blurs the peak, which builds up over
// windows. The estimate counts as settled once the peak stands out and
// stays put over several windows.
class DelayEstimator {
 public:
  // Looks for delays from 0 to `max_delay_ms`.
  explicit DelayEstimator(int max_delay_ms = 400);

  // Samples at the service's rate, the same count from each, at the same
  // positions of the timeline.
  void add(const int16_t* system, const int16_t* microphone, size_t count);

  // The settled delay in milliseconds, once there is one; it follows a
  // delay that changes and settles again.
  std::optional<int> delay_ms() const { return settled_ms_; }

 private:
  void analyse();

  size_t max_lag_;  // at the analysis rate
  size_t fft_size_;
  std::vector<float> system_, microphone_;  // decimated, not yet analysed
  float pending_system_ = 0, pending_microphone_ = 0;  // sums towards the next sample
  int pending_ = 0;  // samples in them
  std::vector<std::complex<float>> spectrum_;  // accumulated cross spectrum
  std::vector<std::complex<float>> work_a_, work_b_;
  std::optional<long> last_peak_;
  int steady_ = 0;
  unsigned skipped_ = 0;  // windows passed by since settling
  std::optional<int> settled_ms_;
};

}  // namespace varden::transcribe

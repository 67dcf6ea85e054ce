#pragma once

#include <algorithm>
#include <cmath>

#include "segmentation/detector.h"

namespace testkit {

// A deterministic stand-in for the voice-activity network: the speech
// probability of a window is its mean absolute sample times `gain`, capped at
// 1. Loud audio is speech, quiet audio is not, so segmentation can be reached
// from the bytes of a protocol stream alone.
class LevelDetector final : public varden::Detector {
 public:
  explicit LevelDetector(float gain = 4.0f) : gain_(gain) {}

  bool detect(const float* samples, int n) override {
    if (n <= 0) return false;
    double sum = 0;
    for (int i = 0; i < n; ++i) sum += std::fabs(samples[i]);
    p_ = std::min(1.0f, static_cast<float>(sum / n) * gain_);
    return true;
  }
  int n_probs() const override { return 1; }
  const float* probs() const override { return &p_; }
  void reset() override {}

 private:
  float gain_;
  float p_ = 0.0f;
};

}  // namespace testkit

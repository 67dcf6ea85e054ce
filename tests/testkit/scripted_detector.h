#pragma once

#include <deque>
#include <memory>
#include <vector>

#include "segmentation/detector.h"

namespace testkit {

// A detector that answers each window with the next scripted probability
// (the last one repeats once the script runs out), so segmentation can be
// driven without the network.
class ScriptedDetector final : public varden::Detector {
 public:
  struct Log {
    int windows = 0;         // detect calls
    int resets = 0;          // reset calls
    std::vector<int> sizes;  // sample count of every detect call
  };

  explicit ScriptedDetector(std::vector<float> script, std::shared_ptr<Log> log = std::make_shared<Log>())
      : script_(script.begin(), script.end()), log_(std::move(log)) {}

  bool detect(const float* /*samples*/, int n) override {
    log_->windows += 1;
    log_->sizes.push_back(n);
    if (!script_.empty()) {
      p_ = script_.front();
      if (script_.size() > 1) script_.pop_front();
    }
    return true;
  }
  int n_probs() const override { return 1; }
  const float* probs() const override { return &p_; }
  void reset() override { log_->resets += 1; }

  const std::shared_ptr<Log>& log() const { return log_; }

 private:
  std::deque<float> script_;
  std::shared_ptr<Log> log_;
  float p_ = 0.0f;
};

}  // namespace testkit

#pragma once

#include <memory>
#include <string>

#include <whisper.h>

namespace varden {

// A streaming voice-activity detector: each call evaluates its windows
// starting from the recurrent state the previous call left behind.
class Detector {
 public:
  virtual ~Detector() = default;
  // Evaluates n samples; false when the computation could not run.
  virtual bool detect(const float* samples, int n) = 0;
  // The probabilities of the last detect call, one per window.
  virtual int n_probs() const = 0;
  virtual const float* probs() const = 0;
  // Clears the recurrent state.
  virtual void reset() = 0;
};

// The whisper library's detector, owning its context.
class WhisperDetector final : public Detector {
 public:
  explicit WhisperDetector(whisper_vad_context* ctx) : ctx_(ctx) {}
  ~WhisperDetector() override;
  WhisperDetector(const WhisperDetector&) = delete;
  WhisperDetector& operator=(const WhisperDetector&) = delete;

  bool detect(const float* samples, int n) override;
  int n_probs() const override;
  const float* probs() const override;
  void reset() override;

 private:
  whisper_vad_context* ctx_;
};

// Creation settings of every detector: the library defaults on the
// processor, with 2 threads (1 on a single processor).
whisper_vad_context_params detector_context_params();

// Loads a detector from a voice-activity model file; null on any failure.
std::unique_ptr<Detector> load_detector(const std::string& path,
                                        const whisper_vad_context_params& params);

}  // namespace varden

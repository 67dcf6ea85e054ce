/*
 * Wraps whisper's voice-activity context as a streaming detector that load_detector creates and
 * the wrapper frees. Callers run detect, read its probabilities before the next call, and reset
 * between unrelated stretches of audio.
 */
#include "segmentation/detector.h"

#include "service/processors.h"

namespace varden {

WhisperDetector::~WhisperDetector() { whisper_vad_free(ctx_); }

bool WhisperDetector::detect(const float* samples, int n) {
  // The variant without reset carries the recurrent state over from call to call, so windows must
  // arrive in stream order and interleaved streams need a detector each.
  return whisper_vad_detect_speech_no_reset(ctx_, samples, n);
}

int WhisperDetector::n_probs() const { return whisper_vad_n_probs(ctx_); }

const float* WhisperDetector::probs() const { return whisper_vad_probs(ctx_); }

void WhisperDetector::reset() { whisper_vad_reset_state(ctx_); }

whisper_vad_context_params detector_context_params() {
  whisper_vad_context_params params = whisper_vad_default_context_params();
  // Two threads, or one on a single processor (as for recognition).
  params.n_threads = threads_for(2);
  params.use_gpu = false;
  return params;
}

std::unique_ptr<Detector> load_detector(const std::string& path,
                                        const whisper_vad_context_params& params) {
  whisper_vad_context* ctx = whisper_vad_init_from_file_with_params(path.c_str(), params);
  if (ctx == nullptr) return nullptr;
  return std::make_unique<WhisperDetector>(ctx);
}

}  // namespace varden

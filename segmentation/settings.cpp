/*
 * Turns the library's voice-activity parameters, given in milliseconds, into sample counts and a
 * pair of thresholds.
 */
#include "segmentation/settings.h"

#include <algorithm>

namespace varden {

SegmentationSettings segmentation_settings(int silence_ms, const whisper_vad_params& vad) {
  SegmentationSettings s;
  s.start_threshold = vad.threshold;
  // A threshold of 0.5 gives 0.35; one of 0.1 stops at the 0.01 floor.
  s.end_threshold = std::max(s.start_threshold - 0.15f, 0.01f);
  s.silence_samples = silence_ms * 16;
  s.min_speech_samples = vad.min_speech_duration_ms * 16;
  s.pad_samples = vad.speech_pad_ms * 16;
  return s;
}

}  // namespace varden

#pragma once

#include <whisper.h>

namespace varden {

// How the detector's probabilities are turned into utterances. Lengths are in
// samples at 16 kHz.
struct SegmentationSettings {
  int window_samples = 512;           // one detector window (32 ms)
  float start_threshold = 0.5f;       // a window at or above this is speech
  float end_threshold = 0.35f;        // a window below this starts a quiet run
  int silence_samples = 500 * 16;     // a quiet run this long closes an utterance
  int min_speech_samples = 250 * 16;  // shorter utterances are dropped
  int pad_samples = 30 * 16;          // quiet samples kept after the speech
  int max_segment_samples = 400000;   // an utterance this long is cut (25 s)
};

// The settings for a given silence length, derived from the library's default
// voice-activity parameters (threshold, minimum speech, speech padding).
SegmentationSettings segmentation_settings(int silence_ms, const whisper_vad_params& vad);

}  // namespace varden

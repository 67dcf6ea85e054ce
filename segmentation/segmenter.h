#pragma once

#include <cstdint>
#include <vector>

#include "recognition/queue.h"
#include "segmentation/settings.h"
#include "segmentation/source.h"

namespace varden {

// Turns each source's detector probabilities into utterances: writes
// speech-start and speech-end, and hands every long-enough utterance to the
// queue as a task. Runs on the protocol thread only.
class Segmenter {
 public:
  Segmenter(const SegmentationSettings& settings, Queue& queue)
      : settings_(settings), queue_(queue), window_(static_cast<size_t>(settings.window_samples)) {}

  // Runs one window of `count` (1 to window_samples) samples starting at
  // stream position `position` through the source's detector and advances the
  // source's utterance state. A short window is padded with zeros for the
  // detector only.
  void feed_window(Source& source, const float* samples, int count, uint64_t position);

  // Closes the source's open utterance at `end_position`.
  void finish_segment(Source& source, uint64_t end_position, bool continues);

  const SegmentationSettings& settings() const { return settings_; }

 private:
  const SegmentationSettings settings_;
  Queue& queue_;
  std::vector<float> window_;  // the detector's input, zero-padded when short
};

}  // namespace varden

#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "segmentation/detector.h"

namespace varden {

// Everything the protocol thread knows about one audio source ("system" or
// "microphone"). Positions are sample indexes in the source's own timeline.
struct Source {
  std::string name;
  std::unique_ptr<Detector> vad;      // this source's own detector
  std::vector<float> previous_window; // last window run; pre-roll of the next utterance
  std::vector<float> segment;         // the open utterance, pre-roll first
  std::vector<float> pending;         // received samples not yet filling a window
  uint64_t received_samples = 0;      // sum of sampleCount of accepted blocks
  uint64_t next_start_sample = 0;     // position just after the last accepted sample
  uint64_t next_sequence = 0;         // sequence expected in the next block
  uint64_t segment_count = 0;         // utterances handed to recognition
  uint64_t segment_start = 0;         // position of segment's first sample
  uint64_t processed_through = 0;     // position just after the last sample detected
  bool started = false;               // a block has been accepted
  bool in_speech = false;             // an utterance is open
  bool ended = false;                 // end-source has been handled
  int32_t silence_start = -1;         // index in segment where the quiet run began

  Source(std::string name, std::unique_ptr<Detector> vad);

  // Earliest position that may still become part of a future utterance.
  uint64_t open_from() const;
};

// The sources of a session, by name in byte order ("microphone" first).
using Sources = std::map<std::string, std::unique_ptr<Source>>;

}  // namespace varden

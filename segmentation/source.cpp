/*
 * Sets up one source's state and works out how far back its next utterance can reach.
 */
#include "segmentation/source.h"

#include <utility>

namespace varden {

Source::Source(std::string name_, std::unique_ptr<Detector> vad_)
    : name(std::move(name_)), vad(std::move(vad_)) {}

uint64_t Source::open_from() const {
  if (in_speech) return segment_start;
  // The last window may still become pre-roll: 1024 processed with 512 held gives 512.
  const uint64_t back = previous_window.size();
  return processed_through > back ? processed_through - back : 0;
}

}  // namespace varden

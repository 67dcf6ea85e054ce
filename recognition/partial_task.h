#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace varden {

// The open utterance of a source as far as it has been heard, to be decoded
// for provisional text. Like Task it carries audio and is only moved.
struct PartialTask {
  std::string source;
  uint64_t started_at_sample = 0;  // the utterance's first sample, as its sentence will have it
  uint64_t end_sample = 0;         // position just after the last sample in `samples`
  std::vector<float> samples;

  PartialTask() = default;
  PartialTask(PartialTask&&) = default;
  PartialTask& operator=(PartialTask&&) = default;
  PartialTask(const PartialTask&) = delete;
  PartialTask& operator=(const PartialTask&) = delete;
};

}  // namespace varden

#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace varden {

// One utterance to recognise. Tasks are moved, never copied: they carry the
// utterance's audio.
struct Task {
  std::string source;            // "system" or "microphone"
  uint64_t source_sequence = 0;  // running number among the source's tasks
  uint64_t started_at_sample = 0;    // position of samples[0]
  uint64_t ended_at_sample = 0;      // position just after the speech part
  uint64_t finalized_at_sample = 0;  // position where the utterance was closed
  bool continues = false;        // cut at the length limit; speech goes on
  std::vector<float> samples;    // 16 kHz mono, never empty

  Task() = default;
  Task(Task&&) = default;
  Task& operator=(Task&&) = default;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
};

// The order in which tasks are recognised: by closing position, then start,
// then source name, then sequence.
bool task_before(const Task& a, const Task& b);

}  // namespace varden

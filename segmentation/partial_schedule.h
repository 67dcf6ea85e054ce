#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "recognition/partial_settings.h"
#include "recognition/partial_task.h"
#include "segmentation/source.h"

namespace varden {

// When an open utterance is due for provisional text: once it holds
// `first_after_samples`, then every interval after that, on a grid that
// starts with the utterance, so that a job that could not be run in time
// is skipped rather than made up for later. Runs on the protocol thread.
class PartialSchedule {
 public:
  explicit PartialSchedule(const PartialSettings& settings) : settings_(settings) {}

  // After the source's audio has been taken in: the job for its open
  // utterance as heard so far, when one has fallen due since the last.
  std::optional<PartialTask> due(const Source& source);

 private:
  struct Open {
    uint64_t start = 0;     // the utterance's first sample
    uint64_t next_due = 0;  // its length at which the next job falls due
  };
  PartialSettings settings_;
  std::map<std::string, Open> open_;
};

}  // namespace varden

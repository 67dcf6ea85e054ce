/*
 * Decides from the length of an open utterance whether a provisional job is due, and copies its
 * audio if so.
 */
#include "segmentation/partial_schedule.h"

namespace varden {

std::optional<PartialTask> PartialSchedule::due(const Source& source) {
  if (!source.in_speech) return std::nullopt;
  const uint64_t first = static_cast<uint64_t>(settings_.first_after_samples);
  auto it = open_.find(source.name);
  // A different start means a new utterance, so its grid begins afresh.
  if (it == open_.end() || it->second.start != source.segment_start) {
    it = open_.insert_or_assign(source.name, Open{source.segment_start, first}).first;
  }
  Open& open = it->second;
  const uint64_t length = source.segment.size();
  if (length < open.next_due) return std::nullopt;
  // The next point of the grid past what is heard now.
  const uint64_t step = settings_.interval_samples();
  // With next_due and step both 16000 and a length of 40000, this adds 16000 + 16000 and gives
  // 48000; the point at 32000 is skipped. The step is a divisor, so the interval must be above
  // zero.
  open.next_due += (length - open.next_due) / step * step + step;

  PartialTask task;
  task.source = source.name;
  task.started_at_sample = source.segment_start;
  task.end_sample = source.segment_start + length;
  task.samples = source.segment;
  return task;
}

}  // namespace varden

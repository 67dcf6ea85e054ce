/*
 * Feeds audio windows to a source's detector and opens, extends or closes its utterance by two
 * thresholds. The state lives in the Source, so windows of several sources may alternate, but each
 * source's own must come in stream order. Closing writes speech-end, pushes a task if there was
 * enough speech, and readies the source for the next utterance. Detector failures and a full
 * backlog are thrown to the caller.
 */
#include "segmentation/segmenter.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/output.h"

namespace varden {

void Segmenter::feed_window(Source& source, const float* samples, int count, uint64_t position) {
  std::copy(samples, samples + count, window_.begin());
  std::fill(window_.begin() + count, window_.end(), 0.0f);
  if (!source.vad->detect(window_.data(), settings_.window_samples) || source.vad->n_probs() != 1) {
    throw std::runtime_error("Voice activity detection failed");
  }
  const float p = source.vad->probs()[0];
  // A NaN would fail every threshold comparison below and pass unnoticed.
  if (!std::isfinite(p)) throw std::runtime_error("Invalid VAD result");

  if (!source.in_speech && p >= settings_.start_threshold) {
    // Open an utterance, with the window before this one as pre-roll.
    source.in_speech = true;
    source.segment = source.previous_window;
    // The start moves back by the pre-roll: with 512-sample windows and position 1024, the
    // utterance starts at 512.
    source.segment_start = position - source.previous_window.size();
    emit({{"type", "speech-start"}, {"source", source.name}, {"startedAtSample", source.segment_start}});
  }

  if (source.in_speech) {
    // The length before this window is where a quiet run beginning with it starts, as an index
    // into the segment.
    const auto l0 = static_cast<int32_t>(source.segment.size());
    source.segment.insert(source.segment.end(), samples, samples + count);
    const auto l = static_cast<int32_t>(source.segment.size());
    const bool too_long = l >= settings_.max_segment_samples;
    const uint64_t end = position + static_cast<uint64_t>(count);
    const auto close_test = [&] {
      // Reached only with a quiet run under way. If it began at 8000 and silence_samples is 4800,
      // the utterance closes once the length reaches 12800.
      if (l - source.silence_start >= settings_.silence_samples || too_long) {
        finish_segment(source, end, too_long);
      }
    };
    if (p >= settings_.start_threshold) {
      source.silence_start = -1;
      if (too_long) finish_segment(source, end, true);
    } else if (p < settings_.end_threshold) {
      if (source.silence_start == -1) source.silence_start = l0;
      close_test();
    } else if (source.silence_start != -1) {
      // Between the thresholds: a quiet run that has begun goes on.
      close_test();
    } else if (too_long) {
      // No quiet run has begun, so a window between the thresholds counts as speech and only the
      // length limit closes the utterance.
      finish_segment(source, end, true);
    }
  }

  // Done after any close, so an utterance opened by the next window begins with this one, even if
  // it also belonged to the utterance just closed.
  source.previous_window.assign(samples, samples + count);
  source.processed_through = position + static_cast<uint64_t>(count);
}

void Segmenter::finish_segment(Source& source, uint64_t end_position, bool continues) {
  // No provisional text of this utterance may follow its speech-end.
  queue_.close_utterance(source.name);
  emit({{"type", "speech-end"},
        {"source", source.name},
        {"endedAtSample", end_position},
        {"continues", continues}});
  // Speech ends where the quiet run began, or at the segment's end if there is none.
  const int32_t n = source.silence_start != -1 ? source.silence_start
                                                : static_cast<int32_t>(source.segment.size());
  // A shorter utterance has its speech-end written but yields no task and uses up no sequence
  // number.
  if (n >= settings_.min_speech_samples) {
    // Keep the speech and at most pad_samples of the quiet run after it.
    const size_t keep = static_cast<size_t>(n) + static_cast<size_t>(settings_.pad_samples);
    if (source.segment.size() > keep) source.segment.resize(keep);
    Task task;
    task.source = source.name;
    task.source_sequence = source.segment_count++;
    task.started_at_sample = source.segment_start;
    task.ended_at_sample = source.segment_start + static_cast<uint64_t>(n);
    task.finalized_at_sample = end_position;
    task.continues = continues;
    task.samples = std::move(source.segment);
    if (!queue_.push(std::move(task))) throw std::runtime_error("Recognition backlog exceeded");
  }
  // Also needed after the move above, which leaves the vector's contents unspecified.
  source.segment.clear();
  source.in_speech = false;
  source.silence_start = -1;
  source.vad->reset();
}

}  // namespace varden

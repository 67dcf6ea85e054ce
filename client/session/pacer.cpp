#include "session/pacer.h"

#include <algorithm>

namespace varden::transcribe {
namespace {

// The service drops utterances with less than 4000 samples of speech; an
// utterance may begin with a 512-sample look-back taken from the silence
// before it, hence the lower figure.
constexpr uint64_t kShortestSpeech = 4000 - 512;

}  // namespace

Pacer::Pacer(int silence_ms)
    : shortest_utterance_(kShortestSpeech + static_cast<uint64_t>(silence_ms) * 16) {}

bool Pacer::may_send(const std::vector<SourceFlow>& sources, const Backlog& backlog,
                     uint64_t step) const {
  const uint64_t in_flight_limit = std::max(2 * step, kMaxUnacknowledged);
  uint64_t possible_segments = backlog.pending_segments;
  uint64_t unrecognised = backlog.pending_samples;
  for (const SourceFlow& s : sources) {
    if (s.ended) continue;
    const uint64_t unacknowledged = s.sent - std::min(s.acknowledged, s.sent);
    if (unacknowledged + step > in_flight_limit) return false;
    possible_segments += 1 + (unacknowledged + step) / shortest_utterance_;
    const uint64_t from = std::min(s.speech_from.value_or(s.acknowledged), s.sent);
    unrecognised += s.sent - from + step;
  }
  if (backlog.pending_segments == 0) return true;
  return possible_segments <= kMaxSegments && unrecognised <= kMaxUnrecognised;
}

}  // namespace varden::transcribe

/*
 * Turns each source's progress numbers into one position for the whole run. Sentence ends are only
 * stored on arrival and take effect with that source's next progress event.
 */
#include "output/recognition_progress.h"

#include <algorithm>

namespace varden::transcribe {

RecognitionProgress::RecognitionProgress(size_t sources) : sources_(sources) {}

void RecognitionProgress::progress(size_t source, uint64_t received, uint64_t pending_segments,
                                   std::optional<uint64_t> speech_from, bool ended,
                                   uint64_t processed_through) {
  if (source >= sources_.size()) return;
  Source& s = sources_[source];
  uint64_t through = pending_segments > 0 ? std::max(s.last_sentence, processed_through)
                     : speech_from        ? *speech_from
                                          : received;
  through = std::min(through, received);
  // The estimate can drop when a segment starts waiting: after 32000, a last sentence ending at
  // 20000 would pull it back, so the maximum holds it at 32000.
  s.through = std::max(s.through, through);
  s.done = ended && pending_segments == 0;
}

void RecognitionProgress::sentence(size_t source, uint64_t ended_at) {
  if (source < sources_.size())
    sources_[source].last_sentence = std::max(sources_[source].last_sentence, ended_at);
}

uint64_t RecognitionProgress::through() const {
  std::optional<uint64_t> in_play;
  uint64_t longest = 0;
  for (const Source& s : sources_) {
    longest = std::max(longest, s.through);
    // With one source done at 80000 and another in play at 48000, the result is 48000.
    if (!s.done) in_play = std::min(in_play.value_or(s.through), s.through);
  }
  return in_play.value_or(longest);
}

}  // namespace varden::transcribe

#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace varden::transcribe {

// How far recognition has got, for the progress line, counted per source
// from the service's events. The service's own "processedThroughSample"
// cannot serve: it never passes the end of a source that has ended, so with
// a short and a long source it stops at the short one's end.
//
// A source is recognised up to what the service has received when nothing
// of it waits for recognition (up to the start of an utterance still open);
// otherwise up to the end of its last sentence, and at least up to
// "processedThroughSample". The figure shown is the least of the sources
// still in play, or, once every source is done, the longest.
class RecognitionProgress {
 public:
  explicit RecognitionProgress(size_t sources);

  // One source's numbers of a progress event. `speech_from` is where its
  // open utterance started, if one is open; `ended` whether the source has
  // ended and the service has received all of it.
  void progress(size_t source, uint64_t received, uint64_t pending_segments,
                std::optional<uint64_t> speech_from, bool ended, uint64_t processed_through);
  // A sentence of `source` that ends at `ended_at`.
  void sentence(size_t source, uint64_t ended_at);

  // The position recognised, on the shared timeline.
  uint64_t through() const;

 private:
  struct Source {
    uint64_t through = 0;        // never goes back
    uint64_t last_sentence = 0;  // end of its latest sentence
    bool done = false;           // ended, nothing waiting
  };
  std::vector<Source> sources_;
};

}  // namespace varden::transcribe

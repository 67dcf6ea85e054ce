#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace varden::transcribe {

// What the client knows about one source it is streaming.
struct SourceFlow {
  uint64_t sent = 0;          // samples written to the service
  uint64_t acknowledged = 0;  // "receivedSamples" of the latest progress event
  std::optional<uint64_t> speech_from;  // "startedAtSample" of the open utterance
  bool ended = false;         // end-source has been written
};

// Recognition work waiting in the service, from the latest progress event,
// summed over the sources.
struct Backlog {
  uint64_t pending_samples = 0;
  uint64_t pending_segments = 0;
};

// Decides when the next step of audio may be sent without waiting for the
// service, so that streaming a file as fast as possible never exceeds the
// service's recognition backlog (16 utterances or 60 s of audio waiting or in
// recognition; beyond that the session fails).
//
// Three things are bounded:
//  - audio the service has not yet read and analysed (at most two steps, or
//    2 s, per source): the service answers every audio message at once, so
//    this wait always ends;
//  - the number of utterances that could be waiting once that audio is cut,
//    counting each in-flight stretch as holding as many short utterances as
//    can fit (one of the shortest speech the service keeps plus the silence
//    that ends it);
//  - the audio not yet recognised: what waits in the queue, plus every sample
//    from the start of each open utterance (or from the analysed position)
//    up to the end of the next step, kept within half the service's limit.
// The last two only apply while something waits in the queue: with an empty
// queue nothing can be gained by waiting, and the service's limits on a
// single utterance (25 s) keep even two new ones within the backlog.
class Pacer {
 public:
  static constexpr uint64_t kServiceMaxSegments = 16;
  static constexpr uint64_t kServiceMaxSamples = 960000;
  static constexpr uint64_t kMaxSegments = 12;
  static constexpr uint64_t kMaxUnrecognised = kServiceMaxSamples / 2;
  static constexpr uint64_t kMaxUnacknowledged = 32000;

  explicit Pacer(int silence_ms);

  // Whether `step` more samples of every source that has not ended may be
  // written now.
  bool may_send(const std::vector<SourceFlow>& sources, const Backlog& backlog,
                uint64_t step) const;

 private:
  uint64_t shortest_utterance_;  // samples from one utterance's start to the next's
};

}  // namespace varden::transcribe

#pragma once

#include <string>
#include <utility>
#include <vector>

#include "bench/audio.h"

namespace bench {

struct PartialsSetup {
  std::string service, vad, tmp;
  // Label and file of each speech model, in the order of the table.
  std::vector<std::pair<std::string, std::string>> models;
  int rounds = 1;  // each round runs every model off and on, taking turns
};

// Provisional text at the pace of the clock, both sources: for every model,
// one run with partial results off and one on, side by side. Measures the
// time from speech-start to the utterance's first partial, when each word of
// a sentence first showed in a partial, the share of partial words the
// sentence dropped or changed, the sentence latency (speech-end to sentence)
// off and on, the service's processor time per second of speech off and on,
// and the share of intervals that had no partial. Returns a Markdown section.
std::string bench_partials(const PartialsSetup& setup, const Recording& system, const Recording& microphone);

}  // namespace bench

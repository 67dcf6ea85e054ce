/*
 * Merges the sources' samples into one text of messages, picking at each step the unfinished
 * stream whose next sample has the lowest position.
 */
#include "testkit/stream.h"

#include <algorithm>
#include <cstddef>

#include "testkit/child.h"

namespace testkit {

std::string stream_input(const std::vector<Stream>& streams) {
  std::vector<std::string> names;
  for (const Stream& s : streams) names.push_back(s.source);
  std::string input = init_line(names);
  std::vector<size_t> sent(streams.size(), 0), blocks(streams.size(), 0);
  for (;;) {
    size_t k = streams.size();
    for (size_t i = 0; i < streams.size(); ++i) {
      if (sent[i] == streams[i].samples.size()) continue;
      // The strict comparison gives a tie to the stream listed first; k equal to streams.size()
      // means none is picked yet.
      if (k == streams.size() || streams[i].origin + sent[i] < streams[k].origin + sent[k]) k = i;
    }
    if (k == streams.size()) break;
    const Stream& s = streams[k];
    // `blocks` must not be empty. Sizes {3, 2} over 7 samples give blocks of 3, 2 and 2.
    const size_t n = std::min(s.blocks[blocks[k] % s.blocks.size()], s.samples.size() - sent[k]);
    const auto first = s.samples.begin() + static_cast<std::ptrdiff_t>(sent[k]);
    input += audio_line(s.source, blocks[k]++, s.origin + sent[k], {first, first + static_cast<std::ptrdiff_t>(n)});
    sent[k] += n;
    if (sent[k] == s.samples.size()) input += end_line(s.source, sent[k]);
  }
  return input;
}

}  // namespace testkit

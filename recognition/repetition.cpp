/*
 * Finds loops by sliding a window over the words and comparing their normalised keys, for run
 * lengths of one to four words.
 */
#include "recognition/repetition.h"

#include <vector>

#include "recognition/words.h"

namespace varden {

bool looks_repetitive(std::string_view text) {
  const std::vector<Word> words = split_words(text);
  const size_t n = words.size();
  for (size_t len = 1; len <= 4; ++len) {
    const size_t times = len == 1 ? 4 : 3;
    if (n < len * times) continue;
    for (size_t at = 0; at + len * times <= n; ++at) {
      bool repeated = true;
      // Each word is compared with the one at the same place in the first run: for len 2 and three
      // times, k goes from 2 to 5 and is checked against offsets 0, 1, 0, 1.
      for (size_t k = len; k < len * times && repeated; ++k) repeated = words[at + k].key == words[at + k % len].key;
      if (repeated) return true;
    }
  }
  return false;
}

}  // namespace varden

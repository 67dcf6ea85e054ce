#include "recognition/partial_agreement.h"

#include <algorithm>

#include "recognition/words.h"

namespace varden {

PartialAgreement::Shown PartialAgreement::next(uint64_t start, const std::string& decoded) {
  if (!started_ || start != start_) {
    started_ = true;
    start_ = start;
    previous_keys_.clear();
    stable_keys_.clear();
    stable_.clear();
  }
  const std::vector<Word> words = split_words(decoded);
  std::vector<std::string> keys;
  keys.reserve(words.size());
  for (const Word& w : words) keys.push_back(w.key);

  // The new decode and the one before agree on their first `agreed` words;
  // those past the stable part join it when this decode also keeps the
  // stable part itself.
  const size_t stable_n = stable_keys_.size();
  const bool keeps_stable = keys.size() >= stable_n && std::equal(stable_keys_.begin(), stable_keys_.end(), keys.begin());
  if (keeps_stable) {
    size_t agreed = 0;
    while (agreed < keys.size() && agreed < previous_keys_.size() && keys[agreed] == previous_keys_[agreed]) ++agreed;
    for (size_t i = stable_n; i < agreed; ++i) {
      stable_ += words[i].text;
      stable_keys_.push_back(keys[i]);
    }
  }
  previous_keys_ = std::move(keys);

  // What follows the stable part: this decode's words after as many words
  // as the stable part holds.
  Shown shown;
  shown.stable = stable_;
  shown.text = stable_;
  for (size_t i = stable_keys_.size(); i < words.size(); ++i) shown.text += words[i].text;
  return shown;
}

}  // namespace varden

#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace varden {

// The provisional text of one source's open utterance across its decodes.
// The stable part is the leading words that two consecutive decodes agreed
// on; once stable, words stay: the stable part never shrinks within an
// utterance, and every text shown starts with it.
class PartialAgreement {
 public:
  struct Shown {
    std::string text;
    std::string stable;
  };
  // Takes the decode of the utterance that starts at `start` (a new start
  // begins afresh) and returns what to show.
  Shown next(uint64_t start, const std::string& decoded);

 private:
  bool started_ = false;
  uint64_t start_ = 0;
  std::vector<std::string> previous_keys_;  // the words of the previous decode
  std::vector<std::string> stable_keys_;
  std::string stable_;
};

}  // namespace varden

#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace testkit {

// The words of a text for scoring recognition: runs of ASCII letters, digits
// and apostrophes, lower-cased. Punctuation and spacing are dropped, since
// the speech model's casing and punctuation are not what is being measured.
std::vector<std::string> words(const std::string& text);

// Word errors of a recognised text against a reference: the fewest word
// substitutions, deletions and insertions that turn the reference into the
// hypothesis. Counts from several texts add up, so a rate over many files
// weighs each word equally.
struct WordErrors {
  size_t errors = 0;
  size_t reference_words = 0;

  static WordErrors of(const std::string& reference, const std::string& hypothesis);
  WordErrors& operator+=(const WordErrors& other);
  // errors / reference_words; 0 for an empty reference with no errors.
  double rate() const;
};

}  // namespace testkit

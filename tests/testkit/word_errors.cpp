/*
 * Scores recognised text: both texts are split into normalised words, the edits between the two
 * lists are counted, and the rate divides errors by reference words.
 */
#include "testkit/word_errors.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <numeric>

namespace testkit {

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::string word;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up end a word, so an accented UTF-8 letter splits it.
    if (u < 0x80 && (std::isalnum(u) || c == '\'')) {
      word += static_cast<char>(std::tolower(u));
    } else if (!word.empty()) {
      out.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

WordErrors WordErrors::of(const std::string& reference, const std::string& hypothesis) {
  const std::vector<std::string> ref = words(reference), hyp = words(hypothesis);
  // Levenshtein distance over words, one row at a time.
  std::vector<size_t> row(hyp.size() + 1);
  // Against an empty reference, j hypothesis words cost j insertions.
  std::iota(row.begin(), row.end(), size_t{0});
  for (size_t i = 1; i <= ref.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= hyp.size(); ++j) {
      // The old value is saved before it is overwritten, as the next column needs it for its
      // diagonal. "a b c" against "a x c d" ends at 2: one substitution, one insertion.
      const size_t above = row[j];
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (ref[i - 1] == hyp[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return {row[hyp.size()], ref.size()};
}

WordErrors& WordErrors::operator+=(const WordErrors& other) {
  errors += other.errors;
  reference_words += other.reference_words;
  return *this;
}

double WordErrors::rate() const {
  // Words recognised where the reference has none give infinity, which exceeds every finite limit.
  if (reference_words == 0) return errors == 0 ? 0.0 : std::numeric_limits<double>::infinity();
  return static_cast<double>(errors) / static_cast<double>(reference_words);
}

}  // namespace testkit

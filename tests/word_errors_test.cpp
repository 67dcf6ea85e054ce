// Word error counting, which the recognition figures of the end-to-end
// tests rest on.

#include "testkit/word_errors.h"

#include <cmath>

#include <gtest/gtest.h>

namespace {

using testkit::WordErrors;
using testkit::words;

TEST(Words, LowerCasesAndDropsPunctuation) {
  EXPECT_EQ(words(" Call nine, nine-zero. Don't!"),
            (std::vector<std::string>{"call", "nine", "nine", "zero", "don't"}));
  EXPECT_EQ(words("  \t\n"), std::vector<std::string>{});
  // Bytes outside ASCII separate words rather than being lower-cased as Latin-1.
  EXPECT_EQ(words("caf\xc3\xa9 OK"), (std::vector<std::string>{"caf", "ok"}));
}

TEST(WordErrors, CountsTheFewestEdits) {
  const struct {
    const char* reference;
    const char* hypothesis;
    size_t errors;
    size_t reference_words;
  } cases[] = {
      {"open pause stop", " Open, pause, stop.", 0, 3},
      {"open pause stop", "open stop", 1, 3},                // deletion
      {"open pause stop", "open pause pause stop", 1, 3},    // insertion
      {"open pause stop", "open play stop", 1, 3},           // substitution
      {"open pause stop", "", 3, 3},
      {"open pause stop", "stop pause open", 2, 3},          // order matters
      {"a b c d e", "x a b c d", 2, 5},                      // shifted by one: insert + delete
      {"", "noise", 1, 0},
  };
  for (const auto& c : cases) {
    const WordErrors e = WordErrors::of(c.reference, c.hypothesis);
    EXPECT_EQ(e.errors, c.errors) << c.reference << " | " << c.hypothesis;
    EXPECT_EQ(e.reference_words, c.reference_words) << c.reference;
  }
}

TEST(WordErrors, RatesAddUpOverTexts) {
  WordErrors total = WordErrors::of("one two three four", "one two");  // 2 of 4
  total += WordErrors::of("five six", "five six");                     // 0 of 2
  EXPECT_EQ(total.errors, 2u);
  EXPECT_EQ(total.reference_words, 6u);
  EXPECT_DOUBLE_EQ(total.rate(), 2.0 / 6.0);
  EXPECT_DOUBLE_EQ(WordErrors{}.rate(), 0.0);
  EXPECT_TRUE(std::isinf(WordErrors::of("", "noise").rate()));
}

}  // namespace

#include "recognition/partial_agreement.h"

#include <gtest/gtest.h>

#include "recognition/repetition.h"

namespace {

using varden::PartialAgreement;

TEST(PartialAgreement, StableWordsAreThoseTwoDecodesAgreedOnAndStay) {
  const struct {
    uint64_t start;
    const char* decoded;
    const char* text;
    const char* stable;
  } steps[] = {
      {100, " call seven", " call seven", ""},                       // nothing to agree with yet
      {100, " call seven two", " call seven two", " call seven"},
      {100, " Call, seven two four", " call seven two four", " call seven two"},  // case and punctuation agree
      // A decode that takes back stable words: they stay, its words follow them.
      {100, " fall even", " call seven two", " call seven two"},
      {100, " call seven two four five", " call seven two four five", " call seven two"},
      {100, " call seven two four five", " call seven two four five", " call seven two four five"},
      // Another utterance starts afresh.
      {90000, " no", " no", ""},
      {90000, " no open", " no open", " no"},
  };
  PartialAgreement agreement;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.decoded);
    const PartialAgreement::Shown shown = agreement.next(s.start, s.decoded);
    EXPECT_EQ(shown.text, s.text);
    EXPECT_EQ(shown.stable, s.stable);
  }
}

TEST(Repetition, LoopsAreNoiseAndOrdinaryRepeatsAreNot) {
  const struct {
    const char* text;
    bool repetitive;
  } cases[] = {
      {" pause pause pause call", false},  // three times is still speech
      {" pause pause pause pause", true},
      {" Thank you. Thank you. Thank you.", true},
      {" call eight call eight one", false},
      {" a b c d a b c d a b c d", true},
      {" one two three four five one two three four five one two three four five", false},  // too long a run to judge
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(varden::looks_repetitive(c.text), c.repetitive) << c.text;
}

}  // namespace

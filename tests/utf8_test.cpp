/*
 * Runs varden::replace_invalid_utf8 over a table of inputs and expected outputs: valid text must
 * come back unchanged, and each invalid byte must become one U+FFFD.
 */
#include "service/utf8.h"

#include <gtest/gtest.h>

namespace {

// U+FFFD in UTF-8, three bytes long, so each replaced byte lengthens the text by two.
const std::string kReplacement = "\xEF\xBF\xBD";

TEST(Utf8, ReplacesEachInvalidByteAndKeepsValidText) {
  // Literals such as "\xFF" "cd" are split because a hex escape takes in every hex digit after it,
  // here c and d.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain ascii\x0b\t", "plain ascii\x0b\t"},
      {"h\xC3\xA9llo w\xC3\xB6rld \xE2\x82\xAC \xF0\x9F\x98\x80", "h\xC3\xA9llo w\xC3\xB6rld \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"ab\xFF" "cd", "ab" + kReplacement + "cd"},
      {"\xC3", kReplacement},                                  // character cut off at the end
      {"\xC3" "a", kReplacement + "a"},
      {"\xE2\x82", kReplacement + kReplacement},               // one replacement per byte
      {"\xC0\xAF", kReplacement + kReplacement},               // overlong
      {"\xED\xA0\x80", kReplacement + kReplacement + kReplacement},  // surrogate
      {"\xF4\x90\x80\x80", kReplacement + kReplacement + kReplacement + kReplacement},  // beyond U+10FFFF
      {"\x80" "x", kReplacement + "x"},                        // stray continuation byte
  };
  // EXPECT_EQ doesn't stop at a mismatch, so the remaining cases still run.
  for (const auto& [in, expected] : cases) EXPECT_EQ(varden::replace_invalid_utf8(in), expected);
}

}  // namespace

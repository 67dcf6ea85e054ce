#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace varden {

// The words of a recognised text, each with the white space before it, so
// that joining them gives the text back (trailing white space aside).
struct Word {
  std::string_view text;  // the word with its leading white space
  std::string key;        // for comparison: ASCII letters lowered, ASCII punctuation dropped
};
std::vector<Word> split_words(std::string_view text);

}  // namespace varden

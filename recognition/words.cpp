/*
 * Splits a text at ASCII white space in one pass, building a comparison key beside each word. The
 * words are views into the caller's text, which must outlive them.
 */
#include "recognition/words.h"

#include <cctype>

namespace varden {

namespace {
bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
}  // namespace

std::vector<Word> split_words(std::string_view text) {
  std::vector<Word> words;
  size_t i = 0;
  while (i < text.size()) {
    const size_t begin = i;
    while (i < text.size() && space(text[i])) ++i;
    if (i == text.size()) break;
    Word w;
    while (i < text.size() && !space(text[i])) {
      const auto c = static_cast<unsigned char>(text[i]);
      // Bytes from 0x80 up are kept unchanged, so letters outside ASCII stay in the key.
      if (c >= 0x80 || std::isalnum(c)) w.key += static_cast<char>(c < 0x80 ? std::tolower(c) : c);
      ++i;
    }
    w.text = text.substr(begin, i - begin);
    // A word of punctuation alone compares as itself.
    if (w.key.empty()) w.key = std::string(text.substr(begin, i - begin));
    words.push_back(std::move(w));
  }
  return words;
}

}  // namespace varden

#pragma once

#include <string_view>

namespace varden {

// True when the text repeats itself the way a decoder stuck in a loop does:
// one word four times in a row, or a run of two to four words three times in
// a row. Words compare without case and ASCII punctuation.
bool looks_repetitive(std::string_view text);

}  // namespace varden

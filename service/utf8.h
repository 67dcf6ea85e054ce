#pragma once

#include <string>
#include <string_view>

namespace varden {

// Returns the text with every byte that does not belong to a well-formed
// UTF-8 sequence replaced by U+FFFD (one replacement per byte). Well-formed
// input comes back unchanged.
std::string replace_invalid_utf8(std::string_view text);

}  // namespace varden

#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace varden {

// Strict base64 (RFC 4648 standard alphabet, padded, canonical): the text must
// be a whole number of 4-character groups, padding only in the last group
// ("x=" alone is refused), and the bits under the padding must be zero.
// Appends the decoded bytes to `out` and returns true, or returns false on
// the first broken rule (out may then hold a partial result).
bool decode_base64(std::string_view text, std::vector<uint8_t>& out);

}  // namespace varden

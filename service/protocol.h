#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace varden {

// Largest position or count on the wire: 2^53 - 1, exact in a double.
constexpr uint64_t kMaxWireInteger = 9007199254740991ULL;
// Largest "sampleCount" of one audio block.
constexpr uint64_t kMaxBlockSamples = 16000;
constexpr uint64_t kProtocolVersion = 2;

// Parses one line as a strict JSON text and checks that it is an object with
// a string member "type". JSON library errors propagate with their own text.
nlohmann::json parse_message(std::string_view line);

// Reads a required non-negative integer member written without fraction or
// exponent, at most `limit`.
uint64_t integer(const nlohmann::json& message, const char* key, uint64_t limit);

// Reads a required string member; another kind of value raises the JSON
// library's type error.
const std::string& string_member(const nlohmann::json& message, const char* key);

}  // namespace varden

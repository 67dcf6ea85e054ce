#include "service/protocol.h"

#include <stdexcept>

namespace varden {

nlohmann::json parse_message(std::string_view line) {
  nlohmann::json message = nlohmann::json::parse(line.begin(), line.end(), nullptr,
                                                 /*allow_exceptions=*/true,
                                                 /*ignore_comments=*/false);
  (void)string_member(message, "type");
  return message;
}

uint64_t integer(const nlohmann::json& message, const char* key, uint64_t limit) {
  const nlohmann::json& value = message.at(key);
  // The parser keeps non-negative integers without fraction or exponent as
  // unsigned; negative ones, floats and integers beyond 64 bits are other kinds.
  if (!value.is_number_unsigned()) throw std::runtime_error(std::string("Invalid integer: ") + key);
  const uint64_t n = value.get<uint64_t>();
  if (n > limit) throw std::runtime_error(std::string("Integer too large: ") + key);
  return n;
}

const std::string& string_member(const nlohmann::json& message, const char* key) {
  const nlohmann::json& value = message.at(key);
  if (!value.is_string()) (void)value.get<std::string>();  // throws the library's type error
  return value.get_ref<const std::string&>();
}

}  // namespace varden

/*
 * Checks how the protocol helpers accept or reject JSON, mostly by the text of the exception they
 * throw. Each table row goes through failure(), which turns a throw into its message and a normal
 * return into "", so accepted and rejected inputs share one comparison. Accepted values are also
 * compared directly.
 */
#include "service/protocol.h"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;

// The message of the failure `f` raises, or "" when it raises none.
template <typename F>
std::string failure(F f) {
  try {
    f();
  } catch (const std::exception& e) {
    // The text is copied into the returned string before the exception that owns it is destroyed.
    // Anything not derived from std::exception passes through and fails the test.
    return e.what();
  }
  return "";
}

TEST(Protocol, IntegerAcceptsOnlyPlainNonNegativeIntegersUpToTheLimit) {
  const struct {
    const char* value;
    uint64_t limit;
    const char* error;  // "" when accepted
  } cases[] = {
      {"0", 16000, ""},
      {"16000", 16000, ""},
      {"16001", 16000, "Integer too large: k"},
      {"9007199254740991", varden::kMaxWireInteger, ""},
      {"9007199254740992", varden::kMaxWireInteger, "Integer too large: k"},
      {"18446744073709551615", varden::kMaxWireInteger, "Integer too large: k"},
      {"18446744073709551616", varden::kMaxWireInteger, "Invalid integer: k"},  // beyond 64 bits
      {"2.0", 10, "Invalid integer: k"},
      {"1e3", 10000, "Invalid integer: k"},
      {"-1", 10, "Invalid integer: k"},
      {"\"2\"", 10, "Invalid integer: k"},
      {"true", 10, "Invalid integer: k"},
      {"null", 10, "Invalid integer: k"},
  };
  for (const auto& c : cases) {
    // The value is pasted in unquoted, so its JSON type survives: 2.0 arrives as a float, "\"2\""
    // as a string. 18446744073709551615 still fits uint64_t and fails on the limit; one more no
    // longer parses as an integer, hence the other message.
    const json message = json::parse(std::string("{\"k\":") + c.value + "}");
    EXPECT_EQ(failure([&] { varden::integer(message, "k", c.limit); }), c.error) << c.value;
  }
  // The table sees only messages, so the returned number is checked here, at the largest accepted
  // value.
  EXPECT_EQ(varden::integer(json::parse(R"({"k":9007199254740991})"), "k", varden::kMaxWireInteger),
            9007199254740991ULL);
  EXPECT_NE(failure([] { varden::integer(json::parse("{}"), "k", 1); }).find("key 'k' not found"),
            std::string::npos);
}

TEST(Protocol, ParseMessageRequiresOneObjectWithAStringType) {
  EXPECT_EQ(varden::parse_message(" {\"type\":\"init\"}\r\t")["type"], "init");
  EXPECT_EQ(varden::parse_message(R"({"type":"x","type":"audio"})")["type"], "audio");  // later key counts
  const struct {
    const char* line;
    const char* error_part;
  } cases[] = {
      {"{\"type\":\"init\"} x", "parse_error"},
      {"{\"type\":\"init\"} // comment", "parse_error"},
      {"{\"type\":\"init\",}", "parse_error"},
      {"[1]", "type_error"},
      {"\"audio\"", "type_error"},
      {"{\"type\":3}", "type must be string"},
      {"{}", "key 'type' not found"},
  };
  // The first three rows fail while parsing; the rest are valid JSON and fail on their shape or on
  // type. Only a fragment is matched, since the JSON library words the full message.
  for (const auto& c : cases) {
    EXPECT_NE(failure([&] { varden::parse_message(c.line); }).find(c.error_part), std::string::npos) << c.line;
  }
}

}  // namespace

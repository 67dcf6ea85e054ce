#include "service/base64.h"

#include <gtest/gtest.h>

#include <string>

#include "testkit/child.h"

namespace {

struct Case {
  const char* text;
  bool ok;
  std::vector<uint8_t> bytes;
};

TEST(Base64, DecodesOnlyStrictCanonicalText) {
  const Case cases[] = {
      {"", true, {}},
      {"AAAA", true, {0, 0, 0}},
      {"////", true, {0xFF, 0xFF, 0xFF}},
      {"+/+/", true, {0xFB, 0xFF, 0xBF}},
      {"AQID", true, {1, 2, 3}},
      {"AQ==", true, {1}},          // two padding characters, low nibble of c1 zero
      {"AQI=", true, {1, 2}},       // one padding character, low bits of c2 zero
      {"AQIDBA==", true, {1, 2, 3, 4}},
      {"AR==", false, {}},          // non-zero bits under "=="
      {"AQJ=", false, {}},          // non-zero bits under "="
      {"AQ=A", false, {}},          // "=" only in the third place
      {"AQ==AQID", false, {}},      // padding in a group that is not the last
      {"A===", false, {}},
      {"====", false, {}},
      {"AQI", false, {}},           // not a whole group
      {"AQ-_", false, {}},          // URL-safe alphabet
      {"AQ I", false, {}},          // white space
      {"AQ\nI", false, {}},
      {"AQ\xC3\xA9", false, {}},    // bytes beyond ASCII
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out;
    EXPECT_EQ(varden::decode_base64(c.text, out), c.ok) << c.text;
    if (c.ok) EXPECT_EQ(out, c.bytes) << c.text;
  }
}

TEST(Base64, DecodesEveryByteValue) {
  // "AAECAwQF..." is the encoding of the bytes 0..255: 85 whole groups,
  // then the last byte alone, padded.
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  std::vector<uint8_t> expected;
  for (int i = 0; i < 255; i += 3) {
    const uint32_t v = uint32_t(i) << 16 | uint32_t(i + 1) << 8 | uint32_t(i + 2);
    for (int s = 18; s >= 0; s -= 6) text += alphabet[(v >> s) & 63];
    expected.insert(expected.end(), {uint8_t(i), uint8_t(i + 1), uint8_t(i + 2)});
  }
  text += "/w==";
  expected.push_back(255);
  std::vector<uint8_t> out;
  ASSERT_TRUE(varden::decode_base64(text, out));
  EXPECT_EQ(out, expected);
}

// What the tests' own encoder writes decodes back to the same bytes, at
// every length modulo 3 and for every byte value in every position.
TEST(Base64, RoundTripsTheEncoderOfTheTests) {
  uint32_t x = 2463534242u;
  for (size_t length = 0; length < 200; ++length) {
    std::string bytes;
    for (size_t i = 0; i < length; ++i) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      bytes += static_cast<char>(length % 2 ? x & 0xFF : (i + length) & 0xFF);
    }
    std::vector<uint8_t> out;
    ASSERT_TRUE(varden::decode_base64(testkit::base64_encode(bytes), out)) << length;
    EXPECT_EQ(std::string(out.begin(), out.end()), bytes) << length;
  }
}

}  // namespace

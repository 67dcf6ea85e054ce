/*
 * Decodes base64 four characters at a time through a table built at compile time, refusing text
 * that is not the canonical encoding of its bytes.
 */
#include "service/base64.h"

#include <array>

namespace varden {

namespace {

// Both markers are negative, so one sign test refuses either of them in the first two places of a
// group.
constexpr int8_t kInvalid = -1;
constexpr int8_t kPad = -2;

constexpr std::array<int8_t, 256> make_table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (int i = 0; i < 26; ++i) {
    t['A' + i] = static_cast<int8_t>(i);
    t['a' + i] = static_cast<int8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<int8_t>(52 + i);
  t['+'] = 62;
  t['/'] = 63;
  t['='] = kPad;
  return t;
}

constexpr std::array<int8_t, 256> kTable = make_table();

}  // namespace

bool decode_base64(std::string_view text, std::vector<uint8_t>& out) {
  if (text.size() % 4 != 0) return false;
  for (size_t g = 0; g < text.size(); g += 4) {
    int8_t c[4];
    // The cast keeps bytes above 127 from becoming negative indexes.
    for (int k = 0; k < 4; ++k) c[k] = kTable[static_cast<unsigned char>(text[g + k])];
    if (c[0] < 0 || c[1] < 0) return false;
    if (c[2] == kInvalid || c[3] == kInvalid) return false;
    const bool pad2 = c[2] == kPad;
    const bool pad3 = c[3] == kPad;
    if (pad2 && !pad3) return false;
    if (pad3 && g + 4 != text.size()) return false;
    // With two pads, 12 bits carry one byte, so the low 4 must be zero: "QQ==" gives 65, "QR==" is
    // refused.
    if (pad2 && (c[1] & 0x0F) != 0) return false;
    if (!pad2 && pad3 && (c[2] & 0x03) != 0) return false;
    const uint32_t v = (uint32_t(c[0]) << 18) | (uint32_t(c[1]) << 12) |
                       (uint32_t(pad2 ? 0 : c[2]) << 6) | uint32_t(pad3 ? 0 : c[3]);
    out.push_back(static_cast<uint8_t>(v >> 16));
    if (!pad2) out.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
    if (!pad3) out.push_back(static_cast<uint8_t>(v & 0xFF));
  }
  return true;
}

}  // namespace varden

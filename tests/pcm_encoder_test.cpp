/*
 * Pins the encoder's byte order and padding on edge samples, then has the service's own base64
 * decoder give a 16000-sample block back unchanged.
 */
#include "session/pcm_encoder.h"

#include <gtest/gtest.h>

#include "service/base64.h"

using varden::transcribe::encode_pcm16;

namespace {

TEST(PcmEncoder, LittleEndianBase64) {
  const int16_t samples[] = {1, -1, -32768, 32767};
  // 01 00 | ff ff | 00 80 | ff 7f
  EXPECT_EQ(encode_pcm16(samples, 4), "AQD//wCA/38=");
  EXPECT_EQ(encode_pcm16(samples, 1), "AQA=");
  EXPECT_EQ(encode_pcm16(samples, 0), "");
}

TEST(PcmEncoder, TheServiceDecodesAFullBlock) {
  std::vector<int16_t> block(16000);
  // The product soon passes 32767 and wraps when narrowed, so both signs occur.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<int16_t>(i * 7919);
  const std::string text = encode_pcm16(block.data(), block.size());
  // 32000 bytes make 10667 groups of three, the last padded: 10667 * 4.
  EXPECT_EQ(text.size(), 42668u);
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(varden::decode_base64(text, bytes));
  ASSERT_EQ(bytes.size(), 32000u);
  for (size_t i = 0; i < block.size(); ++i)
    ASSERT_EQ(static_cast<int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8), block[i]) << i;
}

}  // namespace

/*
 * Splits samples into bytes by shifting, so the host's byte order doesn't matter, then encodes
 * them in one call.
 */
#include "session/pcm_encoder.h"

#include <openssl/evp.h>

#include <vector>

namespace varden::transcribe {

std::string encode_pcm16(const int16_t* samples, size_t count) {
  std::vector<unsigned char> bytes(count * 2);
  for (size_t i = 0; i < count; ++i) {
    // Conversion is modulo 65536: -2 becomes 0xfffe, stored as fe ff.
    auto v = static_cast<uint16_t>(samples[i]);
    bytes[2 * i] = static_cast<unsigned char>(v & 0xff);
    bytes[2 * i + 1] = static_cast<unsigned char>(v >> 8);
  }
  // EVP_EncodeBlock writes 4 characters per 3 bytes plus a terminating zero.
  std::string text((bytes.size() + 2) / 3 * 4 + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                          static_cast<int>(bytes.size()));
  // n excludes the terminating zero: one sample allocates 5 characters and keeps 4.
  text.resize(static_cast<size_t>(n));
  return text;
}

}  // namespace varden::transcribe

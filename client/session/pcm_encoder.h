#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace varden::transcribe {

// The "pcm" member of an audio message: the samples as signed 16-bit
// little-endian bytes, in standard padded base64.
std::string encode_pcm16(const int16_t* samples, size_t count);

}  // namespace varden::transcribe

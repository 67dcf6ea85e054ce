#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testkit {

// Reads the samples of a 16-bit PCM mono WAV file; throws on anything else.
std::vector<int16_t> read_wav(const std::string& path);

// Converts PCM16 samples to floats in [-1, 1).
std::vector<float> to_float(const std::vector<int16_t>& samples);

// Writes 16 kHz mono 16-bit samples as a WAV file; throws on failure.
void write_wav(const std::string& path, const std::vector<int16_t>& samples);

}  // namespace testkit

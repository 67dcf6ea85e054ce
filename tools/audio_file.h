#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace varden::transcribe {

// The service's audio format: 16 kHz, one channel, signed 16-bit samples.
constexpr int kServiceSampleRate = 16000;

// Reads an audio file of any format libsndfile knows (WAV, FLAC, OGG/Vorbis,
// Opus, AIFF, ...) and returns it as 16 kHz mono 16-bit samples: channels are
// averaged, other sample rates are converted with libsamplerate. A file that
// is already 16 kHz mono is passed through sample for sample. The result
// holds round(frames * 16000 / rate) samples. Throws std::runtime_error with
// the file name and the library's reason when the file cannot be read.
std::vector<int16_t> read_audio_file(const std::string& path);

}  // namespace varden::transcribe

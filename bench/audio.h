#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace bench {

constexpr int kSampleRate = 16000;

// Reads a 16 kHz mono WAV file as 16-bit samples; throws on anything else.
std::vector<int16_t> read_wav(const std::string& path);
void write_wav(const std::string& path, const std::vector<int16_t>& samples);

// One clip of the shared synthetic set and the words spoken in it.
struct Clip {
  std::string file;
  std::vector<int16_t> samples;
  std::vector<std::string> words;
};

// Loads every clip listed in <dir>/transcripts.tsv.
std::vector<Clip> load_clips(const std::string& dir);

// A long recording made of clips with silences between them, and the words
// it holds in order.
struct Recording {
  std::vector<int16_t> samples;
  std::vector<std::string> words;
  double seconds() const { return static_cast<double>(samples.size()) / kSampleRate; }
};

// Appends clips in shuffled rounds, each followed by a silence drawn from
// [gap_min_s, gap_max_s], until the recording reaches `seconds`; then a
// closing silence of 2 s so that the last utterance is closed by silence.
Recording build_recording(const std::vector<Clip>& clips, double seconds, double gap_min_s,
                          double gap_max_s, std::mt19937& rng);

// Lower-cased words with everything but letters, digits and apostrophes
// dropped.
std::vector<std::string> normalise_words(const std::string& text);

// Word error rate: word-level Levenshtein distance over the reference length.
double word_error_rate(const std::vector<std::string>& reference,
                       const std::vector<std::string>& hypothesis);

}  // namespace bench

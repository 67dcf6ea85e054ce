#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testkit {

// How sure a fixture model is of what it says, for the library's rule that
// drops a window's text when the probability of the no-speech token at the
// start-of-transcript position is above 0.6 and the mean log-probability of
// the window's tokens (end-of-text included) is below -1.
struct FixtureConfidence {
    // Probability the model gives the no-speech token at the
    // start-of-transcript position, where the reference Whisper reads it.
    // The marker of past text that begins the decoder's prompt when there is
    // an initial prompt predicts it with 1 minus this probability instead, so
    // that reading the wrong position gives the opposite result. Unset: the
    // token scores like any other there, about 1/51864.
    std::optional<double> no_speech;
    // Log-probability of every chosen token at its step, as the library
    // computes it with the service's parameters (within about 0.05). Unset:
    // about 0.
    std::optional<double> token_logprob;
};

// Writes to `path` a tiny speech model in the whisper library's own model
// file format whose recognition of any audio, with the service's recognition
// parameters (greedy decoding, no timestamps, language "en" or "auto"),
// yields exactly the concatenation of `tokens`.
//
// Each entry becomes one vocabulary token, emitted in order, so a test can
// choose the byte boundaries: {"\xc3", "\xa9"} splits one UTF-8 character
// over two tokens, {"\xff"} is a lone invalid byte. Entries may repeat and
// may be empty. An empty list gives a recognition with no segments at all.
//
// The model ignores the audio entirely; the text comes out once per 30 s
// window the library decodes, so longer audio repeats it. It is also
// unaffected by an initial prompt.
//
// `confidence` sets the no-speech probability and the tokens'
// log-probabilities; the chosen tokens stay the same whatever it says.
//
// `min_width` raises the model's state width (a power of two, at least 32
// and at least what the tokens need) to at least that many values, for
// weight formats whose blocks are longer than the rows it would otherwise
// have: 256 gives rows that every block-quantized type divides.
//
// Throws std::invalid_argument when a token holds a NUL byte (segment texts
// are C strings), there are more tokens than one window can decode (219) or
// a confidence cannot be built (a no-speech probability outside 0.0001 to
// 0.9999, a log-probability above -0.0001 or too low for the token to stay
// the likeliest), and std::runtime_error when the file cannot be written.
void write_fixture_model(const std::string& path, const std::vector<std::string>& tokens,
                         const FixtureConfidence& confidence = {}, int32_t min_width = 32);

}  // namespace testkit

#pragma once

#include <string>
#include <vector>

namespace testkit {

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
// Throws std::invalid_argument when a token holds a NUL byte (segment texts
// are C strings) or there are more tokens than one window can decode (219),
// and std::runtime_error when the file cannot be written.
void write_fixture_model(const std::string& path, const std::vector<std::string>& tokens);

}  // namespace testkit

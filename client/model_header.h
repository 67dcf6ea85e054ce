#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace varden::transcribe {

// The hyperparameters at the start of a speech model file in whisper.cpp's
// format: enough for the client to tell the user about a setting the model
// will ignore before the service loads it.
struct ModelHeader {
  int32_t n_vocab = 0;
  int32_t n_text_ctx = 0;

  // English-only models have a smaller vocabulary, without the language
  // tokens; the library makes the same test.
  bool multilingual() const { return n_vocab >= 51865; }

  // Reads the header; nothing when the file is unreadable, too short or
  // not in that format (the service then says why it cannot load it).
  static std::optional<ModelHeader> read(const std::string& path);
};

}  // namespace varden::transcribe

#pragma once

#include <memory>
#include <string>

#include <whisper.h>

namespace varden {

// The five command-line arguments, checked.
struct Options {
  std::string model;     // speech model file
  std::string vad;       // voice-activity model file, loaded per source at init
  std::string language;  // a language the library knows, or "auto"
  int silence_ms = 0;    // 200 to 6000
  std::string prompt;    // initial prompt; empty for none
};

// Checks the arguments in order: their count, the silence length (a leading
// integer, then its range) and the language.
Options parse_arguments(int argc, const char* const* argv);

struct ContextDeleter {
  void operator()(whisper_context* ctx) const { whisper_free(ctx); }
};
using SpeechContext = std::unique_ptr<whisper_context, ContextDeleter>;

// Loads the speech model; fails with "Could not load local speech model".
SpeechContext load_speech_model(const std::string& path);

// The initial prompt as the model can take it. Recognition uses at most half
// the model's text context for the prompt, one place of it for a marker, and
// keeps the prompt's last tokens: a longer prompt would lose its beginning on
// every utterance, past 1024 tokens with an error line each time. Such a
// prompt is shortened here once, to the same last tokens, and one line on
// standard error says so; any other prompt comes back unchanged.
std::string fit_prompt(whisper_context* ctx, const std::string& prompt);

// The recognition parameters every task starts from. They point into
// `options`, which must outlive every use of them.
whisper_full_params recognition_params(const Options& options);

}  // namespace varden

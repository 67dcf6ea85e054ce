#include "service/startup.h"

#include "service/processors.h"

#include <cstdio>
#include <stdexcept>
#include <vector>

namespace varden {

Options parse_arguments(int argc, const char* const* argv) {
  if (argc != 6) throw std::runtime_error("Expected model, VAD, language, silence-ms and prompt");
  Options options;
  options.model = argv[1];
  options.vad = argv[2];
  options.language = argv[3];
  options.prompt = argv[5];
  // std::stoi takes a leading integer ("300ms" is 300) and throws its own
  // error for text without one or a value beyond int.
  options.silence_ms = std::stoi(argv[4]);
  if (options.silence_ms < 200 || options.silence_ms > 6000) {
    throw std::runtime_error("Invalid recognition options");
  }
  if (options.language != "auto" && whisper_lang_id(options.language.c_str()) < 0) {
    throw std::runtime_error("Invalid recognition options");
  }
  return options;
}

SpeechContext load_speech_model(const std::string& path) {
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = true;
  SpeechContext ctx(whisper_init_from_file_with_params(path.c_str(), params));
  if (!ctx) throw std::runtime_error("Could not load local speech model");
  return ctx;
}

std::string fit_prompt(whisper_context* ctx, const std::string& prompt) {
  if (prompt.empty()) return prompt;
  // Every token stands for at least one byte, so this buffer always fits and
  // the library has no reason to complain.
  std::vector<whisper_token> tokens(prompt.size() + 1);
  const int n = whisper_tokenize(ctx, prompt.c_str(), tokens.data(), static_cast<int>(tokens.size()));
  const int limit = whisper_n_text_ctx(ctx) / 2 - 1;
  if (n <= limit || limit < 1) return prompt;
  // The text of the last tokens: what recognition would have kept of the
  // prompt, and what it tokenizes back into.
  std::string kept;
  for (int i = n - limit; i < n; ++i) kept += whisper_token_to_str(ctx, tokens[static_cast<size_t>(i)]);
  std::fprintf(stderr, "Initial prompt of %d tokens is longer than the model takes (%d): only its last %d tokens are used\n",
               n, limit, limit);
  std::fflush(stderr);
  return kept;
}

whisper_full_params recognition_params(const Options& options) {
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  // Four threads, or one per processor where the process has fewer: the
  // results are the same for any count, and a thread without a processor of
  // its own only makes the others wait for it at every node of the graph.
  p.n_threads = threads_for(4);
  p.language = options.language.c_str();
  p.detect_language = false;
  p.translate = false;
  p.no_context = true;
  p.no_timestamps = true;
  p.print_special = false;
  p.print_progress = false;
  p.print_realtime = false;
  p.print_timestamps = false;
  p.temperature = 0.0f;
  p.temperature_inc = 0.0f;
  p.greedy.best_of = 1;
  p.initial_prompt = options.prompt.empty() ? nullptr : options.prompt.c_str();
  return p;
}

}  // namespace varden

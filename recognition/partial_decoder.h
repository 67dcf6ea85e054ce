#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include <whisper.h>

#include "recognition/partial_task.h"

namespace varden {

// Decodes open utterances for provisional text on a recognition state of its
// own, so that nothing of it (tokens, prompt, language, results) touches the
// state the sentences are recognised on. Decoding is cheaper than for a
// sentence, since nothing of it stays: at most a few tokens per second of
// audio, and an encoder context sized to the audio with a margin.
class PartialDecoder {
 public:
  // `base` is the sentences' parameter set, copied. `should_abort` is asked
  // between the nodes of a decode's graphs on the processor (after each
  // graph on a graphics device), from the thread that decodes; true
  // abandons the decode.
  PartialDecoder(whisper_context* context, const whisper_full_params& base,
                 std::function<bool()> should_abort);
  ~PartialDecoder();
  PartialDecoder(const PartialDecoder&) = delete;
  PartialDecoder& operator=(const PartialDecoder&) = delete;

  // False when the recognition state could not be made.
  bool ok() const { return state_ != nullptr; }

  // The provisional text of the job, or nothing: abandoned, failed, blank,
  // or marked as noise (the no-speech probability, a repeating loop).
  std::optional<std::string> decode(const PartialTask& task);

  // The parameters a job of `samples` samples is decoded with.
  whisper_full_params params_for(size_t samples) const;

  static constexpr float kNoSpeechLimit = 0.6f;

 private:
  static bool abort_callback(void* self);

  whisper_context* context_;
  whisper_full_params base_;
  std::function<bool()> should_abort_;
  whisper_state* state_ = nullptr;
  std::atomic<bool> aborted_{false};
};

}  // namespace varden

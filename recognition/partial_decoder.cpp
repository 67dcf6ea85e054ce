#include "recognition/partial_decoder.h"

#include <algorithm>
#include <cstdlib>

#include "recognition/repetition.h"
#include "recognition/worker.h"
#include "service/output.h"
#include "service/utf8.h"

namespace varden {

namespace {
// Tokens allowed per second of audio, and a few more for the start: far more
// than speech has, few enough that a decoder caught in a loop stops soon.
constexpr int kTokensPerSecond = 8;
constexpr int kExtraTokens = 16;
// Encoder positions per sample (one per 20 ms), and the margin kept beyond
// the audio: the encoder sees a little silence after the speech, as it does
// in a whole window.
constexpr size_t kSamplesPerAudioPosition = 320;
constexpr int kAudioMargin = 128;
}  // namespace

PartialDecoder::PartialDecoder(whisper_context* context, const whisper_full_params& base,
                               std::function<bool()> should_abort)
    : context_(context), base_(base), should_abort_(std::move(should_abort)) {
  state_ = whisper_init_state(context_);
}

PartialDecoder::~PartialDecoder() {
  if (state_ != nullptr) whisper_free_state(state_);
}

bool PartialDecoder::abort_callback(void* self) {
  auto* decoder = static_cast<PartialDecoder*>(self);
  if (!decoder->aborted_ && decoder->should_abort_()) decoder->aborted_ = true;
  return decoder->aborted_;
}

whisper_full_params PartialDecoder::params_for(size_t samples) const {
  whisper_full_params p = base_;
  const double seconds = static_cast<double>(samples) / 16000.0;
  p.max_tokens = kExtraTokens + static_cast<int>(seconds * kTokensPerSecond);
  p.single_segment = true;
  // The Neural-Engine encoder runs a program of one fixed shape.
  if (std::getenv("TESSEL_ENCODER") == nullptr) {
    const int needed = static_cast<int>((samples + kSamplesPerAudioPosition - 1) / kSamplesPerAudioPosition);
    p.audio_ctx = std::min(needed + kAudioMargin, whisper_n_audio_ctx(context_));
  }
  p.abort_callback = &PartialDecoder::abort_callback;
  p.abort_callback_user_data = const_cast<PartialDecoder*>(this);
  return p;
}

std::optional<std::string> PartialDecoder::decode(const PartialTask& task) {
  if (state_ == nullptr || task.samples.empty()) return std::nullopt;
  aborted_ = false;
  // The library reports an abandoned decode as a failure at error level; it
  // is not one, and a decode that does fail only loses its provisional text.
  mute_library_errors(true);
  const int status = whisper_full_with_state(context_, state_, params_for(task.samples.size()), task.samples.data(),
                                             static_cast<int>(task.samples.size()));
  mute_library_errors(false);
  if (status != 0 || aborted_) return std::nullopt;
  const int n = whisper_full_n_segments_from_state(state_);
  std::string text;
  for (int i = 0; i < n; ++i) {
    if (whisper_full_get_segment_no_speech_prob_from_state(state_, i) > kNoSpeechLimit) return std::nullopt;
    const char* segment = whisper_full_get_segment_text_from_state(state_, i);
    if (segment != nullptr) text += segment;
  }
  text = replace_invalid_utf8(text);
  if (is_blank(text) || looks_repetitive(text)) return std::nullopt;
  return text;
}

}  // namespace varden

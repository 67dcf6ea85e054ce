/*
 * Runs WebRTC's audio processing module as a plain echo canceller on 10 ms mono frames. The
 * constructor sets the module up once and shapes two frame buffers, which every later call reuses.
 * Each call then feeds the reference, states the delay and runs the microphone frame through, in
 * that order. A negative status from a checked call becomes an exception.
 */
#include "echo/echo_canceller.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include "input/audio_source.h"

namespace varden::transcribe {

struct EchoCanceller::Module {
  std::unique_ptr<webrtc::AudioProcessing> apm;
  webrtc::AudioFrame reverse, capture;
};

namespace {

void check(int status, const char* what) {
  // Warnings (positive) leave the frame processed; errors are negative.
  if (status < 0)
    throw std::runtime_error(std::string("echo cancellation: ") + what + " failed (" +
                             std::to_string(status) + ")");
}

void prepare(webrtc::AudioFrame& frame) {
  frame.sample_rate_hz_ = kServiceSampleRate;
  frame.num_channels_ = 1;
  frame.samples_per_channel_ = EchoSettings::kFrameSamples;
  frame.interleaved_ = true;
}

}  // namespace

EchoCanceller::EchoCanceller(const EchoSettings& settings) : module_(std::make_unique<Module>()) {
  webrtc::Config config;
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(settings.extended_filter));
  config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(settings.delay_agnostic));
  module_->apm.reset(webrtc::AudioProcessing::Create(config));
  if (!module_->apm) throw std::runtime_error("echo cancellation: cannot create the canceller");
  webrtc::AudioProcessing& apm = *module_->apm;
  const webrtc::EchoCancellation::SuppressionLevel levels[] = {
      webrtc::EchoCancellation::kLowSuppression, webrtc::EchoCancellation::kModerateSuppression,
      webrtc::EchoCancellation::kHighSuppression};
  // The clamp keeps the index inside the table: a setting of 5 picks high, -1 picks low.
  check(apm.echo_cancellation()->set_suppression_level(levels[std::clamp(settings.suppression, 0, 2)]),
        "the suppression level");
  check(apm.echo_cancellation()->enable_drift_compensation(false), "drift compensation");
  check(apm.echo_cancellation()->Enable(true), "the canceller");
  check(apm.noise_suppression()->Enable(false), "noise suppression");
  check(apm.gain_control()->Enable(false), "gain control");
  check(apm.high_pass_filter()->Enable(settings.high_pass), "the high-pass filter");
  prepare(module_->reverse);
  prepare(module_->capture);
}

// Defined here because the unique_ptr can only delete Module where the type is complete.
EchoCanceller::~EchoCanceller() = default;

// Drops the adapted filter state; `delay_ms_` stays as last set, so a caller whose alignment
// changed must set it too.
void EchoCanceller::reset() { check(module_->apm->Initialize(), "starting afresh"); }

void EchoCanceller::process(const int16_t* reference, int16_t* microphone) {
  constexpr size_t n = EchoSettings::kFrameSamples;
  webrtc::AudioProcessing& apm = *module_->apm;
  std::copy_n(reference, n, module_->reverse.data_);
  check(apm.ProcessReverseStream(&module_->reverse), "the reference frame");
  std::copy_n(microphone, n, module_->capture.data_);
  // The module forgets the delay after each microphone frame and refuses the next one without it,
  // so it is set every time.
  apm.set_stream_delay_ms(delay_ms_);
  check(apm.ProcessStream(&module_->capture), "the microphone frame");
  // Reached only on success: when a check throws, the caller's microphone samples are still the
  // unprocessed input.
  std::copy_n(module_->capture.data_, n, microphone);
}

}  // namespace varden::transcribe

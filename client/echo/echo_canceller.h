#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace varden::transcribe {

// How the microphone is cleaned of the system audio that comes back from
// the loudspeakers. The defaults are the measured best for loudspeaker calls.
struct EchoSettings {
  // Frames of 10 ms at the service's rate: the canceller's unit of work.
  static constexpr size_t kFrameSamples = 160;

  bool extended_filter = true;  // a longer filter that follows long room tails
  bool delay_agnostic = true;   // finds the echo's delay by itself (up to ~150 ms)
  bool high_pass = true;        // takes the hum and rumble out of the microphone
  // Suppression of what the filter leaves: 0 low, 1 moderate, 2 high. Higher
  // levels take more of the user's own words spoken over the far end.
  int suppression = 1;
  // The longest echo delay the stage looks for itself, beyond the reach of
  // the delay-agnostic mode.
  int max_delay_ms = 400;
  // Delays the stage leaves to the canceller: the reference is held back
  // only by what an estimated delay exceeds this, so that the echo still
  // comes after it.
  int canceller_reach_ms = 60;
};

// An acoustic echo canceller over 10 ms frames on one timeline: each frame
// of the reference (what the loudspeakers played) goes in first, then the
// microphone frame recorded at the same position, which comes back with the
// echo of the reference taken out. Wraps WebRTC's audio processing module.
class EchoCanceller {
 public:
  // The canceller hands each microphone sample back this much later: its
  // output lags its input by 112 samples (7 ms) at the service's rate, from
  // the first frame on.
  static constexpr size_t kLatencySamples = 112;

  explicit EchoCanceller(const EchoSettings& settings = {});
  ~EchoCanceller();
  EchoCanceller(const EchoCanceller&) = delete;
  EchoCanceller& operator=(const EchoCanceller&) = delete;

  // One frame of kFrameSamples samples each: `reference` is only read,
  // `microphone` is cancelled in place. Throws std::runtime_error when the
  // canceller refuses the frame.
  void process(const int16_t* reference, int16_t* microphone);

  // Starts adapting afresh, settings kept: after the reference has moved,
  // what the filter learnt about the old alignment only gets in the way.
  void reset();

  // What the delay between a reference frame and its echo in the
  // microphone is believed to be, beyond what the caller already took out.
  void set_delay_ms(int delay_ms) { delay_ms_ = delay_ms; }

 private:
  struct Module;
  std::unique_ptr<Module> module_;
  int delay_ms_ = 0;
};

}  // namespace varden::transcribe

#pragma once

#include <cstdint>

namespace varden {

// Provisional text for the utterance that is still open on a source. Off
// unless the parent asks for it in init; lengths in samples at 16 kHz.
struct PartialSettings {
  bool enabled = false;
  int interval_ms = 1000;                // between two provisional texts of one utterance
  int first_after_samples = 16000;       // the utterance must hold this much audio first
  static constexpr int kMinIntervalMs = 250;
  static constexpr int kMaxIntervalMs = 5000;

  uint64_t interval_samples() const { return static_cast<uint64_t>(interval_ms) * 16; }
};

}  // namespace varden

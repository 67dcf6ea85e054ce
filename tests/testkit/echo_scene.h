#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testkit {

// What makes a loudspeaker call: the far end plays from the speakers and
// comes back into the microphone, coloured by the speaker and the room,
// late, quieter, on a microphone clock that drifts, over a noise floor.
struct EchoSceneSettings {
  uint32_t seed = 1;
  double seconds = 20;       // about this long
  double double_talk = 0;    // share of near-end turns spoken over the far end
  bool echo = true;          // false: a headset, the microphone hears no far end
  bool near_end = true;      // false: the user says nothing (echo alone)
  double delay_ms = 60;      // speaker to microphone, buffering included
  double echo_db = -6;       // echo level against the far end in the system audio
  double rt60 = 0.3;         // the room's reverberation time, seconds
  bool saturation = false;   // the loudspeaker clips softly at its loudest
  double highpass_hz = 200;  // the loudspeaker's low end
  double drift_ppm = 0;      // the microphone's clock against the system's
  double noise_db = -60;     // the microphone's noise floor, dBFS
};

// One utterance of a talker, where it was placed.
struct SceneUtterance {
  uint64_t start = 0, end = 0;  // samples on the scene's timeline
  std::string text;
};

// A call made from the shared synthetic recordings (audio/synth): the far
// end and the near end take turns (or talk over each other), each with
// voices of its own (voices.tsv, split in two), so that an echo is never
// confused with the user. The same settings always make the same scene.
struct EchoScene {
  std::vector<int16_t> system, microphone;  // 16 kHz, the same length
  std::vector<SceneUtterance> far, near;    // in order of start

  static EchoScene make(const EchoSceneSettings& settings);
  // Settings drawn from the seed over the whole space: delay 5-200 ms plus
  // 30 ms of buffering, echo -20 to -3 dB, reverberation 0.15-0.6 s, drift
  // up to 100 ppm either way, saturation in some, double talk in some.
  static EchoSceneSettings drawn(uint32_t seed, double seconds = 20);

  // Writes both tracks as 16-bit WAV files.
  void write(const std::string& system_path, const std::string& microphone_path) const;
};

}  // namespace testkit

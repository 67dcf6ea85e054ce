#pragma once

#include <string>
#include <vector>

#include "bench/audio.h"

namespace bench {

// Recognition cost of one utterance on the processor and on the graphics
// device the speech library picks, for one model.
struct DeviceCost {
  std::string model;          // label, e.g. "tiny"
  std::string device;         // the graphics device's description; empty when none
  double cpu_seconds = 0;     // mean whisper_full time per utterance
  double gpu_seconds = 0;     // the same on the graphics device; 0 without one
  int utterances = 0;         // timed per device (after one untimed warm-up)
  double speech_seconds = 0;  // mean length of the timed utterances
};

// Loads `model` twice, as the service loads it (use_gpu true: the graphics
// device when the library sees one) and on the processor (use_gpu false),
// and recognises the same utterances with the service's parameters on both,
// alternating utterance by utterance so that the machine's load weighs on
// both alike. One warm-up utterance per context is not timed (on a software
// device it compiles the pipelines).
// With `on_device` false only the processor is timed.
DeviceCost time_devices(const std::string& label, const std::string& model,
                        const std::vector<std::vector<float>>& utterances, bool on_device = true);

}  // namespace bench

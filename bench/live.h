#pragma once

#include <string>
#include <vector>

#include "bench/audio.h"

namespace bench {

struct LiveSetup {
  std::string client;     // varden-asr-transcribe
  std::string model, vad;
  std::string clips_dir;  // where the clips' WAV files are, for paplay
  std::string tmp;
  double seconds = 60;    // of live audio per run
};

// Live capture end to end: varden-asr-transcribe --capture against a private
// PulseAudio server, clips played into its speakers (and, for two sources,
// other clips written into its microphone). Measures, per run of one and of
// two sources, the time from the end of each clip's speech in the played
// audio to its sentence arriving on the client's output, and the processor
// time of the client and of the service per minute of live audio. Returns
// the results as a Markdown section.
std::string bench_live(const LiveSetup& setup, const std::vector<Clip>& clips);

}  // namespace bench

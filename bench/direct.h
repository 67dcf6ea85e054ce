#pragma once

#include <string>
#include <vector>

#include <whisper.h>

#include "bench/service_run.h"

namespace bench {

// Converts PCM16 to the float samples the service works on (s / 32768).
std::vector<float> to_float(const std::vector<int16_t>& pcm);

// Seconds spent in whisper_vad_detect_speech_no_reset over every 512-sample
// window of each stream (a short last window zero-padded, as the service
// does), one detector context per stream created with the service's
// settings. `windows_per_call` > 1 hands that many windows to one call
// instead, to show what the per-call set-up costs; `threads` > 0 replaces
// the service's thread count.
double time_detector(const std::string& vad_model, const std::vector<std::vector<float>>& streams,
                     int windows_per_call = 1, int threads = 0);

// A detector context made with the service's settings (or another thread
// count), timed over windows of a stream, a few at a time.
class DirectDetector {
 public:
  DirectDetector(const std::string& vad_model, int windows_per_call, int threads);
  ~DirectDetector();
  DirectDetector(const DirectDetector&) = delete;
  DirectDetector& operator=(const DirectDetector&) = delete;
  // Runs the next `windows` windows of `stream` (continuing where the last
  // call stopped) and returns the seconds spent in the library.
  double run(const std::vector<float>& stream, size_t windows);

 private:
  whisper_vad_context* vad_;
  size_t per_call_;
  size_t next_ = 0;
  std::vector<float> buffer_;
};

// Seconds of each whisper_vad_detect_speech_no_reset call over the first
// `windows` 512-sample windows of `stream`, one window per call, back to back,
// on a new context with the service's settings but `threads` threads.
std::vector<double> time_windows(const std::string& vad_model, const std::vector<float>& stream, size_t windows,
                                 int threads);

// `sources` contexts fed live: every 32 ms each context gets the next window
// of `stream` (one call each, one after the other, as the service's protocol
// thread runs its sources), for `seconds`.
struct LiveDetection {
  std::vector<double> latency;  // seconds of every call
  double cpu_seconds = 0;       // the process's processor time over the run, all threads
  double wall_seconds = 0;
};
LiveDetection live_detector(const std::string& vad_model, const std::vector<float>& stream, int sources,
                            double seconds, int threads);

// Seconds spent parsing, checking and decoding the given audio lines the way
// the service's protocol thread does, up to the float samples.
double time_parsing(const std::vector<std::string>& lines);

struct Recognition {
  double seconds = 0;             // total time in whisper_full
  std::vector<std::string> texts;  // per utterance
};

// Recognises each utterance with whisper_full and the service's recognition
// parameters on a context loaded as the service loads it. The utterance
// audio is cut from the streams exactly as the service cut it: from the
// sentence's start to its speech end plus the kept quiet samples.
Recognition time_recognition(const std::string& model, const std::vector<std::string>& names,
                             const std::vector<std::vector<float>>& streams,
                             const std::vector<Sentence>& sentences);

}  // namespace bench

#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace varden::transcribe {

// How loud each live source is right now, for the progress line: the peak
// of its latest block in dB below full scale, drawn as a small bar, so that
// a user sees at once whether the microphone is live. Updated by the thread
// that reads the audio, drawn by another.
class LevelMeter {
 public:
  explicit LevelMeter(std::vector<std::string> names);

  void update(size_t source, const int16_t* samples, size_t count);
  void ended(size_t source);
  // "microphone [######    ] -18 dB  system [          ] silent"
  std::string render() const;

  // Peak level in dB below full scale (0 for full scale, at most -90 for silence).
  static double decibels(const int16_t* samples, size_t count);

 private:
  std::vector<std::string> names_;
  std::unique_ptr<std::atomic<int>[]> tenths_of_db_;  // per source; kEnded once ended
};

}  // namespace varden::transcribe

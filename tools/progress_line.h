#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>

namespace varden::transcribe {

// One status line on a terminal, redrawn in place: audio sent, audio
// recognised, and the speed of recognition in multiples of real time.
// Disabled, it writes nothing (standard error is not a terminal).
class ProgressLine {
 public:
  ProgressLine(std::ostream& err, bool enabled);

  // Starts the clock for the speed: the moment the service is ready.
  void start();
  // Redraws the line, at most ten times a second unless `force`.
  void show(uint64_t sent_samples, uint64_t recognised_samples, bool force = false);
  // Removes the line, so that other output starts on a clean line.
  void clear();

 private:
  std::ostream& err_;
  bool enabled_;
  bool visible_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace varden::transcribe

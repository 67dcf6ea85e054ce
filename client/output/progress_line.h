#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>

#include "session/pacer.h"

namespace varden::transcribe {

class LevelMeter;

// One status line on a terminal, redrawn in place: audio sent, audio
// recognised, and the speed of recognition in multiples of real time; for a
// live capture, the level of each source and the recognition backlog
// instead. Disabled, it writes nothing (standard error is not a terminal).
// Its calls may come from different threads.
class ProgressLine {
 public:
  ProgressLine(std::ostream& err, bool enabled);

  // Starts the clock for the speed: the moment the service is ready.
  void start();
  // Shows the levels of a live capture from now on (null: none).
  void set_meter(const LevelMeter* meter);
  // Redraws the line, at most ten times a second unless `force`.
  void show(uint64_t sent_samples, uint64_t recognised_samples, bool force = false,
            const Backlog& backlog = {});
  // Removes the line, so that other output starts on a clean line.
  void clear();
  // Writes a line of its own on standard error (always, enabled or not);
  // the status line comes back with the next redraw.
  void note(const std::string& line);

 private:
  void clear_locked();

  std::mutex mutex_;
  std::ostream& err_;
  bool enabled_;
  bool visible_ = false;
  const LevelMeter* meter_ = nullptr;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace varden::transcribe

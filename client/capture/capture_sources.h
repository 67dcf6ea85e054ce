#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "input/audio_source.h"
#include "capture/live_capture.h"

namespace varden::transcribe {

class LevelMeter;

// The sources of a live capture as the session's audio sources. Reading one
// takes the capture's events, in the order they happened, until that source
// has the block asked for, so the session sends audio as soon as it is
// recorded; the other source's audio waits in memory meanwhile. Every
// source starts at position 0 of the capture's timeline (silence stands in
// for what came before a device's first audio), so the session's running
// count of a source's samples is its position. A source ends when the
// capture ends it (stopped, or its device went away); with a duration, at
// exactly that many samples (whoever stops the capture then does so a
// little after the duration has passed). A capture that ended because the
// sound server or every device went away is cut short (cut_short()).
class CaptureSources {
 public:
  using Notify = std::function<void(const std::string&)>;

  // `names` are the requests' source names, in the capture's order;
  // `notify` gets the capture's notices; `meter` (optional) the levels.
  CaptureSources(LiveCapture& capture, std::vector<std::string> names, Notify notify,
                 LevelMeter* meter, double duration_seconds);
  ~CaptureSources();

  std::vector<AudioSource*> sources();
  // `restarted` hears of a source whose audio comes from another device or
  // a new connection from now on (an echo canceller then starts afresh).
  void on_restart(std::function<void(size_t source)> restarted) { restarted_ = std::move(restarted); }

 private:
  class Source;
  struct State {
    bool started = false, ended = false;
    uint64_t position = 0;  // samples taken from the capture, leading silence included
    std::string lost;       // why the device went away, if it did
    std::deque<int16_t> buffer;
  };

  size_t read(size_t source, int16_t* out, size_t count);
  std::string cut_short(size_t source) const;
  void take(CaptureEvent& event);
  void end(size_t source);

  LiveCapture& capture_;
  std::vector<std::string> names_;
  Notify notify_;
  std::function<void(size_t)> restarted_;
  LevelMeter* meter_;
  uint64_t limit_;  // samples per source with a duration, else 0
  std::vector<State> states_;
  std::vector<std::unique_ptr<Source>> sources_;
  bool everything_said_ = false;  // the notice that every source ended
};

}  // namespace varden::transcribe

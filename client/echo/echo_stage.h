#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "echo/delay_estimator.h"
#include "echo/echo_canceller.h"
#include "input/audio_source.h"

namespace varden::transcribe {

// Wraps the two sources of a session so that the microphone comes out
// cleaned of the system audio that the loudspeakers played into it. The
// system audio passes through unchanged and is the canceller's reference;
// the microphone comes out cancelled, sample for sample on the same
// timeline, sample for sample where its input had them. Both are worked
// through in 10 ms frames, the system frame first, then the microphone frame
// at the same position: reading either source reads a frame of each
// underneath, and what the other one has not taken yet waits here (the
// session reads them side by side, so that stays one block). A source that
// has ended reads nothing more of the other: the one left streams at its
// own pace.
//
// An echo delay beyond the canceller's own reach is estimated here
// (DelayEstimator) and taken out by holding the reference back; `notify`
// hears the estimate once it has settled, and again if it moves.
class EchoStage {
 public:
  using Notify = std::function<void(const std::string&)>;

  EchoStage(AudioSource& system, AudioSource& microphone, const EchoSettings& settings = {},
            Notify notify = {});
  ~EchoStage();

  AudioSource& system();
  AudioSource& microphone();

  // The acoustic path changed (another device on either side): the delay
  // is estimated afresh and the canceller adapts anew from the next frame,
  // as at the start.
  void restart();

 private:
  class Output;
  struct Side {
    AudioSource* source;
    bool ended = false;       // its input has ended
    uint64_t taken = 0;       // samples read from the input
    uint64_t made = 0;        // samples handed to `out`
    std::deque<int16_t> out;  // processed, not yet read

    // Reads up to a frame of the input into `frame`; 0 once it has ended.
    size_t take(int16_t* frame);
    void give(const int16_t* samples, size_t count);
    // Nothing more will come: the input has ended and all of it was made.
    bool finished() const { return ended && made == taken; }
  };

  size_t read(size_t side, int16_t* out, size_t count);
  // Reads and processes one frame of each source; false once both have
  // finished.
  bool step();
  // One frame of the microphone through the canceller, against the system
  // frame at the same position.
  void cancel(const int16_t* system, int16_t* microphone);
  void follow_delay();
  // Starts the canceller afresh, the microphone it still holds handed on.
  void restart_canceller();

  EchoSettings settings_;
  Notify notify_;
  EchoCanceller canceller_;
  DelayEstimator estimator_;
  Side sides_[2];  // system, microphone
  std::vector<int16_t> history_;  // the reference's last samples, for holding it back
  size_t hold_ = 0;               // samples the reference is held back by
  size_t latency_left_;           // of the canceller's first output, still to drop
  int reported_ms_ = -1;
  std::unique_ptr<Output> outputs_[2];
};

}  // namespace varden::transcribe

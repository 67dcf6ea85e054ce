#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace varden::transcribe {

// A failure to capture that the user can act on; the message says what.
struct CaptureError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A device the sound system can record from.
struct CaptureDevice {
  std::string name;         // what --microphone-device / --system-device take
  std::string description;  // for people
  bool default_microphone = false;  // what "microphone" records without a name
  bool default_system = false;      // what "system" records without a name
};

// One source to capture: "microphone" or "system", from the named device or
// (empty) from the default one.
struct CaptureRequest {
  std::string source;
  std::string device;
};

// How long a live capture waits for what went away before it gives up.
struct RecoverySettings {
  // A sound server that went away is reconnected, with back-off, for this
  // long; a named device that went away (or a default one with no other to
  // follow) is waited for as long. Past it the source ends.
  double wait_seconds = 30;
};

// What a live capture reports, in the order it happened.
struct CaptureEvent {
  enum class Kind {
    audio,   // `samples` at `start` on the timeline
    notice,  // `message` for the user (audio lost and filled with silence)
    ended,   // the source has no more audio; `message` says why unless stopped
    // From `start` on, the source's audio comes from another device or a
    // new connection to the sound server: what it hears is another path.
    restarted,
  };
  Kind kind = Kind::audio;
  size_t source = 0;  // index into the requests
  uint64_t start = 0;
  std::vector<int16_t> samples;
  std::string message;
  bool everything = false;  // ended: every source ends with this one (the sound server went away)
};

// Live capture of one or two sources on one timeline whose sample 0 is the
// moment capture started: blocks of about 100 ms of 16 kHz mono pcm16 as
// they are recorded, each where it was recorded. Where a device loses audio,
// silence stands in for it so that every later position stays true, and a
// notice says how much was lost. A source recorded from the default device
// follows the default when it changes; a device or a sound server that goes
// away is waited for (RecoverySettings), silence standing in meanwhile, and
// only then ends its source; the others go on. Implemented per sound system
// (PulseCapture).
class LiveCapture {
 public:
  virtual ~LiveCapture() = default;

  // The devices the sound system has, with the defaults marked.
  virtual std::vector<CaptureDevice> devices() = 0;
  // Starts recording all the requested sources at the same moment; returns
  // the device name each one records from. Throws CaptureError (a device
  // that does not exist, one that cannot be opened).
  virtual std::vector<std::string> start(const std::vector<CaptureRequest>& requests) = 0;
  // Waits until `deadline` for the next event; false when none came by
  // then, or when every source has ended and everything was handed out.
  virtual bool next(CaptureEvent& event, std::chrono::steady_clock::time_point deadline) = 0;
  // Whether every source has ended and every event was handed out.
  virtual bool finished() = 0;
  // Stops recording: what was recorded up to now still comes, then every
  // source ends. Safe to call from any thread, more than once.
  virtual void stop() = 0;
};

}  // namespace varden::transcribe

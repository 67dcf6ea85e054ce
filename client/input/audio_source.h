#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace varden::transcribe {

// The service's audio format: 16 kHz, one channel, signed 16-bit samples.
constexpr int kServiceSampleRate = 16000;

// Where the audio of one source comes from: a file, or a live capture. The
// session asks each source for its next block when it is about to send it,
// so a source never holds more than the block it is producing.
class AudioSource {
 public:
  virtual ~AudioSource() = default;

  // The source's name in the session: "system" or "microphone".
  virtual const std::string& name() const = 0;

  // Fills `out` with up to `count` samples in the service's format, blocking
  // until that many are available (a live source waits for them to be
  // recorded). Returns fewer than `count` only when the source has ended,
  // and 0 from then on. Throws std::runtime_error, with the input's name and
  // the reason, when the audio cannot be read; the session then fails.
  virtual size_t read(int16_t* out, size_t count) = 0;

  // Once the source has ended: why it ended before the end of its audio
  // (a file cut short, a capture whose devices went away), naming the
  // input and the time where it stopped; "" when it ran to its end. The
  // session still transcribes what was read, then reports this.
  virtual std::string cut_short() const { return ""; }
};

}  // namespace varden::transcribe

#pragma once

#include <memory>
#include <string>
#include <vector>

#include <sndfile.h>

#include "input/audio_source.h"

namespace varden::transcribe {

// An audio source whose samples are also kept in a WAV file (16 kHz mono
// 16-bit), exactly as the session reads them to send them to the service:
// --record. The file's header is brought up to date after every block, and
// the samples are written at once, so a run that is interrupted or killed
// leaves a file that reads to its last block.
class RecordedSource final : public AudioSource {
 public:
  // Wraps each source, in place, with a file "SOURCE-YYYYMMDD-HHMMSS-PID.wav"
  // in `dir` (created when missing); a file of that name is never replaced,
  // a number is added instead. Returns the wrappers, which the sources must
  // outlive. Throws std::runtime_error naming the file or folder that
  // cannot be written, leaving `sources` and `dir`'s files as they were.
  static std::vector<std::unique_ptr<RecordedSource>> wrap(std::vector<AudioSource*>& sources,
                                                            const std::string& dir);

  RecordedSource(AudioSource& inner, const std::string& path);
  ~RecordedSource() override;
  RecordedSource(const RecordedSource&) = delete;
  RecordedSource& operator=(const RecordedSource&) = delete;

  const std::string& path() const { return path_; }

  const std::string& name() const override { return inner_.name(); }
  // Throws std::runtime_error when the file cannot be written (a full disk).
  size_t read(int16_t* out, size_t count) override;
  std::string cut_short() const override { return inner_.cut_short(); }

 private:
  AudioSource& inner_;
  std::string path_;
  SNDFILE* file_ = nullptr;
};

}  // namespace varden::transcribe

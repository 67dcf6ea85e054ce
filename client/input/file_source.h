#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <samplerate.h>
#include <sndfile.h>

#include "input/audio_source.h"

namespace varden::transcribe {

// An audio file of any format libsndfile knows (WAV, FLAC, OGG/Vorbis, Opus,
// AIFF, MP3, ...) as a source in the service's format, decoded block by block
// as the session asks for it: channels are averaged, other sample rates are
// converted with libsamplerate. Memory does not depend on the file's length.
// A file that is already 16 kHz mono 16-bit is passed through sample for
// sample. The source yields round(frames * 16000 / rate) samples in all.
class FileSource : public AudioSource {
 public:
  // Opens the file and checks that it holds audio the decoder can read.
  // Throws std::runtime_error naming the file and the reason: missing,
  // a directory, no known format, or bytes without a header that the
  // decoder would otherwise take for MPEG audio.
  FileSource(std::string name, const std::string& path);
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  const std::string& name() const override { return name_; }
  size_t read(int16_t* out, size_t count) override;

 private:
  [[noreturn]] void fail(const std::string& why) const;
  // Decodes and converts the next stretch of the file into `converted_`;
  // returns false once the file and the converter are used up.
  bool convert_more();

  std::string name_;
  std::string path_;
  SNDFILE* file_ = nullptr;
  SRC_STATE* converter_ = nullptr;  // only when the rate differs
  int channels_ = 0;
  int rate_ = 0;
  bool pass_through_ = false;

  std::vector<float> frames_;     // one decoded chunk, interleaved
  std::vector<float> mono_;       // averaged samples the converter has not taken yet
  std::vector<float> converted_;  // converted samples not yet handed out
  size_t converted_from_ = 0;
  uint64_t frames_read_ = 0;      // frames decoded so far
  uint64_t handed_out_ = 0;       // samples returned by read
  bool file_ended_ = false;
  bool converter_drained_ = false;
};

}  // namespace varden::transcribe

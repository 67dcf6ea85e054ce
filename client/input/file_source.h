#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <samplerate.h>
#include <sndfile.h>

#include "input/audio_source.h"
#include "input/input_stream.h"

namespace varden::transcribe {

// An audio file of any format libsndfile knows (WAV, FLAC, OGG/Vorbis, Opus,
// AIFF, MP3, ...) as a source in the service's format, decoded block by block
// as the session asks for it: channels are averaged, other sample rates are
// converted with libsamplerate. Memory does not depend on the file's length.
// A file that is already 16 kHz mono 16-bit is passed through sample for
// sample. The source yields round(frames * 16000 / rate) samples in all.
//
// The input is opened once and read through libsndfile's virtual I/O
// (InputStream), so "-" (standard input), a pipe or a FIFO gives exactly
// what the same file gives.
//
// A file that ends before the end its header announces, or whose decoding
// fails part-way, is cut short: what could be read is the source, and
// cut_short() says where reading stopped.
class FileSource : public AudioSource {
 public:
  // Opens the input and checks that it holds audio the decoder can read.
  // `input` is a path, "-" for standard input, either of them with
  // ":left", ":right" or ":N" (N from 1) to take that channel alone instead
  // of the mix of all; a path that exists as given is taken whole, colon
  // and all. Throws std::runtime_error naming the file and the reason:
  // missing, a directory, no known format, bytes without a header that the
  // decoder would otherwise take for MPEG audio, or no such channel.
  FileSource(std::string name, const std::string& input);
  ~FileSource() override;
  // The file (or "-") that `input` reads, without its channel.
  static std::string path_of(const std::string& input);
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  const std::string& name() const override { return name_; }
  size_t read(int16_t* out, size_t count) override;
  std::string cut_short() const override { return cut_short_; }

 private:
  [[noreturn]] void fail(const std::string& why) const;
  // The decoder failed or the audio ended early: the source ends here.
  void stop_reading(const std::string& why);
  // The decoder failed: a cut file, or (before its first frame) one that
  // cannot be read at all, which throws.
  void decoding_failed();
  // After the decoder's last frame: whether the header announced more.
  void check_length();
  // Decodes and converts the next stretch of the file into `converted_`;
  // returns false once the file and the converter are used up.
  bool convert_more();

  std::string name_;
  std::string label_;  // "audio file 'PATH'" or "standard input"
  std::unique_ptr<InputStream> input_;
  SNDFILE* file_ = nullptr;
  SRC_STATE* converter_ = nullptr;  // only when the rate differs
  int channels_ = 0;
  int channel_ = -1;  // the one channel taken, or -1 for the mix of all
  int rate_ = 0;
  uint64_t announced_frames_ = 0;  // what the header promises, 0 when unknown
  bool pass_through_ = false;

  std::vector<float> frames_;     // one decoded chunk, interleaved
  std::vector<float> mono_;       // averaged samples the converter has not taken yet
  std::vector<float> converted_;  // converted samples not yet handed out
  size_t converted_from_ = 0;
  uint64_t frames_read_ = 0;      // frames decoded so far
  uint64_t handed_out_ = 0;       // samples returned by read
  bool file_ended_ = false;
  bool converter_drained_ = false;
  std::string cut_short_;
};

}  // namespace varden::transcribe

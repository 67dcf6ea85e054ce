#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <sndfile.h>

namespace varden::transcribe {

// The bytes of one audio input, opened once, for libsndfile's virtual I/O:
// a regular file, or a pipe, a FIFO, a terminal or standard input ("-"),
// which can be read only once and only forwards.
//
// A seekable input is passed through. For the others the decoder is given
// the seekable stream it expects: the first kHeadBytes stay in memory, so
// a decoder that reads its header, the first bytes again or skips ahead a
// little and comes back gets what a file would give; later bytes are read
// forward as asked for, and a short window of them is kept for small steps
// back. A jump further ahead than kHeadBytes (a decoder looking for chunks
// after the audio, or for the last page of a stream) finds the end of the
// input there, without consuming anything, so that it can come back. The
// length of such an input is unknown: SF_COUNT_MAX.
class InputStream {
 public:
  static constexpr size_t kHeadBytes = size_t{1} << 21;
  static constexpr size_t kWindowBytes = size_t{1} << 16;

  // Opens `path`, or takes standard input for "-". Throws
  // std::runtime_error with the reason (no such file, a directory, ...).
  explicit InputStream(const std::string& path);
  ~InputStream();
  InputStream(const InputStream&) = delete;
  InputStream& operator=(const InputStream&) = delete;

  bool seekable() const { return seekable_; }

  // Up to `count` of the input's first bytes (fewer when it is shorter),
  // without moving the read position: for a look at the format.
  std::vector<unsigned char> head(size_t count);

  // The callbacks for sf_open_virtual, with this object as user data.
  static SF_VIRTUAL_IO* io();

  sf_count_t length();
  sf_count_t seek(sf_count_t offset, int whence);
  sf_count_t read(void* out, sf_count_t count);
  sf_count_t tell() const { return position_; }

 private:
  // Reads from the descriptor until `end_` reaches `upto` or the input ends.
  void fill(uint64_t upto);
  // Drops window bytes that lie too far behind the read position.
  void trim();

  int fd_ = -1;
  bool owned_ = false;  // standard input is not closed
  bool seekable_ = false;
  sf_count_t position_ = 0;

  // Non-seekable input only: bytes [0, head_.size()) and [window_from_, end_).
  std::vector<unsigned char> head_;
  std::vector<unsigned char> window_;
  uint64_t window_from_ = 0;
  uint64_t end_ = 0;  // bytes read from the descriptor so far
  bool ended_ = false;
};

}  // namespace varden::transcribe

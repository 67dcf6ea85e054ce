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
// back. While the decoder opens the input, a jump so far ahead that
// reading up to it would drop bytes (later, a jump further ahead than
// kHeadBytes) first finds the end of the input there, without consuming
// anything, so that a decoder looking for chunks after the audio (or for
// the last page of a stream) can come back.
// Where the decoder then cannot open the input (what it jumped over was a
// large chunk before the audio, or a tag of cover art), read_through()
// starts again from the first byte with such jumps read through: the bytes
// jumped over are read and dropped, those up to kKeepBytes kept in memory
// with the start, so that a decoder that reads from the start again still
// finds them. A step back to bytes no longer held reads as the end, and
// lost() says so with the limits. The length of such an input is unknown:
// SF_COUNT_MAX.
class InputStream {
 public:
  static constexpr size_t kHeadBytes = size_t{1} << 21;
  static constexpr size_t kWindowBytes = size_t{1} << 16;
  static constexpr size_t kKeepBytes = size_t{1} << 25;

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

  // After a failed open: whether a jump far ahead read as the end, and if
  // so, rewinds to the first byte with jumps up to the furthest of them
  // read through from now on. Once only.
  bool read_through();
  // The decoder has opened the input: from now on it reads forward.
  void opened() { opening_ = false; }
  // Why a read came back short although the input went on: the decoder
  // stepped back to bytes a pipe no longer holds. "" when it did not.
  const std::string& lost() const { return lost_; }

 private:
  // Reads from the descriptor until `end_` reaches `upto` or the input ends;
  // bytes beyond the kept start that lie before `keep_from` are dropped.
  void fill(uint64_t upto, uint64_t keep_from = 0);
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
  size_t keep_ = kHeadBytes;       // how much of the start is kept
  uint64_t refused_upto_ = 0;      // the furthest jump that read as the end
  uint64_t through_upto_ = 0;      // jumps up to here are read through
  bool retried_ = false;
  bool opening_ = true;
  std::string lost_;
};

}  // namespace varden::transcribe

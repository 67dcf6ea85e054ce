#include "input/input_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace varden::transcribe {

InputStream::InputStream(const std::string& path) {
  if (path == "-") {
    if (isatty(STDIN_FILENO))
      throw std::runtime_error("standard input is a terminal; pipe the audio into it");
    fd_ = STDIN_FILENO;
  } else {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error(std::strerror(errno));
    owned_ = true;
  }
  struct stat st {};
  if (fstat(fd_, &st) != 0 || S_ISDIR(st.st_mode)) {
    const std::string why = S_ISDIR(st.st_mode) ? "it is a directory" : std::strerror(errno);
    if (owned_) ::close(fd_);
    throw std::runtime_error(why);
  }
  // A regular file read from where it starts (standard input redirected
  // from a file included).
  seekable_ = S_ISREG(st.st_mode) && lseek(fd_, 0, SEEK_SET) == 0;
}

InputStream::~InputStream() {
  if (owned_) ::close(fd_);
}

SF_VIRTUAL_IO* InputStream::io() {
  static SF_VIRTUAL_IO callbacks = {
      [](void* self) { return static_cast<InputStream*>(self)->length(); },
      [](sf_count_t offset, int whence, void* self) {
        return static_cast<InputStream*>(self)->seek(offset, whence);
      },
      [](void* out, sf_count_t count, void* self) {
        return static_cast<InputStream*>(self)->read(out, count);
      },
      [](const void*, sf_count_t, void*) -> sf_count_t { return 0; },  // read only
      [](void* self) { return static_cast<InputStream*>(self)->tell(); },
  };
  return &callbacks;
}

std::vector<unsigned char> InputStream::head(size_t count) {
  std::vector<unsigned char> bytes(std::min(count, kHeadBytes));
  if (seekable_) {
    ssize_t got;
    do got = pread(fd_, bytes.data(), bytes.size(), 0);
    while (got < 0 && errno == EINTR);
    bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return bytes;
  }
  fill(bytes.size());
  bytes.assign(head_.begin(), head_.begin() + static_cast<long>(std::min(bytes.size(), head_.size())));
  return bytes;
}

sf_count_t InputStream::length() {
  if (!seekable_) return SF_COUNT_MAX;
  struct stat st {};
  return fstat(fd_, &st) == 0 ? static_cast<sf_count_t>(st.st_size) : -1;
}

sf_count_t InputStream::seek(sf_count_t offset, int whence) {
  if (seekable_) {
    const off_t at = lseek(fd_, static_cast<off_t>(offset), whence);
    if (at < 0) return -1;
    return position_ = static_cast<sf_count_t>(at);
  }
  sf_count_t to;
  if (whence == SEEK_SET) to = offset;
  else if (whence == SEEK_CUR) to = position_ + offset;
  else return -1;  // the end is not known
  if (to < 0) return -1;
  return position_ = to;
}

void InputStream::fill(uint64_t upto, uint64_t keep_from) {
  unsigned char buffer[1 << 16];
  while (end_ < upto && !ended_) {
    const ssize_t got = ::read(fd_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // A read error ends the input like its end does; the decoder then
      // reports the audio as cut short.
      ended_ = true;
      break;
    }
    const size_t n = static_cast<size_t>(got);
    size_t i = 0;
    if (end_ < keep_ && end_ == head_.size()) {
      i = std::min(n, static_cast<size_t>(keep_ - end_));
      head_.insert(head_.end(), buffer, buffer + i);
    }
    uint64_t from = end_ + i;  // where buffer[i] lies in the input
    if (i < n && from < keep_from) {
      // Jumped over: dropped, and with it the window, which lies before.
      const size_t skip = static_cast<size_t>(std::min<uint64_t>(n - i, keep_from - from));
      i += skip;
      from += skip;
      window_.clear();
      window_from_ = from;
    }
    if (i < n) {
      if (window_.empty()) window_from_ = from;
      window_.insert(window_.end(), buffer + i, buffer + n);
    }
    end_ += n;
  }
}

bool InputStream::read_through() {
  if (seekable_ || retried_ || refused_upto_ == 0) return false;
  retried_ = true;
  through_upto_ = refused_upto_;
  // The start grows to hold what is jumped over, where it is still whole.
  if (end_ == head_.size())
    keep_ = static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(kHeadBytes, through_upto_ + kWindowBytes),
                                                    kKeepBytes));
  position_ = 0;
  return true;
}

void InputStream::trim() {
  const uint64_t at = static_cast<uint64_t>(position_);
  const uint64_t keep_from = at > kWindowBytes ? at - kWindowBytes : 0;
  if (keep_from > window_from_ + kWindowBytes) {
    const uint64_t drop = std::min<uint64_t>(keep_from - window_from_, window_.size());
    window_.erase(window_.begin(), window_.begin() + static_cast<long>(drop));
    window_from_ += drop;
  }
}

sf_count_t InputStream::read(void* out, sf_count_t count) {
  if (count <= 0) return 0;
  if (seekable_) {
    auto* to = static_cast<unsigned char*>(out);
    sf_count_t done = 0;
    while (done < count) {
      const ssize_t got = ::read(fd_, to + done, static_cast<size_t>(count - done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      done += got;
    }
    position_ += done;
    return done;
  }
  uint64_t at = static_cast<uint64_t>(position_);
  // Far ahead reads as the end, unless such jumps are read through by now
  // (see the class). While the decoder opens the input, far is where
  // reading through would drop bytes it may come back for (it jumps over
  // chunks and returns to the audio); later, further than kHeadBytes.
  const bool far = opening_ ? at > std::max<uint64_t>(end_, keep_) + kWindowBytes
                            : at > end_ && at - end_ > kHeadBytes;
  if (far && at > through_upto_) {
    refused_upto_ = std::max(refused_upto_, at);
    return 0;
  }
  fill(at + static_cast<uint64_t>(count), at > kWindowBytes ? at - kWindowBytes : 0);
  auto* to = static_cast<unsigned char*>(out);
  uint64_t done = 0;
  while (done < static_cast<uint64_t>(count) && at < end_) {
    size_t n;
    if (at < head_.size()) {
      n = static_cast<size_t>(std::min<uint64_t>(count - done, head_.size() - at));
      std::memcpy(to + done, head_.data() + at, n);
    } else if (at >= window_from_ && !window_.empty()) {
      n = static_cast<size_t>(std::min<uint64_t>(count - done, end_ - at));
      std::memcpy(to + done, window_.data() + (at - window_from_), n);
    } else {
      // Behind the window: no longer held.
      if (lost_.empty())
        lost_ = "the decoder went back to byte " + std::to_string(at) +
                ", which a pipe no longer holds (it keeps its first " + std::to_string(head_.size() >> 20) +
                " MiB, at most " + std::to_string(kKeepBytes >> 20) + " MiB, and the last " +
                std::to_string(kWindowBytes >> 10) + " KiB read); save the audio to a file and read that";
      break;
    }
    done += n;
    at += n;
  }
  position_ = static_cast<sf_count_t>(at);
  trim();
  return static_cast<sf_count_t>(done);
}

}  // namespace varden::transcribe

#pragma once

#include <cstddef>
#include <istream>
#include <string_view>
#include <vector>

namespace varden {

// Reads protocol lines from a stream. A line is the bytes before a line feed
// (which is dropped); the last line may end at the end of input instead. A
// line may hold at most kMaxLineBytes bytes. The line handed out stops at its
// first zero byte, if any. Keeping all framing here lets a whole session be
// driven from an in-memory stream.
class LineReader {
 public:
  static constexpr size_t kMaxLineBytes = 65537;

  enum class Status {
    kLine,    // line() holds the next line
    kEnd,     // the input ended cleanly
    kFailed,  // a line was too long, or the stream failed
  };

  explicit LineReader(std::istream& in);

  Status next();
  std::string_view line() const { return line_; }

 private:
  std::istream& in_;
  std::vector<char> buffer_;
  std::string_view line_;
};

}  // namespace varden

#include "service/line_reader.h"

#include <cstring>

namespace varden {

LineReader::LineReader(std::istream& in) : in_(in), buffer_(kMaxLineBytes + 1, '\0') {}

LineReader::Status LineReader::next() {
  line_ = {};
  // getline stores at most kMaxLineBytes bytes and sets failbit when the line
  // goes on past them; a line that ends at the end of input sets only eofbit.
  in_.getline(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
  if (in_.bad()) return Status::kFailed;
  if (in_.fail()) {
    return (in_.eof() && in_.gcount() == 0) ? Status::kEnd : Status::kFailed;
  }
  line_ = std::string_view(buffer_.data(), std::strlen(buffer_.data()));
  return Status::kLine;
}

}  // namespace varden

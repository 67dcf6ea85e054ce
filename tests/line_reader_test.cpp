#include "service/line_reader.h"

#include <sstream>

#include <gtest/gtest.h>

namespace {

using varden::LineReader;
using Status = LineReader::Status;

// Reads the whole input: the lines, then the final status.
std::pair<std::vector<std::string>, Status> read_all(const std::string& input) {
  std::istringstream in(input);
  LineReader reader(in);
  std::vector<std::string> lines;
  for (;;) {
    const Status s = reader.next();
    if (s != Status::kLine) return {lines, s};
    lines.emplace_back(reader.line());
  }
}

TEST(LineReader, FramesLinesWithTheLengthLimit) {
  const std::string longest(LineReader::kMaxLineBytes, 'x');
  const struct {
    std::string input;
    std::vector<std::string> lines;
    Status end;
  } cases[] = {
      {"", {}, Status::kEnd},
      {"a\nb\n", {"a", "b"}, Status::kEnd},
      {"a\nlast", {"a", "last"}, Status::kEnd},     // last line without a line feed
      {"\n", {""}, Status::kEnd},                   // a blank line is a line
      {"a\r\n", {"a\r"}, Status::kEnd},             // carriage return stays
      {std::string("ab\0cd\n", 6), {"ab"}, Status::kEnd},  // cut at the first zero byte
      {std::string("\0\n", 2), {""}, Status::kEnd},
      {longest + "\nnext\n", {longest, "next"}, Status::kEnd},
      {longest, {longest}, Status::kEnd},
      {longest + "x\nnext\n", {}, Status::kFailed},
  };
  for (const auto& c : cases) {
    const auto [lines, end] = read_all(c.input);
    EXPECT_EQ(lines, c.lines) << c.input.substr(0, 20);
    EXPECT_EQ(end, c.end) << c.input.substr(0, 20);
  }
}

}  // namespace

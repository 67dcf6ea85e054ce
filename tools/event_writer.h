#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "options.h"

namespace varden::transcribe {

// Writes what the user sees of the service's events on standard output:
// text (one line per sentence), jsonl (every event line unchanged) or srt.
class EventWriter {
 public:
  EventWriter(std::ostream& out, OutputFormat format);

  // `line` is the event exactly as the service wrote it, `event` its parse.
  void write(const std::string& line, const nlohmann::json& event);

  // A stream position as [h:]mm:ss.cc, the form of the text output.
  static std::string clock(uint64_t sample);
  // A stream position as hh:mm:ss,mmm, the form of subtitles.
  static std::string srt_clock(uint64_t sample);

 private:
  std::ostream& out_;
  OutputFormat format_;
  uint64_t subtitles_ = 0;
};

}  // namespace varden::transcribe

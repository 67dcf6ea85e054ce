#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "options.h"

namespace varden::transcribe {

// Turns the service's events into what the user sees: text (one line per
// sentence, printed as it comes), jsonl (every event line unchanged, as it
// comes), or the file formats srt, vtt and json, which are written whole at
// the end of the session with their sentences in order of start time (two
// sources close utterances out of that order).
class EventWriter {
 public:
  explicit EventWriter(OutputFormat format);

  // `line` is the event exactly as the service wrote it, `event` its parse.
  // Returns the text to write now ("" when there is none). Throws
  // nlohmann::json::exception when the event lacks a member it needs.
  std::string write(const std::string& line, const nlohmann::json& event);
  // Returns the text that completes the output once the session has
  // finished (the whole document of the file formats, "" for the others).
  std::string finish();
  // The json document lists these microphone sentences (events as the
  // service wrote them) apart, under "echoes": left out as echoes of the
  // system audio.
  void set_echoes(const std::vector<nlohmann::json>& echoes);

  // A stream position as [h:]mm:ss.cc, the form of the text output.
  static std::string clock(uint64_t sample);
  // A stream position as hh:mm:ss,mmm (srt) or hh:mm:ss.mmm (vtt).
  static std::string srt_clock(uint64_t sample);
  static std::string vtt_clock(uint64_t sample);

 private:
  struct Sentence {
    uint64_t start, end;
    std::string source, text;
  };

  OutputFormat format_;
  std::vector<Sentence> sentences_;  // the file formats only
  nlohmann::json sources_ = nlohmann::json::array();  // from done: name and length
  std::optional<nlohmann::json> echoes_;  // json only, with the echo check
};

}  // namespace varden::transcribe

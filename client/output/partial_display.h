#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "options.h"

namespace varden::transcribe {

// What a session does with provisional text.
enum class PartialMode {
  kOff,      // not asked for
  kEvents,   // asked for; jsonl passes the partial events through
  kDisplay,  // asked for and shown in place on the terminal
};

// From --partials, the format and whether the text output goes to a
// terminal: shown only in the text format on a terminal, passed through
// only with jsonl; without --partials, shown for a live capture on a
// terminal.
PartialMode partial_mode(const Options& options, bool output_is_terminal);
// True when the text output is standard output and that is a terminal.
bool output_is_terminal(const Options& options);
// The width of the terminal on standard output; 80 when it cannot tell.
size_t terminal_columns();

// The provisional text of each source's open utterance, kept in place
// under the sentences on a terminal: one line per source, the stable part
// plain and the rest dim, each redrawn when its partial changes and taken
// away when its sentence comes. Lines are cut to the terminal's width
// (keeping their end) so that they never wrap.
class PartialDisplay {
 public:
  explicit PartialDisplay(size_t columns) : columns_(columns) {}

  // Takes an event as the service wrote it and the text the writer made of
  // it; returns what to write to the terminal instead of that text.
  std::string render(const nlohmann::json& event, const std::string& text);

 private:
  struct Line {
    uint64_t start = 0, end = 0;
    std::string stable, rest;
  };
  std::string erase();
  std::string draw();

  size_t columns_;
  std::map<std::string, Line> lines_;  // by source
  size_t drawn_ = 0;                   // lines on the screen now
};

}  // namespace varden::transcribe

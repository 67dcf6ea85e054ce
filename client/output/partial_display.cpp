/*
 * Keeps a block of provisional lines on a terminal, one per source, below the finished text. For
 * each event, render() updates the stored lines, then returns one string that wipes the old block,
 * adds the new text and draws the block again beneath it. This relies on each returned string
 * reaching the terminal in order, since drawn_ is the sole record of what is on the screen. The
 * free functions settle whether partials are shown and how wide the terminal is.
 */
#include "output/partial_display.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include "output/event_writer.h"

namespace varden::transcribe {
namespace {

// Code points in UTF-8 text: every byte that does not continue a character.
size_t width(const std::string& s) {
  size_t n = 0;
  // Continuation bytes have the form 10xxxxxx, so "é" (C3 A9) counts once.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The last `keep` code points of `s`.
std::string tail(const std::string& s, size_t keep) {
  size_t n = width(s);
  size_t i = 0;
  while (n > keep && i < s.size()) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    --n;
  }
  return s.substr(i);
}

std::string without_leading_blank(const std::string& s) {
  const size_t first = s.find_first_not_of(" \t\r\n");
  return first == std::string::npos ? "" : s.substr(first);
}

std::string one_line(std::string s) {
  for (char& c : s)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  return s;
}

}  // namespace

PartialMode partial_mode(const Options& options, bool output_is_terminal) {
  const bool wanted = options.partials.value_or(!options.capture.empty() && output_is_terminal);
  if (!wanted) return PartialMode::kOff;
  // The option is read again because a live capture on a terminal sets `wanted` by default, while
  // jsonl passes partials on only when asked outright.
  if (options.format == OutputFormat::jsonl) return options.partials.value_or(false) ? PartialMode::kEvents : PartialMode::kOff;
  if (options.format == OutputFormat::text && output_is_terminal) return PartialMode::kDisplay;
  return PartialMode::kOff;
}

bool output_is_terminal(const Options& options) {
  return !options.output_file && isatty(STDOUT_FILENO) == 1;
}

size_t terminal_columns() {
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

std::string PartialDisplay::render(const nlohmann::json& event, const std::string& text) {
  const std::string type = event.value("type", "");
  bool changed = false;
  if (type == "partial") {
    const std::string source = event.at("source").get<std::string>();
    const std::string stable = one_line(event.at("stableText").get<std::string>());
    const std::string all = one_line(event.at("text").get<std::string>());
    Line line;
    line.start = event.at("startSample").get<uint64_t>();
    line.end = event.at("endSample").get<uint64_t>();
    line.stable = without_leading_blank(stable);
    // one_line() swaps single bytes and keeps the length, so the untrimmed size of `stable` is
    // still the right offset into `all`, given that the stable text is its prefix.
    line.rest = stable.empty() ? without_leading_blank(all) : all.substr(stable.size());
    lines_[source] = std::move(line);
    changed = true;
  } else if (type == "sentence") {
    const auto it = lines_.find(event.at("source").get<std::string>());
    // A line that starts after the sentence belongs to a later utterance and stays: one from 48000
    // survives a sentence started at 16000.
    if (it != lines_.end() && it->second.start <= event.at("startedAtSample").get<uint64_t>()) {
      lines_.erase(it);
      changed = true;
    }
  } else if (type == "done" && !lines_.empty()) {
    lines_.clear();
    changed = true;
  }
  if (!changed && text.empty()) return "";
  std::string out = erase();
  out += text;
  out += draw();
  return out;
}

std::string PartialDisplay::erase() {
  // Terminals take a cursor-up count of 0 as 1, which would wipe a line of finished text.
  if (drawn_ == 0) return "";
  const std::string out = "\033[" + std::to_string(drawn_) + "A\r\033[J";
  drawn_ = 0;
  return out;
}

std::string PartialDisplay::draw() {
  std::string out;
  for (const auto& [source, line] : lines_) {
    const std::string head = '[' + EventWriter::clock(line.start) + " -> " + EventWriter::clock(line.end) + "] " +
                             source + ": ";
    // One column stays free: a line that fills the width would wrap on some terminals.
    const size_t room = columns_ > width(head) + 2 ? columns_ - width(head) - 2 : 1;
    std::string stable = line.stable, rest = line.rest;
    if (width(stable) + width(rest) > room) {
      // The newest text wins. With room 20, a rest of 8 leaves 12 columns for stable, an ellipsis
      // and its last 11 characters; a rest of 20 or more drops stable altogether.
      if (width(rest) >= room) {
        stable.clear();
        rest = tail(rest, room);
      } else {
        stable = tail(stable, room - width(rest));
      }
      // U+2026, the horizontal ellipsis: the line goes on to the left.
      if (!stable.empty()) stable = "\xE2\x80\xA6" + tail(stable, width(stable) - 1);
      else rest = "\xE2\x80\xA6" + tail(rest, width(rest) - 1);
    }
    out += head + stable;
    if (!rest.empty()) out += "\033[2m" + rest + "\033[22m";
    out += '\n';
    ++drawn_;
  }
  return out;
}

}  // namespace varden::transcribe

/*
 * Renders service events to an output stream in the chosen format. Sentence positions arrive as
 * sample counts and are turned into clock text by integer division, so times are cut, not rounded.
 * Each write ends with a flush, so a reader on a pipe sees an event at once.
 */
#include "event_writer.h"

#include <cstdio>

#include "audio_source.h"

namespace varden::transcribe {
namespace {

// The recognised text without the blank the speech model puts in front.
std::string trimmed(const std::string& text) {
  const char* blank = " \t\r\n";
  size_t first = text.find_first_not_of(blank);
  // Blank text has to leave here: substr with npos as its start would throw.
  if (first == std::string::npos) return "";
  size_t last = text.find_last_not_of(blank);
  return text.substr(first, last - first + 1);
}

}  // namespace

EventWriter::EventWriter(std::ostream& out, OutputFormat format) : out_(out), format_(format) {}

std::string EventWriter::clock(uint64_t sample) {
  // One centisecond is 160 samples. Sample 1,000,000 gives 6250 centiseconds, printed as 01:02.50;
  // the hours appear only from one hour on.
  const uint64_t centis = sample / (kServiceSampleRate / 100);
  const uint64_t seconds = centis / 100, minutes = seconds / 60, hours = minutes / 60;
  char buf[64];
  if (hours > 0)
    std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu.%02llu", (unsigned long long)hours,
                  (unsigned long long)(minutes % 60), (unsigned long long)(seconds % 60),
                  (unsigned long long)(centis % 100));
  else
    std::snprintf(buf, sizeof buf, "%02llu:%02llu.%02llu", (unsigned long long)minutes,
                  (unsigned long long)(seconds % 60), (unsigned long long)(centis % 100));
  return buf;
}

std::string EventWriter::srt_clock(uint64_t sample) {
  // One millisecond is 16 samples, so sample 1,000,000 becomes 62,500 ms and prints as
  // 00:01:02,500.
  const uint64_t millis = sample / (kServiceSampleRate / 1000);
  const uint64_t seconds = millis / 1000, minutes = seconds / 60, hours = minutes / 60;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02llu:%02llu:%02llu,%03llu", (unsigned long long)hours,
                (unsigned long long)(minutes % 60), (unsigned long long)(seconds % 60),
                (unsigned long long)(millis % 1000));
  return buf;
}

void EventWriter::write(const std::string& line, const nlohmann::json& event) {
  if (format_ == OutputFormat::jsonl) {
    out_ << line << '\n' << std::flush;
    return;
  }
  // Other event types are dropped before their fields are read, since at() throws on a missing
  // key.
  if (event.at("type") != "sentence") return;
  const auto start = event.at("startedAtSample").get<uint64_t>();
  const auto end = event.at("endedAtSample").get<uint64_t>();
  const auto source = event.at("source").get<std::string>();
  const auto text = trimmed(event.at("text").get<std::string>());
  if (format_ == OutputFormat::text) {
    out_ << '[' << clock(start) << " -> " << clock(end) << "] " << source << ": " << text << '\n';
  } else {
    // Counting here, after the type check, keeps subtitle numbers consecutive from 1. The empty
    // line ends the entry.
    out_ << ++subtitles_ << '\n'
         << srt_clock(start) << " --> " << srt_clock(end) << '\n'
         << source << ": " << text << "\n\n";
  }
  out_ << std::flush;
}

}  // namespace varden::transcribe

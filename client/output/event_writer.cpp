/*
 * Formats the service's events for the user. EventWriter::write takes them one at a time: jsonl
 * and text are returned at once, while for srt, vtt and json the sentences, and for json the
 * source lengths from the done event, are stored. finish then sorts the stored sentences and
 * builds the document, so it has to come after the last write, and after set_echoes if echoes are
 * to be listed. Times arrive as sample positions and are cut, not rounded, to the precision shown.
 */
#include "output/event_writer.h"

#include <algorithm>
#include <cstdio>

#include "input/audio_source.h"

namespace varden::transcribe {
namespace {

// The recognised text without the blank the speech model puts in front,
// and on one line: a line break would end a subtitle cue.
std::string trimmed(const std::string& text) {
  // Line breaks inside the text become one blank per character, so " Yes,\r\nplease " gives "Yes,
  // please" with two blanks. Text of blanks alone gives "".
  const char* blank = " \t\r\n";
  size_t first = text.find_first_not_of(blank);
  if (first == std::string::npos) return "";
  size_t last = text.find_last_not_of(blank);
  std::string out = text.substr(first, last - first + 1);
  std::replace(out.begin(), out.end(), '\n', ' ');
  std::replace(out.begin(), out.end(), '\r', ' ');
  return out;
}

// Cue text of WebVTT, where "<" and "&" start markup.
std::string vtt_escaped(const std::string& text) {
  // Goes through the original text once, so the & of an inserted entity is not escaped again:
  // "a<b&c" becomes "a&lt;b&amp;c". Escaping > also keeps the cue arrow "-->" out of the text.
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

// At 16 kHz a millisecond is 16 samples: sample 1000000 is 62500 ms, written 00:01:02,500 with a
// comma as separator. Hours are not wrapped and grow past two digits.
std::string hms(uint64_t sample, char separator) {
  const uint64_t millis = sample / (kServiceSampleRate / 1000);
  const uint64_t seconds = millis / 1000, minutes = seconds / 60, hours = minutes / 60;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02llu:%02llu:%02llu%c%03llu", (unsigned long long)hours,
                (unsigned long long)(minutes % 60), (unsigned long long)(seconds % 60), separator,
                (unsigned long long)(millis % 1000));
  return buf;
}

// Seconds with the millisecond precision of the subtitle formats.
double seconds(uint64_t sample) {
  // The integer division comes first and drops the part below a millisecond, so the json times
  // agree with the subtitle times: sample 1000000 at 16 kHz gives 62.5.
  return static_cast<double>(sample / (kServiceSampleRate / 1000)) / 1000.0;
}

}  // namespace

EventWriter::EventWriter(OutputFormat format) : format_(format) {}

std::string EventWriter::clock(uint64_t sample) {
  // Counts hundredths, 160 samples each at 16 kHz: sample 1000000 gives 6250 and so 01:02.50.
  // Hours appear only once there is one, as in 1:00:00.00.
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

std::string EventWriter::srt_clock(uint64_t sample) { return hms(sample, ','); }
std::string EventWriter::vtt_clock(uint64_t sample) { return hms(sample, '.'); }

std::string EventWriter::write(const std::string& line, const nlohmann::json& event) {
  // Returns before the event is looked at, so the line passes unchanged even if the event lacks
  // members the other formats need.
  if (format_ == OutputFormat::jsonl) return line + '\n';
  const std::string type = event.at("type").get<std::string>();
  if (type == "done" && format_ == OutputFormat::json) {
    // Iteration follows the object's keys, which nlohmann::json sorts, so the sources are listed
    // by name.
    for (const auto& [name, counts] : event.at("perSource").items()) {
      const auto samples = counts.at("receivedSamples").get<uint64_t>();
      sources_.push_back({{"name", name}, {"duration", seconds(samples)}});
    }
  }
  if (type != "sentence") return "";
  Sentence s{event.at("startedAtSample").get<uint64_t>(), event.at("endedAtSample").get<uint64_t>(),
             event.at("source").get<std::string>(), trimmed(event.at("text").get<std::string>())};
  if (format_ == OutputFormat::text)
    return '[' + clock(s.start) + " -> " + clock(s.end) + "] " + s.source + ": " + s.text + '\n';
  sentences_.push_back(std::move(s));
  return "";
}

// Replaces an earlier list. Even an empty one sets echoes_, so the document then shows "echoes" as
// an empty array instead of leaving it out.
void EventWriter::set_echoes(const std::vector<nlohmann::json>& echoes) {
  echoes_ = nlohmann::json::array();
  for (const nlohmann::json& e : echoes)
    echoes_->push_back({{"source", e.at("source")},
                        {"start", seconds(e.at("startedAtSample").get<uint64_t>())},
                        {"end", seconds(e.at("endedAtSample").get<uint64_t>())},
                        {"text", trimmed(e.at("text").get<std::string>())}});
}

std::string EventWriter::finish() {
  // Sentences with the same start keep the order in which they arrived, which a plain sort would
  // not promise.
  std::stable_sort(sentences_.begin(), sentences_.end(),
                   [](const Sentence& a, const Sentence& b) { return a.start < b.start; });
  std::string out;
  switch (format_) {
    case OutputFormat::text:
    case OutputFormat::jsonl:
      break;
    // Cues are numbered from 1 and end at a blank line, which is why the stored text must hold no
    // line break.
    case OutputFormat::srt: {
      size_t number = 0;
      for (const Sentence& s : sentences_)
        out += std::to_string(++number) + '\n' + srt_clock(s.start) + " --> " + srt_clock(s.end) +
               '\n' + s.source + ": " + s.text + "\n\n";
      break;
    }
    case OutputFormat::vtt:
      out = "WEBVTT\n\n";
      for (const Sentence& s : sentences_)
        out += vtt_clock(s.start) + " --> " + vtt_clock(s.end) + '\n' + s.source + ": " +
               vtt_escaped(s.text) + "\n\n";
      break;
    case OutputFormat::json: {
      nlohmann::json sentences = nlohmann::json::array();
      for (const Sentence& s : sentences_)
        sentences.push_back({{"source", s.source},
                             {"start", seconds(s.start)},
                             {"end", seconds(s.end)},
                             {"text", s.text}});
      nlohmann::json doc{{"sources", sources_}, {"sentences", sentences}};
      if (echoes_) doc["echoes"] = *echoes_;
      // Bytes that are not valid UTF-8 are replaced by the replacement character; the default
      // handler would throw and lose the whole document.
      out = doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + '\n';
      break;
    }
  }
  // Sentences are given out once, while sources_ and echoes_ stay.
  sentences_.clear();
  return out;
}

}  // namespace varden::transcribe

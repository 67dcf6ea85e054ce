#include "echo/echo_check.h"

#include <algorithm>
#include <cctype>

#include "input/audio_source.h"

namespace varden::transcribe {
namespace {

constexpr uint64_t kBefore = kServiceSampleRate / 10;  // 0.1 s
constexpr uint64_t kAfter = kServiceSampleRate / 2;    // 0.5 s
constexpr uint64_t kWindow = 512;                       // the service's detector window

// Lower-cased runs of letters, digits and apostrophes: what is compared is
// the words, not the punctuation the model happened to put in.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::string word;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '\'' || u >= 0x80) {
      word += static_cast<char>(std::tolower(u));
    } else if (!word.empty()) {
      out.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

// How many words the two have in common in the same order.
size_t common_in_order(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<size_t> row(b.size() + 1, 0), next(b.size() + 1, 0);
  for (const std::string& word : a) {
    for (size_t j = 0; j < b.size(); ++j)
      next[j + 1] = word == b[j] ? row[j] + 1 : std::max(row[j + 1], next[j]);
    std::swap(row, next);
  }
  return row[b.size()];
}

bool is_sentence(const nlohmann::json& event, const char* source) {
  return event.at("type") == "sentence" && event.at("source") == source;
}

}  // namespace

bool EchoCheck::repeats(uint64_t microphone_start, const std::string& microphone_text,
                        uint64_t system_start, const std::string& system_text) {
  if (microphone_start + kBefore < system_start || microphone_start > system_start + kAfter)
    return false;
  const auto system_words = words(system_text);
  if (system_words.empty()) return false;
  return 2 * common_in_order(words(microphone_text), system_words) >= system_words.size();
}

bool EchoCheck::is_echo(const nlohmann::json& sentence) const {
  const uint64_t start = sentence.at("startedAtSample").get<uint64_t>();
  const std::string text = sentence.at("text").get<std::string>();
  return std::any_of(sentences_.begin(), sentences_.end(), [&](const SystemSentence& s) {
    return repeats(start, text, s.start, s.text);
  });
}

void EchoCheck::follow_system(const nlohmann::json& event) {
  const auto& type = event.at("type");
  if (type == "progress") {
    if (system_.closed_from && event.at("processedThroughSample").get<uint64_t>() > *system_.closed_from)
      system_.closed_from.reset();
    const auto& per_source = event.at("perSource");
    if (const auto s = per_source.find("system"); s != per_source.end()) {
      system_.pending = s->at("pendingSegments").get<uint64_t>();
      system_.received = s->at("receivedSamples").get<uint64_t>();
    }
    return;
  }
  if (!event.contains("source") || event.at("source") != "system") return;
  if (type == "speech-start") {
    system_.open_from = event.at("startedAtSample").get<uint64_t>();
  } else if (type == "speech-end") {
    // The service writes speech-end before it queues the utterance, and a
    // progress event of the recognition thread may come in between, not
    // counting it yet: the utterance stands as a bound of its own until
    // its sentence comes, or until a progress event has passed its start
    // (then it is not queued: recognised without text, or too short).
    system_.closed_from = system_.open_from;
    system_.open_from.reset();
  } else if (type == "sentence") {
    const uint64_t start = event.at("startedAtSample").get<uint64_t>();
    sentences_.push_back({start, event.at("text").get<std::string>()});
    if (system_.closed_from && start >= *system_.closed_from) system_.closed_from.reset();
    system_.last_end = std::max(system_.last_end, event.at("endedAtSample").get<uint64_t>());
  }
}

uint64_t EchoCheck::system_settled() const {
  if (system_.told && system_.received >= *system_.told && system_.pending == 0 &&
      !system_.open_from && !system_.closed_from)
    return UINT64_MAX;
  uint64_t bound = system_.received > 2 * kWindow ? system_.received - 2 * kWindow : 0;
  if (system_.open_from) bound = std::min(bound, *system_.open_from);
  if (system_.closed_from) bound = std::min(bound, *system_.closed_from);
  if (system_.pending > 0) bound = std::min(bound, system_.last_end);
  return bound;
}

std::vector<EchoCheck::Event> EchoCheck::take(const std::string& line,
                                              const nlohmann::json& event) {
  std::vector<Event> out;
  follow_system(event);
  const bool microphone = is_sentence(event, "microphone");
  if (microphone || !held_.empty()) {
    held_.emplace_back(line, event);
  } else {
    out.emplace_back(line, event);
  }
  if (event.at("type") == "progress") {
    // No sentence after this starts below "processedThroughSample": a
    // microphone sentence still to decide starts at least 0.1 s before it,
    // and system sentences more than 0.5 s older than that are done with.
    const uint64_t through = event.at("processedThroughSample").get<uint64_t>();
    sentences_.erase(std::remove_if(sentences_.begin(), sentences_.end(),
                                    [&](const SystemSentence& s) {
                                      return s.start + kAfter + kBefore < through;
                                    }),
                     sentences_.end());
  }
  if (event.at("type") == "done") {
    release(UINT64_MAX, out);
  } else if (!held_.empty()) {
    // A held microphone sentence that starts more than 0.1 s before every
    // system sentence still to come has seen all that could make it an
    // echo.
    const uint64_t through = event.at("type") == "progress"
                                 ? event.at("processedThroughSample").get<uint64_t>()
                                 : 0;
    release(std::max(through, system_settled()), out);
  }
  return out;
}

std::vector<EchoCheck::Event> EchoCheck::flush() {
  std::vector<Event> out;
  release(UINT64_MAX, out);
  return out;
}

void EchoCheck::release(uint64_t through, std::vector<Event>& out) {
  while (!held_.empty()) {
    Event& front = held_.front();
    if (is_sentence(front.second, "microphone")) {
      const uint64_t start = front.second.at("startedAtSample").get<uint64_t>();
      if (through != UINT64_MAX && start + kBefore >= through) return;
      if (is_echo(front.second)) {
        echoes_.push_back(std::move(front.second));
        held_.pop_front();
        continue;
      }
    }
    out.push_back(std::move(front));
    held_.pop_front();
  }
}

}  // namespace varden::transcribe

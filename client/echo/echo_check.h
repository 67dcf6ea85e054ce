#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace varden::transcribe {

// The transcript check behind the echo canceller: a microphone sentence
// that starts from 0.1 s before to 0.5 s after the start of a system
// sentence, and has at least half of that sentence's words in the same
// order, is the far end heard again through the loudspeakers and is left
// out. The events pass through here on their way to the output; a
// microphone sentence waits until no system sentence that could make it an
// echo can still come (a progress event past its start says so), then goes
// on or is left out. Nothing is lost: what is left out is kept in echoes().
class EchoCheck {
 public:
  using Event = std::pair<std::string, nlohmann::json>;  // the line and its parse

  // Takes the next event; returns the events to hand on now, in order.
  // Throws nlohmann::json::exception when a sentence or progress event
  // lacks a member it needs.
  std::vector<Event> take(const std::string& line, const nlohmann::json& event);
  // The events still held, once nothing more comes.
  std::vector<Event> flush();

  // The microphone sentences left out, as the service wrote them.
  const std::vector<nlohmann::json>& echoes() const { return echoes_; }

  // Whether `microphone` repeats `system` as an echo would (the rule above).
  static bool repeats(uint64_t microphone_start, const std::string& microphone_text,
                      uint64_t system_start, const std::string& system_text);

 private:
  struct SystemSentence {
    uint64_t start;
    std::string text;
  };
  void release(uint64_t through, std::vector<Event>& out);
  bool is_echo(const nlohmann::json& sentence) const;

  std::deque<Event> held_;  // microphone sentences and whatever came after them
  std::vector<SystemSentence> system_;
  std::vector<nlohmann::json> echoes_;
};

}  // namespace varden::transcribe

#pragma once

#include <cstdint>
#include <deque>
#include <optional>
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
// echo can still come, then goes on or is left out. Nothing is lost: what
// is left out is kept in echoes().
//
// No system sentence can still start before the least of: where its open
// utterance started, or the one it closed last until that is seen
// recognised or dropped; the end of its last sentence while utterances of it
// wait for recognition (it recognises them in order); two detector windows
// before the audio the service has received of it (an utterance not begun
// yet starts with the window before the one that opens it). Once all of the
// system audio was received and nothing of it is open or waiting, no system
// sentence comes at all. "processedThroughSample" is such a bound too, but
// it stays at the end of a source that ended, so alone it would hold every
// later microphone sentence until done.
class EchoCheck {
 public:
  using Event = std::pair<std::string, nlohmann::json>;  // the line and its parse

  // Takes the next event; returns the events to hand on now, in order.
  // Throws nlohmann::json::exception when a sentence or progress event
  // lacks a member it needs.
  std::vector<Event> take(const std::string& line, const nlohmann::json& event);
  // The events still held, once nothing more comes.
  std::vector<Event> flush();
  // The parent has sent all of the system audio, `samples` in all.
  void system_ended(uint64_t samples) { system_.told = samples; }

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
  // What the events tell of the system source.
  struct System {
    std::optional<uint64_t> open_from;  // its open utterance's start
    std::optional<uint64_t> closed_from;  // a closed one's, not yet seen queued or done
    uint64_t pending = 0;               // utterances waiting or in recognition
    uint64_t received = 0;
    uint64_t last_end = 0;              // of its latest sentence
    std::optional<uint64_t> told;       // all of it sent: this many samples
  };
  void follow_system(const nlohmann::json& event);
  // No system sentence still to come starts before this (the rule above).
  uint64_t system_settled() const;
  void release(uint64_t through, std::vector<Event>& out);
  bool is_echo(const nlohmann::json& sentence) const;

  std::deque<Event> held_;  // microphone sentences and whatever came after them
  std::vector<SystemSentence> sentences_;  // system sentences that may still matter
  System system_;
  std::vector<nlohmann::json> echoes_;
};

}  // namespace varden::transcribe

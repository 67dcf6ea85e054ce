#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace testkit {

// What a finished child process left behind.
struct ChildResult {
  std::string out;
  std::string err;
  int exit_status = -1;    // exit code, or -1 when killed by a signal
  int signal = 0;          // the signal that ended it, if any
  bool timed_out = false;  // killed because it ran past the timeout
};

// Runs `program` with `args`, writes `input` to its standard input and
// closes it, and collects both output streams. `env` entries are added to
// the environment (a value of "\x01unset" removes the variable instead).
ChildResult run_child(const std::string& program, const std::vector<std::string>& args,
                      const std::string& input, const std::map<std::string, std::string>& env = {},
                      int timeout_seconds = 240);

// Paths of the shared test data beside the checkout.
std::string shared_path(const std::string& relative);
std::string speech_model();  // the small synthetic English model
std::string vad_model();     // the voice-activity model

// Runs the service with the shared models and the given silence length.
ChildResult run_service(const std::string& input, int silence_ms = 500,
                        const std::map<std::string, std::string>& env = {},
                        const std::string& model = speech_model(), int timeout_seconds = 240);

// Protocol lines (each ending in a line feed).
std::string init_line(const std::vector<std::string>& sources, const std::string& session_id = "test");
std::string audio_line(const std::string& source, uint64_t sequence, uint64_t start,
                       const std::vector<int16_t>& samples);
std::string end_line(const std::string& source, uint64_t received);

// Sends whole sources: init, the audio in blocks (sizes cycle through
// `block_sizes`), sources interleaved block by block, then every end-source.
std::string session_input(const std::map<std::string, std::vector<int16_t>>& audio,
                          const std::vector<size_t>& block_sizes = {16000},
                          const std::vector<std::string>& init_order = {});

std::string base64_encode(const std::string& bytes);

// The output lines, each parsed; a line that is not JSON fails the test.
std::vector<nlohmann::json> parse_events(const std::string& out);
// Only the events of one type.
std::vector<nlohmann::json> events_of(const std::vector<nlohmann::json>& events, const std::string& type);

// The fatal error line for a message, as the service writes it.
std::string fatal_line(const std::string& message);

}  // namespace testkit

/*
 * Runs a program to its end and handles the line-based JSON that goes in and comes out.
 * session_input joins init_line, audio_line and end_line into a whole standard input, run_service
 * hands such input to the service binary through run_child, and parse_events turns output text
 * back into JSON values that events_of filters by type. Malformed output is recorded as a test
 * failure without stopping, so the caller still gets the events that could be read.
 */
#include "testkit/child.h"

#include "testkit/interactive_child.h"

#include <algorithm>
#include <stdexcept>

#include <gtest/gtest.h>

namespace testkit {

ChildResult run_child(const std::string& program, const std::vector<std::string>& args,
                      const std::string& input, const std::map<std::string, std::string>& env,
                      int timeout_seconds) {
  InteractiveChild child(program, args, env);
  // A child that stops reading early is not an error here: what it wrote says why.
  child.write(input, timeout_seconds);
  return child.finish(timeout_seconds);
}

std::string shared_path(const std::string& relative) { return std::string(VARDEN_SHARED_DIR) + "/" + relative; }
std::string speech_model() { return shared_path("models/ggml-synth-tiny.en.bin"); }
std::string vad_model() { return shared_path("models/ggml-silero-v6.2.0.bin"); }

ChildResult run_service(const std::string& input, int silence_ms, const std::map<std::string, std::string>& env,
                        const std::string& model, int timeout_seconds) {
  return run_child(VARDEN_ASR_BINARY, {model, vad_model(), "en", std::to_string(silence_ms), ""}, input, env,
                   timeout_seconds);
}

std::string base64_encode(const std::string& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Every started group of three bytes becomes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    uint32_t v = 0;
    // Missing bytes count as zero, so v always holds a full 24-bit group. The single byte 0x4D
    // gives 0x4D0000, whose first two sextets are 19 and 16, and the result is "TQ==".
    for (size_t k = 0; k < 3; ++k) v = (v << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += n > 1 ? alphabet[(v >> 6) & 63] : '=';
    out += n > 2 ? alphabet[v & 63] : '=';
  }
  return out;
}

std::string init_line(const std::vector<std::string>& sources, const std::string& session_id) {
  nlohmann::json m = {{"type", "init"},         {"protocolVersion", 2},    {"sampleRate", 16000},
                      {"channels", 1},          {"sampleFormat", "pcm16"}, {"sessionId", session_id},
                      {"sources", sources}};
  return m.dump() + "\n";
}

std::string audio_line(const std::string& source, uint64_t sequence, uint64_t start,
                       const std::vector<int16_t>& samples) {
  std::string bytes;
  bytes.reserve(samples.size() * 2);
  for (int16_t s : samples) {
    // Low byte first: -2 is 0xFFFE and goes out as FE FF. Without the cast to unsigned, the shift
    // below would work on a negative value.
    bytes += static_cast<char>(static_cast<uint16_t>(s) & 0xFF);
    bytes += static_cast<char>(static_cast<uint16_t>(s) >> 8);
  }
  nlohmann::json m = {{"type", "audio"},      {"source", source},
                      {"sequence", sequence}, {"startSample", start},
                      {"sampleCount", samples.size()}, {"pcm", base64_encode(bytes)}};
  return m.dump() + "\n";
}

std::string end_line(const std::string& source, uint64_t received) {
  return nlohmann::json{{"type", "end-source"}, {"source", source}, {"receivedSamples", received}}.dump() + "\n";
}

std::string session_input(const std::map<std::string, std::vector<int16_t>>& audio,
                          const std::vector<size_t>& block_sizes, const std::vector<std::string>& init_order) {
  std::vector<std::string> names = init_order;
  if (names.empty()) {
    for (const auto& entry : audio) names.push_back(entry.first);
  }
  std::string input = init_line(names);
  std::map<std::string, size_t> sent, sequence, turn;
  bool more = true;
  while (more) {
    more = false;
    for (const auto& [name, samples] : audio) {
      size_t& pos = sent[name];
      if (pos >= samples.size()) continue;
      // Position, sequence number and block turn are kept for each source and start at zero
      // through operator[]. With blocks of 16000, a source of 40000 samples is sent from 0, 16000
      // and 32000, the last block holding 8000. block_sizes must not be empty, because its size is
      // the divisor here.
      const size_t n = std::min(block_sizes[turn[name]++ % block_sizes.size()], samples.size() - pos);
      input += audio_line(name, sequence[name]++, pos,
                          std::vector<int16_t>(samples.begin() + static_cast<std::ptrdiff_t>(pos),
                                               samples.begin() + static_cast<std::ptrdiff_t>(pos + n)));
      pos += n;
      more = more || pos < samples.size();
    }
  }
  // A name in init_order that has no audio still gets its end-source, with zero samples. The
  // reverse does not hold: audio of a source left out of a non-empty init_order is sent without an
  // end-source.
  for (const auto& name : names) input += end_line(name, audio.count(name) ? audio.at(name).size() : 0);
  return input;
}

std::vector<nlohmann::json> parse_events(const std::string& out) {
  std::vector<nlohmann::json> events;
  size_t begin = 0;
  while (begin < out.size()) {
    size_t end = out.find('\n', begin);
    // An unfinished last line is reported and dropped, even if it would parse.
    if (end == std::string::npos) {
      ADD_FAILURE() << "output does not end with a line feed: " << out.substr(begin);
      break;
    }
    const std::string line = out.substr(begin, end - begin);
    try {
      events.push_back(nlohmann::json::parse(line));
    } catch (const std::exception& e) {
      ADD_FAILURE() << "not a JSON line: " << line;
    }
    begin = end + 1;
  }
  return events;
}

std::vector<nlohmann::json> events_of(const std::vector<nlohmann::json>& events, const std::string& type) {
  std::vector<nlohmann::json> out;
  for (const auto& e : events) {
    // An event without a type is treated as having an empty one. value() throws if the entry is
    // not a JSON object.
    if (e.value("type", "") == type) out.push_back(e);
  }
  return out;
}

std::string fatal_line(const std::string& message) {
  return nlohmann::json{{"type", "error"}, {"code", "fatal"}, {"message", message}}.dump() + "\n";
}

}  // namespace testkit

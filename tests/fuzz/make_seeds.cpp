// Writes the protocol fuzzer's seed inputs into the folder given as the one
// argument: valid sessions of one and two sources (quiet, with loud bursts
// that LevelDetector takes for speech, odd block sizes) and a few sessions
// that break one rule each, and a line of the largest legal length, so that
// every path starts from a nearby input.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>
#include <vector>

#include "testkit/child.h"

namespace {

using namespace std::string_literals;
using testkit::audio_line;
using testkit::end_line;
using testkit::init_line;
using testkit::session_input;

// Quiet samples, then a loud tone, then quiet again.
std::vector<int16_t> burst(size_t quiet_before, size_t loud, size_t quiet_after) {
  std::vector<int16_t> s(quiet_before + loud + quiet_after, 40);
  for (size_t i = 0; i < loud; ++i) {
    s[quiet_before + i] = static_cast<int16_t>(12000 * std::sin(static_cast<double>(i) * 0.07));
  }
  return s;
}

// The session's init line with provisional text asked for.
std::string with_partials(const std::string& input) {
  const size_t end = input.find('\n');
  nlohmann::json init = nlohmann::json::parse(input.substr(0, end));
  init["partialResults"] = true;
  init["partialIntervalMs"] = 250;
  return init.dump() + input.substr(end);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds FOLDER\n");
    return 2;
  }
  const std::string folder = argv[1];
  const std::vector<int16_t> quiet(700, 0);
  const std::map<std::string, std::string> seeds = {
      {"init-only", init_line({"microphone"})},
      {"no-audio", init_line({"system", "microphone"}) + end_line("system", 0) + end_line("microphone", 0)},
      {"quiet", session_input({{"microphone", quiet}}, {300, 512, 1})},
      {"speech-one-source", session_input({{"system", burst(1200, 6000, 4000)}}, {16000})},
      {"speech-two-sources",
       session_input({{"system", burst(600, 4500, 3600)}, {"microphone", burst(2000, 5000, 3300)}},
                     {1000, 513, 2048, 7}, {"system", "microphone"})},
      {"speech-until-end", session_input({{"microphone", burst(100, 5000, 0)}}, {2500})},
      // Provisional text: the init members, then an utterance long enough
      // for a partial job, sent in blocks small enough for it to fall due.
      {"partial-results",
       with_partials(session_input({{"system", burst(600, 24000, 4000)}, {"microphone", burst(3000, 20000, 3000)}},
                                   {1600}, {"system", "microphone"}))},
      {"start-offset", init_line({"system"}) + audio_line("system", 0, 1000000, quiet) +
                           audio_line("system", 1, 1000700, quiet) + end_line("system", 1400)},
      {"no-end-source", init_line({"system"}) + audio_line("system", 0, 0, quiet)},
      {"sequence-gap", init_line({"system"}) + audio_line("system", 0, 0, quiet) +
                           audio_line("system", 2, 700, quiet)},
      {"bad-base64", init_line({"system"}) +
                         R"({"type":"audio","source":"system","sequence":0,"startSample":0,"sampleCount":1,"pcm":"AB=="})"
                         "\n"},
      {"audio-before-init", audio_line("system", 0, 0, quiet)},
      {"second-init", init_line({"system"}) + init_line({"system"})},
      {"ack-mismatch", init_line({"microphone"}) + audio_line("microphone", 0, 0, quiet) +
                           end_line("microphone", 699)},
      {"after-end", init_line({"microphone"}) + end_line("microphone", 0) +
                        audio_line("microphone", 0, 0, quiet)},
      {"longest-line", init_line({"system"}) + "{\"type\":\"end-source\",\"source\":\"system\",\"x\":\"" +
                           std::string(65537 - 66, 'x') + "\",\"receivedSamples\":0}\n"},
      {"nul-and-cr",
       init_line({"system"}) + "{\"type\":\"end-source\",\"source\":\"system\",\"receivedSamples\":0}\r\0junk\n"s},
  };
  for (const auto& [name, bytes] : seeds) {
    std::ofstream file(folder + "/" + name, std::ios::binary);
    file << bytes;
    if (!file) {
      std::fprintf(stderr, "cannot write %s/%s\n", folder.c_str(), name.c_str());
      return 1;
    }
  }
  return 0;
}

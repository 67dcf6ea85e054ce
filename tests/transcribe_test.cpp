// The client program end to end: it starts the real service (or a stand-in
// script where a misbehaving service is needed) and is judged by its output
// and exit status.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sndfile.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

using nlohmann::json;

namespace {

const std::string kSamples = std::string(VARDEN_SOURCE_DIR) + "/models/samples";
const std::string kShared = VARDEN_SHARED_DIR;

std::string temp_path(const std::string& name) {
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  return std::string(VARDEN_TEST_TMP) + "/transcribe_" + info->name() + "_" + name;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

struct Result {
  int status;
  std::string out, err;
};

Result transcribe(const std::vector<std::string>& args) {
  const std::string out = temp_path("stdout"), err = temp_path("stderr");
  std::string command = quoted(VARDEN_TRANSCRIBE_BINARY);
  for (const std::string& a : args) command += " " + quoted(a);
  command += " </dev/null >" + quoted(out) + " 2>" + quoted(err);
  const int rc = std::system(command.c_str());
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, read_text(out), read_text(err)};
}

// A stand-in for the service: a shell script with the given body.
std::string fake_service(const std::string& name, const std::string& body) {
  const std::string path = temp_path(name);
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  chmod(path.c_str(), 0755);
  return path;
}

std::vector<json> events(const std::string& jsonl) {
  std::vector<json> out;
  std::istringstream in(jsonl);
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

void write_wav(const std::string& path, const std::vector<short>& samples) {
  SF_INFO info{};
  info.samplerate = 16000;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_TRUE(file) << sf_strerror(nullptr);
  sf_write_short(file, samples.data(), static_cast<sf_count_t>(samples.size()));
  sf_close(file);
}

std::vector<short> read_wav(const std::string& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (!file) return {};
  std::vector<short> samples(static_cast<size_t>(info.frames));
  sf_read_short(file, samples.data(), info.frames);
  sf_close(file);
  return samples;
}

TEST(Transcribe, BundledSamplesPrintSentencesOfBothSources) {
  const Result r = transcribe({"--system", kSamples + "/system.wav",
                               "--microphone", kSamples + "/microphone.wav"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::regex line(R"(\[\d\d:\d\d\.\d\d -> \d\d:\d\d\.\d\d\] (system|microphone): .*)");
  std::istringstream in(r.out);
  std::set<std::string> sources;
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    sources.insert(m[1]);
  }
  EXPECT_EQ(sources, (std::set<std::string>{"microphone", "system"})) << r.out;
}

TEST(Transcribe, JsonlIsExactlyWhatTheServiceWrote) {
  const std::string log = temp_path("service.jsonl");
  const std::string tee = fake_service(
      "tee.sh", quoted(VARDEN_DEFAULT_SERVICE) + " \"$@\" | tee " + quoted(log));
  const Result r = transcribe({"--service", tee, "--format", "jsonl", "--block-samples", "7000",
                               "--system", kSamples + "/system.wav",
                               "--microphone", kSamples + "/microphone.wav"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, read_text(log));
  const auto all = events(r.out);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front()["type"], "ready");
  const size_t system = read_wav(kSamples + "/system.wav").size();
  const size_t microphone = read_wav(kSamples + "/microphone.wav").size();
  EXPECT_EQ(all.back(), (json{{"type", "done"},
                              {"perSource", {{"microphone", {{"receivedSamples", microphone}}},
                                             {"system", {{"receivedSamples", system}}}}}}));
}

TEST(Transcribe, RealtimePacingCompletesTheSession) {
  const Result r = transcribe({"--realtime", "--format", "srt", "--block-samples", "4000",
                               "--microphone", kSamples + "/system.wav"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("1\n00:00:", 0), 0u) << r.out;
  EXPECT_NE(r.out.find(" --> "), std::string::npos);
}

TEST(Transcribe, FailuresReachTheUser) {
  const std::string not_a_model = temp_path("not-a-model.bin");
  std::ofstream(not_a_model) << "not a model\n";
  const std::string system = kSamples + "/system.wav";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"no audio", {}, 2, "give at least one audio file"},
      {"bad option", {"--system", system, "--speed", "2"}, 2, "unknown argument '--speed'"},
      {"unreadable audio", {"--system", not_a_model}, 1, "cannot read audio file"},
      {"service refuses the voice-activity model",
       {"--system", system, "--vad", not_a_model}, 1,
       "the speech service reported an error: Could not load local VAD model (fatal)"},
      {"service refuses the language",
       {"--system", system, "--language", "xx"}, 1,
       "the speech service reported an error: Invalid recognition options (fatal)"},
      {"service does not start", {"--system", system, "--service", not_a_model}, 1,
       "cannot start the speech service"},
      {"service exits at once",
       {"--system", system, "--service", fake_service("exits.sh", "exit 3")}, 1,
       "the speech service ended without finishing the session (exit status 3)"},
      {"service dies in the session",
       {"--system", system, "--service",
        fake_service("dies.sh", "read line\n"
                                "echo '{\"protocolVersion\":2,\"sources\":[\"system\"],\"type\":\"ready\"}'\n"
                                "read line\nkill -9 $$")},
       1, "ended without finishing the session (killed by signal 9)"},
      {"service stops answering in the session",
       {"--system", system, "--timeout", "1", "--service",
        fake_service("deaf.sh", "read line\n"
                                "echo '{\"protocolVersion\":2,\"sources\":[\"system\"],\"type\":\"ready\"}'\n"
                                "cat >/dev/null  # keeps its output open, answers nothing")},
       1, "the speech service did not answer the audio sent within 1 s"},
      {"service stops reading (two blocks overfill the pipe)",
       {"--system", system, "--timeout", "1", "--service",
        fake_service("stuck.sh", "read line\n"
                                 "echo '{\"protocolVersion\":2,\"sources\":[\"system\"],\"type\":\"ready\"}'\n"
                                 "exec sleep 600")},
       1, "the speech service stopped reading its input for 1 s"},
      {"service never answers",
       {"--system", system, "--timeout", "1", "--service", fake_service("mute.sh", "exec sleep 600")},
       1, "the speech service did not answer init within 1 s"},
      {"service writes something else",
       {"--system", system, "--service", fake_service("chatty.sh", "echo hello; exec sleep 600")}, 1,
       "the speech service wrote a line that is not an event: hello"},
  };
  for (const Case& c : cases) {
    const Result r = transcribe(c.args);
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << "\n" << r.err;
  }
}

// Minutes of speech on each source (3.3 and 2.1), sent as fast as the service
// takes it, the sources ending at different times: the pacing must keep the
// recognition backlog within the service's limits.
TEST(Transcribe, LongTwoSourceSessionStaysWithinTheBacklog) {
  const std::string synth = kShared + "/audio/synth";
  if (!std::filesystem::exists(synth + "/synth_long00.wav")) GTEST_SKIP() << "no " << synth;
  std::vector<short> parts[3];
  for (int i = 0; i < 3; ++i) parts[i] = read_wav(synth + "/synth_long0" + std::to_string(i) + ".wav");
  std::vector<short> system, microphone;
  for (int i : {0, 1, 2}) system.insert(system.end(), parts[i].begin(), parts[i].end());
  for (int i : {2, 1}) microphone.insert(microphone.end(), parts[i].begin(), parts[i].end());
  ASSERT_GT(system.size(), 16000u * 180);
  write_wav(temp_path("system.wav"), system);
  write_wav(temp_path("microphone.wav"), microphone);

  const Result r = transcribe({"--format", "jsonl", "--system", temp_path("system.wav"),
                               "--microphone", temp_path("microphone.wav")});
  ASSERT_EQ(r.status, 0) << r.err;
  uint64_t most_segments = 0;
  size_t sentences = 0;
  for (const json& e : events(r.out)) {
    ASSERT_NE(e["type"], "error") << e;
    if (e["type"] == "sentence") ++sentences;
    if (e["type"] != "progress") continue;
    uint64_t segments = 0;
    for (const auto& [name, s] : e["perSource"].items()) segments += s["pendingSegments"].get<uint64_t>();
    most_segments = std::max(most_segments, segments);
  }
  EXPECT_EQ(events(r.out).back(),
            (json{{"type", "done"},
                  {"perSource", {{"microphone", {{"receivedSamples", microphone.size()}}},
                                 {"system", {{"receivedSamples", system.size()}}}}}}));
  // The service was kept busy, with room to spare under its 16 utterances.
  EXPECT_GT(sentences, 50u);
  EXPECT_GE(most_segments, 2u);
  EXPECT_LE(most_segments, 12u);
}

}  // namespace

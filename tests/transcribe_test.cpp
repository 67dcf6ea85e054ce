// The client program end to end: it starts the real service (or a stand-in
// script where a misbehaving service is needed) and is judged by its output
// and exit status.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sndfile.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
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

std::string sh_quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

struct Result {
  int status;
  std::string out, err;
  double seconds;
};

// Runs the client through the shell; `stdout_to` is where its standard
// output goes (a file by default, or "| command").
Result transcribe(const std::vector<std::string>& args, const std::string& stdout_to = "") {
  const std::string out = temp_path("stdout"), err = temp_path("stderr"), rc_file = temp_path("rc");
  std::string command = sh_quoted(VARDEN_TRANSCRIBE_BINARY);
  for (const std::string& a : args) command += " " + sh_quoted(a);
  command += " </dev/null 2>" + sh_quoted(err);
  if (stdout_to.empty()) command += " >" + sh_quoted(out);
  else if (stdout_to[0] == '|') command += " " + stdout_to + "; echo ${PIPESTATUS[0]} >" + sh_quoted(rc_file);
  else command += " >" + stdout_to;
  const auto start = std::chrono::steady_clock::now();
  const int rc = std::system(("bash -c " + sh_quoted(command)).c_str());
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  int status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  if (!stdout_to.empty() && stdout_to[0] == '|') status = std::atoi(read_text(rc_file).c_str());
  return {status, stdout_to.empty() ? read_text(out) : "", read_text(err), seconds};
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
      "tee.sh", sh_quoted(VARDEN_DEFAULT_SERVICE) + " \"$@\" | tee " + sh_quoted(log));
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
      {"a directory for audio", {"--system", kSamples}, 1, "': it is a directory"},
      {"an empty model name", {"--system", system, "--model", ""}, 2, "--model needs a file name"},
      {"a missing model, found before any audio is read",
       {"--system", not_a_model, "--model", temp_path("missing.bin")}, 1, "cannot read /"},
      {"service refuses the voice-activity model",
       {"--system", system, "--vad", not_a_model}, 1,
       "the speech service reported an error: Could not load local VAD model (fatal)"},
      {"unknown language, found before the service starts",
       {"--system", system, "--language", "xx", "--service", not_a_model}, 2,
       "--language 'xx' is not a language"},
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

const std::string kReady = R"({"protocolVersion":2,"sources":["system","microphone"],"type":"ready"})";

// Half a second of quiet audio: one block, sent without waiting for the
// service to acknowledge it, so a stand-in service need not answer audio.
std::string short_wav(const std::string& name) {
  const std::string path = temp_path(name);
  write_wav(path, std::vector<short>(8000, 0));
  return path;
}

// A service that answers init, then stays silent while it lives: it is
// given --timeout 2 and must be given up within a few seconds, with status
// 1, also when it is a wrapper whose child (not exec'd) holds the pipes.
TEST(Transcribe, QuietServiceAfterTheLastAudioIsGivenUp) {
  const std::string audio = short_wav("quiet.wav");
  const std::string ready = "read line\necho '" + kReady + "'\n";
  struct Case {
    const char* what;
    std::string body;
  };
  const Case cases[] = {
      {"silent", ready + "exec sleep 600"},
      {"wrapper whose child keeps the pipes", ready + "sleep 600\necho never"},
      {"silent after done",
       ready + "cat >/dev/null\necho '{\"perSource\":{\"microphone\":{\"receivedSamples\":8000},"
               "\"system\":{\"receivedSamples\":8000}},\"type\":\"done\"}'\nsleep 600"},
  };
  for (const Case& c : cases) {
    const Result r = transcribe({"--timeout", "2", "--system", audio, "--microphone", audio,
                                 "--service", fake_service("quiet.sh", c.body)});
    EXPECT_EQ(r.status, 1) << c.what << "\n" << r.err;
    EXPECT_LT(r.seconds, 6.0) << c.what;
    EXPECT_NE(r.err.find("within 2 s"), std::string::npos) << c.what << "\n" << r.err;
  }
}

// Lost output ends the client at once with status 1: a full disk with a
// message, a reader that went away quietly. The stand-in service answers
// init with ready and a sentence, then lives on without a word: the client
// must not wait for it (its timeout is the default 60 s), also in a format
// that writes nothing before the end.
TEST(Transcribe, LostOutputEndsTheClientAtOnce) {
  const std::string audio = short_wav("lost.wav");
  const std::string service = fake_service(
      "lost.sh", "read line\necho '" + kReady + "'\n" +
                     "echo '{\"continues\":false,\"endedAtSample\":7000,\"final\":true,"
                     "\"finalizedAtSample\":8000,\"source\":\"system\",\"sourceSequence\":0,"
                     "\"startedAtSample\":0,\"text\":\" hello\",\"type\":\"sentence\"}'\n"
                     "exec sleep 600");
  const std::vector<std::string> session = {"--service", service, "--system", audio,
                                            "--microphone", audio};
  const Result full = transcribe(session, "/dev/full");
  EXPECT_EQ(full.status, 1) << full.err;
  EXPECT_NE(full.err.find("cannot write the output: No space left on device"), std::string::npos)
      << full.err;
  EXPECT_LT(full.seconds, 10.0);

  for (const char* format : {"text", "srt"}) {
    std::vector<std::string> args = session;
    args.insert(args.end(), {"--format", format});
    const Result closed = transcribe(args, "| true");
    EXPECT_EQ(closed.status, 1) << format << "\n" << closed.err;
    EXPECT_EQ(closed.err, "") << format;
    EXPECT_LT(closed.seconds, 10.0) << format;
  }
}

// Two sources: the microphone's utterance closes first but starts later.
// The file formats put the cues in order of start time; text and jsonl
// keep the order in which the service wrote them.
TEST(Transcribe, CuesInOrderOfStartTime) {
  const std::string audio = short_wav("cues.wav");
  const std::string service = fake_service(
      "cues.sh",
      "read line\necho '" + kReady + "'\ncat >/dev/null\n" +
          "echo '{\"continues\":false,\"endedAtSample\":7000,\"final\":true,\"finalizedAtSample\":8000,"
          "\"source\":\"microphone\",\"sourceSequence\":0,\"startedAtSample\":4000,\"text\":\" later\","
          "\"type\":\"sentence\"}'\n"
          "echo '{\"continues\":false,\"endedAtSample\":7500,\"final\":true,\"finalizedAtSample\":8000,"
          "\"source\":\"system\",\"sourceSequence\":0,\"startedAtSample\":0,\"text\":\" earlier\","
          "\"type\":\"sentence\"}'\n"
          "echo '{\"perSource\":{\"microphone\":{\"receivedSamples\":8000},"
          "\"system\":{\"receivedSamples\":8000}},\"type\":\"done\"}'");
  auto run = [&](const std::string& format) {
    const Result r = transcribe({"--service", service, "--format", format, "--language", "de",
                                 "--system", audio, "--microphone", audio});
    EXPECT_EQ(r.status, 0) << format << "\n" << r.err;
    return r;
  };
  const Result text = run("text");
  EXPECT_EQ(text.out,
            "[00:00.25 -> 00:00.43] microphone: later\n[00:00.00 -> 00:00.46] system: earlier\n");
  // The default model is English-only: the language is ignored, and the
  // user is told so once.
  EXPECT_NE(text.err.find("English-only model: --language de is ignored"), std::string::npos)
      << text.err;
  EXPECT_EQ(text.err.find("English-only"), text.err.rfind("English-only")) << text.err;
  EXPECT_EQ(run("srt").out,
            "1\n00:00:00,000 --> 00:00:00,468\nsystem: earlier\n\n"
            "2\n00:00:00,250 --> 00:00:00,437\nmicrophone: later\n\n");
  EXPECT_EQ(run("vtt").out,
            "WEBVTT\n\n00:00:00.000 --> 00:00:00.468\nsystem: earlier\n\n"
            "00:00:00.250 --> 00:00:00.437\nmicrophone: later\n\n");
  const json doc = json::parse(run("json").out);
  ASSERT_EQ(doc["sentences"].size(), 2u);
  EXPECT_EQ(doc["sentences"][0]["text"], "earlier");
  EXPECT_EQ(doc["sources"][0], (json{{"name", "microphone"}, {"duration", 0.5}}));
  const auto jsonl = events(run("jsonl").out);
  ASSERT_EQ(jsonl.size(), 4u);
  EXPECT_EQ(jsonl[1]["text"], " later");
}

// --output: the file appears, whole, only when the run succeeds; a failed
// run leaves an older file as it was and no temporary file behind.
TEST(Transcribe, OutputFileAppearsOnlyOnSuccess) {
  const std::string dir = temp_path("out");
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string file = dir + "/call.srt";
  const std::string system = kSamples + "/system.wav";

  const Result ok = transcribe({"--format", "srt", "--output", file, "--system", system});
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "");
  EXPECT_EQ(read_text(file).rfind("1\n00:00:", 0), 0u) << read_text(file);

  std::ofstream(file) << "older\n";
  const std::string dies = fake_service(
      "dies.sh", "read line\necho '{\"protocolVersion\":2,\"sources\":[\"system\"],\"type\":\"ready\"}'\n"
                 "read line\nkill -9 $$");
  const Result failed = transcribe({"--output", file, "--system", system, "--service", dies});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(read_text(file), "older\n");
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) files += entry.is_regular_file();
  EXPECT_EQ(files, 1u) << "a temporary file was left behind";

  const Result unwritable = transcribe({"--output", dir + "/no/such/dir/x.srt", "--system", system});
  EXPECT_EQ(unwritable.status, 1);
  EXPECT_NE(unwritable.err.find("cannot write " + dir + "/no/such/dir/x.srt"), std::string::npos)
      << unwritable.err;
}

// A service that recognises one long utterance writes nothing meanwhile:
// with utterances in hand and processor time used it is working, and
// --timeout does not end it; asleep, or busy with nothing in hand, it is
// given up at the timeout. Each stand-in is silent for at least 3 s after
// the last audio, three times the timeout, then finishes the session.
TEST(Transcribe, TimeoutSparesAServiceThatIsWorking) {
  const std::string audio = short_wav("patient.wav");
  auto progress = [](int pending) {
    return "echo '{\"perSource\":{\"system\":{\"pendingSamples\":" +
           std::to_string(pending * 8000) + ",\"pendingSegments\":" + std::to_string(pending) +
           ",\"receivedSamples\":8000}},\"processedThroughSample\":0,\"type\":\"progress\"}'\n";
  };
  const std::string burn = "while [ $SECONDS -lt 4 ]; do :; done\n";
  const std::string sleep = "sleep 4\n";
  struct Case {
    const char* what;
    int pending;
    std::string silence;
    bool given_up;
  };
  const Case cases[] = {
      {"working on an utterance", 1, burn, false},
      {"asleep with an utterance in hand", 1, sleep, true},
      {"busy with nothing in hand", 0, burn, true},
  };
  for (const Case& c : cases) {
    const std::string path = temp_path("patient.sh");
    // init, then the audio and end-source, each answered with progress.
    std::ofstream(path) << "#!/bin/bash\nread line\n"
                        << R"(echo '{"protocolVersion":2,"sources":["system"],"type":"ready"}')" << "\n"
                        << "read line\n" << progress(c.pending) << "read line\n" << progress(c.pending)
                        << "SECONDS=0\n" << c.silence
                        << R"(echo '{"perSource":{"system":{"receivedSamples":8000}},"type":"done"}')" << "\n";
    chmod(path.c_str(), 0755);
    const Result r = transcribe({"--timeout", "1", "--system", audio, "--service", path});
    EXPECT_EQ(r.status, c.given_up ? 1 : 0) << c.what << "\n" << r.err;
    if (c.given_up)
      EXPECT_NE(r.err.find("did not answer within 1 s after the last audio"), std::string::npos)
          << c.what << "\n" << r.err;
  }
}

// What the user gave cannot be used: the message names it, in the client's
// words (no log lines of the speech library), and the status says so.
TEST(Transcribe, UnusableModelsAndOutputsAreNamed) {
  const std::string empty = temp_path("empty.bin"), dir = temp_path("models");
  std::ofstream(empty).close();
  std::filesystem::create_directories(dir);
  const std::string system = kSamples + "/system.wav";
  struct Case {
    std::vector<std::string> args;
    std::string stdout_to;
    std::string message;
  };
  const Case cases[] = {
      {{"--system", system, "--model", empty}, "",
       "cannot use " + empty + " as the speech model: it is empty\n"},
      {{"--system", system, "--model", dir}, "", "cannot read " + dir + ": it is a directory\n"},
      {{"--devices"}, "/dev/full", "cannot write the output: No space left on device\n"},
      {{"--help"}, "/dev/full", "cannot write the output: No space left on device\n"},
  };
  for (const Case& c : cases) {
    const Result r = transcribe(c.args, c.stdout_to);
    EXPECT_EQ(r.status, 1) << c.args[0] << "\n" << r.err;
    EXPECT_EQ(r.err, "varden-asr-transcribe: " + c.message) << c.args[0];
  }
}

TEST(Transcribe, Version) {
  const Result r = transcribe({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(std::regex_match(r.out, std::regex(R"(varden-asr-transcribe \d+\.\d+\.\d+\n)"))) << r.out;
}

}  // namespace

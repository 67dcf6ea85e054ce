// The client program end to end: it starts the real service (or a stand-in
// script where a misbehaving service is needed) and is judged by its output
// and exit status.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

#include "input/file_source.h"
#include "testkit/held_service.h"
#include "testkit/interactive_child.h"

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

// 16 kHz audio in a format of libsndfile; `samples` interleaved.
void write_sound(const std::string& path, const std::vector<short>& samples, int format,
                 int channels) {
  SF_INFO info{};
  info.samplerate = 16000;
  info.channels = channels;
  info.format = format;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_TRUE(file) << sf_strerror(nullptr);
  sf_write_short(file, samples.data(), static_cast<sf_count_t>(samples.size()));
  sf_close(file);
}

void write_wav(const std::string& path, const std::vector<short>& samples,
               int format = SF_FORMAT_WAV | SF_FORMAT_PCM_16) {
  write_sound(path, samples, format, 1);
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

// Asked for, provisional text is the service's to send: jsonl passes its
// events through as they are, and text, not on a terminal, keeps the
// sentences alone, as without it.
TEST(Transcribe, PartialsPassThroughJsonlAndLeaveTextAlone) {
  const std::string log = temp_path("partials.jsonl");
  const std::string tee = fake_service(
      "tee-partials.sh", sh_quoted(VARDEN_DEFAULT_SERVICE) + " \"$@\" | tee " + sh_quoted(log));
  const std::vector<std::string> audio = {"--block-samples", "1600", "--system", kSamples + "/system.wav",
                                          "--microphone", kSamples + "/microphone.wav"};
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.end(), audio.begin(), audio.end());
    return args;
  };
  const Result jsonl = transcribe(with({"--service", tee, "--format", "jsonl", "--partials", "on"}));
  ASSERT_EQ(jsonl.status, 0) << jsonl.err;
  EXPECT_EQ(jsonl.out, read_text(log));
  EXPECT_EQ(events(jsonl.out).front()["partialResults"], true);
  const Result plain = transcribe(with({"--format", "jsonl"}));
  EXPECT_FALSE(events(plain.out).front().contains("partialResults"));

  const Result text_on = transcribe(with({"--partials", "on"}));
  const Result text_off = transcribe(with({}));
  ASSERT_EQ(text_on.status, 0) << text_on.err;
  EXPECT_EQ(text_on.out, text_off.out);
}

// In real time the last block cannot go before the clock has run the length
// of the audio, however fast the machine.
TEST(Transcribe, RealtimePacingCompletesTheSession) {
  const Result r = transcribe({"--realtime", "--format", "srt", "--block-samples", "4000",
                               "--microphone", kSamples + "/system.wav"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("1\n00:00:", 0), 0u) << r.out;
  EXPECT_NE(r.out.find(" --> "), std::string::npos);
  EXPECT_GE(r.seconds, read_wav(kSamples + "/system.wav").size() / 16000.0);
}

const std::string kReady = R"({"protocolVersion":2,"sources":["system","microphone"],"type":"ready"})";
const std::string kDone = R"({"perSource":{"microphone":{"receivedSamples":8000},"system":{"receivedSamples":8000}},"type":"done"})";

// Half a second of quiet audio: one block, sent without waiting for the
// service to acknowledge it, so a stand-in service need not answer audio.
std::string short_wav(const std::string& name) {
  const std::string path = temp_path(name);
  write_wav(path, std::vector<short>(8000, 0));
  return path;
}

// How long a whole session with a stand-in service that answers at once
// takes here and now: the time limits of the tests below are multiples of
// it, so that they hold however busy the machine is.
double reference_seconds() {
  const std::string audio = short_wav("reference.wav");
  const std::string service = fake_service(
      "prompt.sh", "read line\necho '" + kReady + "'\ncat >/dev/null\necho '" + kDone + "'");
  const Result r = transcribe({"--service", service, "--system", audio, "--microphone", audio});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.seconds;
}

// A --timeout in whole seconds of at least `factor` reference sessions.
int timeout_of(double factor, double reference) {
  return std::max(1, static_cast<int>(std::ceil(factor * reference)));
}

TEST(Transcribe, FailuresReachTheUser) {
  const std::string not_a_model = temp_path("not-a-model.bin");
  std::ofstream(not_a_model) << "not a model\n";
  const std::string system = kSamples + "/system.wav";
  // Four seconds of sound whose encoding breaks half-way.
  const std::string broken = temp_path("broken.flac");
  std::vector<short> tone(64000);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<short>(8000 * std::sin(i * 0.05));
  write_wav(broken, tone, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
  {
    std::fstream io(broken, std::ios::in | std::ios::out | std::ios::binary);
    io.seekg(0, std::ios::end);
    io.seekp(static_cast<long>(io.tellg()) / 2);
    for (int i = 0; i < 2000; ++i) io.put(static_cast<char>(i * 7));
  }
  // A stand-in must answer init within the timeout.
  const std::string timeout = std::to_string(timeout_of(4, reference_seconds()));
  const std::string within = " within " + timeout + " s";
  // Longer than any timeout above: a session that must fail while sending.
  const std::string long_quiet = temp_path("long-quiet.wav");
  write_wav(long_quiet, std::vector<short>(16000 * (std::stoi(timeout) + 30), 0));
  const std::string deaf = fake_service(
      "deaf.sh", "read line\n"
                 "echo '{\"protocolVersion\":2,\"sources\":[\"system\"],\"type\":\"ready\"}'\n"
                 "cat >/dev/null  # keeps its output open, answers nothing");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"no audio", {}, 2, "give at least one audio file"},
      {"bad option", {"--system", system, "--speed", "2"}, 2, "unknown argument '--speed'"},
      {"unreadable audio", {"--system", not_a_model}, 1, "cannot read audio file"},
      {"a directory for audio", {"--system", kSamples}, 1, "': it is a directory"},
      {"audio that breaks part-way", {"--system", broken}, 3,
       "warning: audio file '" + broken + "' is cut short: reading stopped at 00:0"},
      {"an empty model name", {"--system", system, "--model", ""}, 2, "--model needs a file name"},
      {"a missing model, found before any audio is read",
       {"--system", not_a_model, "--model", temp_path("missing.bin")}, 1,
       "cannot read the speech model " + temp_path("missing.bin") + ": No such file or directory"},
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
       {"--system", system, "--timeout", timeout, "--service", deaf},
       1, "the speech service did not answer the audio sent" + within},
      {"service stops answering while audio is sent in real time",
       {"--system", long_quiet, "--realtime", "--timeout", timeout, "--service", deaf},
       1, "the speech service did not answer the audio sent" + within},
      {"service stops reading (two blocks overfill the pipe)",
       {"--system", system, "--timeout", timeout, "--service",
        fake_service("stuck.sh", "read line\n"
                                 "echo '{\"protocolVersion\":2,\"sources\":[\"system\"],\"type\":\"ready\"}'\n"
                                 "exec sleep 600")},
       1, "the speech service stopped reading its input for " + timeout + " s"},
      {"service never answers",
       {"--system", system, "--timeout", timeout, "--service", fake_service("mute.sh", "exec sleep 600")},
       1, "the speech service did not answer init" + within},
      {"service refuses work beyond its backlog",
       {"--system", system, "--service",
        fake_service("backlog.sh", "read line\n"
                                   "echo '{\"protocolVersion\":2,\"sources\":[\"system\"],\"type\":\"ready\"}'\n"
                                   "read line\n"
                                   "echo '{\"code\":\"fatal\",\"message\":\"Recognition backlog exceeded\",\"type\":\"error\"}'\n"
                                   "exit 1")},
       1, "the speech service reported an error: Recognition backlog exceeded (fatal)"},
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

// A service that answers init, then stays silent while it lives: it must be
// given up once its timeout has passed, with status 1, also when it is a
// wrapper whose child (not exec'd) holds the pipes.
TEST(Transcribe, QuietServiceAfterTheLastAudioIsGivenUp) {
  const std::string audio = short_wav("quiet.wav");
  const double reference = reference_seconds();
  const int timeout = timeout_of(4, reference);
  const std::string ready = "read line\necho '" + kReady + "'\n";
  struct Case {
    const char* what;
    std::string body;
  };
  const Case cases[] = {
      {"silent", ready + "exec sleep 600"},
      {"wrapper whose child keeps the pipes", ready + "sleep 600\necho never"},
      {"silent after done",
       ready + "cat >/dev/null\necho '" + kDone + "'\nsleep 600"},
  };
  for (const Case& c : cases) {
    const Result r = transcribe({"--timeout", std::to_string(timeout), "--system", audio,
                                 "--microphone", audio, "--service", fake_service("quiet.sh", c.body)});
    EXPECT_EQ(r.status, 1) << c.what << "\n" << r.err;
    // The timeout, then no more than another to end it (the stand-in lives 600 s).
    EXPECT_LT(r.seconds, reference + 2 * timeout) << c.what;
    EXPECT_NE(r.err.find("within " + std::to_string(timeout) + " s"), std::string::npos)
        << c.what << "\n" << r.err;
  }
}

// Lost output ends the client at once with status 1: a full disk with a
// message, a reader that went away quietly. The stand-in service answers
// init with ready and a sentence, then lives on without a word: the client
// must not wait for it (nor for its timeout, twenty reference sessions),
// also in a format that writes nothing before the end.
TEST(Transcribe, LostOutputEndsTheClientAtOnce) {
  const std::string audio = short_wav("lost.wav");
  const double reference = reference_seconds();
  const int timeout = timeout_of(20, reference);
  const std::string service = fake_service(
      "lost.sh", "read line\necho '" + kReady + "'\n" +
                     "echo '{\"continues\":false,\"endedAtSample\":7000,\"final\":true,"
                     "\"finalizedAtSample\":8000,\"source\":\"system\",\"sourceSequence\":0,"
                     "\"startedAtSample\":0,\"text\":\" hello\",\"type\":\"sentence\"}'\n"
                     "exec sleep 600");
  const std::vector<std::string> session = {"--service", service, "--system", audio,
                                            "--microphone", audio, "--timeout",
                                            std::to_string(timeout)};
  const Result full = transcribe(session, "/dev/full");
  EXPECT_EQ(full.status, 1) << full.err;
  EXPECT_NE(full.err.find("cannot write the output: No space left on device"), std::string::npos)
      << full.err;
  EXPECT_LT(full.seconds, timeout / 2.0);

  for (const char* format : {"text", "srt"}) {
    std::vector<std::string> args = session;
    args.insert(args.end(), {"--format", format});
    const Result closed = transcribe(args, "| true");
    EXPECT_EQ(closed.status, 1) << format << "\n" << closed.err;
    EXPECT_EQ(closed.err, "") << format;
    EXPECT_LT(closed.seconds, timeout / 2.0) << format;
  }
}

// A session that fails still shows every sentence the service gave: the
// echo check, which holds a microphone sentence until no system sentence
// can make it an echo, hands it on before the error is reported.
TEST(Transcribe, SentencesGivenBeforeAFailureAreWritten) {
  const std::string audio = short_wav("failed.wav");
  const std::string service = fake_service(
      "failed.sh", "read line\necho '" + kReady + "'\n" +
                       "echo '{\"continues\":false,\"endedAtSample\":7000,\"final\":true,"
                       "\"finalizedAtSample\":8000,\"source\":\"microphone\",\"sourceSequence\":0,"
                       "\"startedAtSample\":4000,\"text\":\" call seven\",\"type\":\"sentence\"}'\n"
                       "echo '{\"code\":\"fatal\",\"message\":\"Recognition backlog exceeded\",\"type\":\"error\"}'\n"
                       "exit 1");
  for (const char* check : {"on", "off"}) {
    const Result r = transcribe({"--service", service, "--system", audio, "--microphone", audio,
                                 "--echo-check", check});
    EXPECT_EQ(r.status, 1) << check << "\n" << r.err;
    EXPECT_EQ(r.out, "[00:00.25 -> 00:00.43] microphone: call seven\n") << check;
    EXPECT_NE(r.err.find("reported an error: Recognition backlog exceeded (fatal)"), std::string::npos)
        << check << "\n" << r.err;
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
          "echo '" + kDone + "'");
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

// An --output that is one of the audio files, by its name, a symlink, a hard
// link or with a channel, is refused as a mistake before anything is read:
// the audio stays as it was.
TEST(Transcribe, AnOutputThatIsAnInputIsRefused) {
  const std::string dir = temp_path("self");
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string audio = dir + "/self.wav";
  std::filesystem::copy_file(kSamples + "/microphone.wav", audio);
  std::filesystem::create_symlink(audio, dir + "/link.txt");
  std::filesystem::create_hard_link(audio, dir + "/hard.txt");
  const std::string before = read_text(audio);
  const std::vector<std::string> cases[] = {
      {"--microphone", audio, "--output", audio},
      {"--system", kSamples + "/system.wav", "--microphone", audio, "--output", dir + "/link.txt"},
      {"--microphone", audio, "--output", dir + "/hard.txt"},
      {"--system", audio + ":1", "--output", dir + "/./self.wav"},
  };
  for (const auto& args : cases) {
    const Result r = transcribe(args);
    EXPECT_EQ(r.status, 2) << args.back() << "\n" << r.err;
    EXPECT_NE(r.err.find("is the audio file " + audio + ": the transcript would overwrite it"),
              std::string::npos) << r.err;
    EXPECT_EQ(read_text(audio), before) << args.back();
  }
}

// Interrupted while the service still recognises: the client ends by the
// same signal, the service's process group and the unfinished --output
// with it.
TEST(Transcribe, ASignalEndsTheClientTheServiceAndTheUnfinishedOutput) {
  const std::string audio = short_wav("signal.wav");
  const std::string dir = temp_path("signal");
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    std::filesystem::remove_all(dir);
    testkit::HeldService service(dir + "/service");
    std::filesystem::create_directories(dir + "/out");
    testkit::InteractiveChild client(
        VARDEN_TRANSCRIBE_BINARY, {"--service", service.program(), "--timeout", "3600", "--output",
                                   dir + "/out/call.txt", "--system", audio});
    ASSERT_TRUE(service.wait_input_closed()) << client.err();
    ASSERT_TRUE(service.holding());
    EXPECT_FALSE(std::filesystem::is_empty(dir + "/out"));  // the output being written
    client.send_signal(sig);
    const auto r = client.finish(120);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, sig) << r.err;
    EXPECT_TRUE(service.wait_gone());
    EXPECT_TRUE(std::filesystem::is_empty(dir + "/out"));
  }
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
  // A wrapper that does not exec: the work is its child's.
  const std::string child_burns = "bash -c 'while [ $SECONDS -lt 4 ]; do :; done'\n";
  // Past ten times the timeout without a word (no recognition has shown a
  // speed yet): livelocked, not slow.
  const std::string forever = "while :; do :; done\n";
  struct Case {
    const char* what;
    int pending;
    std::string silence;
    bool given_up;
  };
  const Case cases[] = {
      {"working on an utterance", 1, burn, false},
      {"working behind a wrapper", 1, child_burns, false},
      {"asleep with an utterance in hand", 1, sleep, true},
      {"busy with nothing in hand", 0, burn, true},
      {"looping for good with an utterance in hand", 1, forever, true},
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
      {{"--system", system, "--model", dir}, "", "cannot read the speech model " + dir + ": it is a directory\n"},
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
  // The version, the commit, the backends the service loads (the processor's
  // always), and how the processor backend is built.
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(^varden-asr-transcribe \d+\.\d+\.\d+\n)"))) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\nCommit: \S+\n)"))) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\nBackends: (.*, )?CPU(,.*)?\n)"))) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\n(Processor backend: one|Picked for this processor: \w+))"))) << r.out;
}

}  // namespace

namespace {

// The sentences of a jsonl run, in the order written.
std::vector<json> sentence_events(const std::string& jsonl) {
  std::vector<json> out;
  for (const json& e : events(jsonl))
    if (e["type"] == "sentence") out.push_back(e);
  return out;
}

// Standard input and a FIFO give the session that the same file gives.
TEST(Transcribe, PipedAudioGivesWhatTheFileGives) {
  const std::string file = kSamples + "/microphone.wav";
  const Result direct = transcribe({"--format", "jsonl", "--microphone", file});
  ASSERT_EQ(direct.status, 0) << direct.err;
  ASSERT_FALSE(sentence_events(direct.out).empty());

  const std::string fifo = temp_path("in.fifo");
  ::unlink(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string client = sh_quoted(VARDEN_TRANSCRIBE_BINARY) + " --format jsonl --microphone ";
  struct Case {
    const char* what;
    std::string command;
  };
  const Case cases[] = {
      {"standard input", "cat " + sh_quoted(file) + " | " + client + "-"},
      {"FIFO", "cat " + sh_quoted(file) + " > " + sh_quoted(fifo) + " & " + client + sh_quoted(fifo)},
  };
  for (const Case& c : cases) {
    const std::string out = temp_path("piped.jsonl"), err = temp_path("piped.err");
    const int rc = std::system(
        ("bash -c " + sh_quoted(c.command + " >" + sh_quoted(out) + " 2>" + sh_quoted(err))).c_str());
    EXPECT_EQ(WEXITSTATUS(rc), 0) << c.what << "\n" << read_text(err);
    EXPECT_EQ(read_text(err), "") << c.what;
    EXPECT_EQ(sentence_events(read_text(out)), sentence_events(direct.out)) << c.what;
    EXPECT_EQ(events(read_text(out)).back(), events(direct.out).back()) << c.what;
  }
}

// A file cut short is transcribed as far as it can be read, exactly as the
// readable part alone would be; a warning names the file and the time, the
// exit status is 3, and --output keeps the transcript.
TEST(Transcribe, CutFilesAreTranscribedAsFarAsTheyGo) {
  const auto speech = read_wav(kSamples + "/system.wav");
  ASSERT_GT(speech.size(), 64000u);
  for (const char* kind : {"wav", "flac"}) {
    const std::string whole = temp_path(std::string("whole.") + kind);
    write_sound(whole, speech,
                (kind == std::string("wav") ? SF_FORMAT_WAV : SF_FORMAT_FLAC) | SF_FORMAT_PCM_16, 1);
    const std::string bytes = read_text(whole);
    const std::string cut = temp_path(std::string("cut.") + kind);
    std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() * 7 / 10);

    // What can be read of it, as a whole file of its own.
    std::vector<short> readable;
    {
      varden::transcribe::FileSource source("system", cut);
      std::vector<int16_t> buffer(speech.size());
      buffer.resize(source.read(buffer.data(), buffer.size()));
      readable.assign(buffer.begin(), buffer.end());
    }
    ASSERT_GT(readable.size(), speech.size() / 2) << kind;
    const std::string part = temp_path(std::string("part-") + kind + ".wav");
    write_wav(part, readable);

    const std::string output = temp_path(std::string("cut-") + kind + ".jsonl");
    const Result r = transcribe({"--format", "jsonl", "--output", output, "--system", cut});
    EXPECT_EQ(r.status, 3) << kind << "\n" << r.err;
    EXPECT_NE(r.err.find("varden-asr-transcribe: warning: audio file '" + cut +
                         "' is cut short: reading stopped at 00:"),
              std::string::npos)
        << r.err;
    const Result reference = transcribe({"--format", "jsonl", "--system", part});
    ASSERT_EQ(reference.status, 0) << reference.err;
    EXPECT_FALSE(sentence_events(reference.out).empty()) << kind;
    EXPECT_EQ(sentence_events(read_text(output)), sentence_events(reference.out)) << kind;
    EXPECT_EQ(events(read_text(output)).back(), events(reference.out).back()) << kind;
  }
}

// The samples of every audio message of one source in a jsonl log of what
// the service was sent.
std::vector<short> audio_sent(const std::string& log, const std::string& source) {
  std::vector<short> out;
  for (const json& m : events(log)) {
    if (m["type"] != "audio" || m["source"] != source) continue;
    const std::string pcm = m["pcm"];
    std::vector<unsigned char> bytes(pcm.size());
    EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(pcm.data()),
                    static_cast<int>(pcm.size()));
    const size_t count = m["sampleCount"];
    for (size_t i = 0; i < count; ++i)
      out.push_back(static_cast<short>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
  }
  return out;
}

std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) out.push_back(entry.path());
  std::sort(out.begin(), out.end());
  return out;
}

// --record keeps what the service was sent, one file per source, and a
// second run beside the first replaces nothing. The sources here are the
// two channels of one stereo file, on one timeline.
TEST(Transcribe, RecordKeepsWhatWasSentAndChannelsAreSources) {
  auto system = read_wav(kSamples + "/system.wav"), microphone = read_wav(kSamples + "/microphone.wav");
  const size_t frames = std::max(system.size(), microphone.size());
  system.resize(frames);
  microphone.resize(frames);
  const std::string call = temp_path("call.wav");
  std::vector<short> both;
  for (size_t i = 0; i < frames; ++i) both.insert(both.end(), {system[i], microphone[i]});
  write_sound(call, both, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2);
  const std::string dir = temp_path("recorded");
  std::filesystem::remove_all(dir);
  const std::string log = temp_path("sent.jsonl");
  const std::string tee = fake_service(
      "tee.sh", "tee " + sh_quoted(log) + " | " + sh_quoted(VARDEN_DEFAULT_SERVICE) + " \"$@\"");
  const Result r = transcribe({"--service", tee, "--format", "jsonl", "--block-samples", "7000",
                               "--record", dir, "--system", call + ":left", "--microphone",
                               call + ":2"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto recorded = files_in(dir);
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_NE(recorded[0].find("/microphone-"), std::string::npos) << recorded[0];
  EXPECT_NE(recorded[1].find("/system-"), std::string::npos) << recorded[1];
  // Both sources: the microphone is recorded as sent, after the echo
  // canceller; the system audio passes it unchanged.
  EXPECT_EQ(read_wav(recorded[0]), audio_sent(read_text(log), "microphone"));
  EXPECT_EQ(read_wav(recorded[0]).size(), microphone.size());
  EXPECT_EQ(read_wav(recorded[1]), system);
  EXPECT_EQ(read_wav(recorded[1]), audio_sent(read_text(log), "system"));

  // Each channel as a source gives what the same audio as a file of its own gives.
  const std::string system_file = temp_path("system.wav"), microphone_file = temp_path("microphone.wav");
  write_wav(system_file, system);
  write_wav(microphone_file, microphone);
  const Result apart = transcribe({"--format", "jsonl", "--block-samples", "7000", "--system",
                                   system_file, "--microphone", microphone_file});
  ASSERT_EQ(apart.status, 0) << apart.err;
  auto sorted = [](std::vector<json> s) {
    std::sort(s.begin(), s.end(), [](const json& a, const json& b) { return a.dump() < b.dump(); });
    return s;
  };
  EXPECT_EQ(sorted(sentence_events(r.out)), sorted(sentence_events(apart.out)));
  ASSERT_FALSE(sentence_events(r.out).empty());

  const Result again = transcribe({"--record", dir, "--system", short_wav("again.wav")});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(files_in(dir).size(), 3u);
}

// Whether a WAV file's RIFF and data chunk sizes agree with its length, as
// a strict reader needs (libsndfile itself would read past a size of 0).
bool wav_header_is_whole(const std::string& path) {
  const std::string b = read_text(path);
  auto u32 = [&](size_t at) {
    return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 |
           uint32_t(uint8_t(b[at + 2])) << 16 | uint32_t(uint8_t(b[at + 3])) << 24;
  };
  if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || u32(4) != b.size() - 8) return false;
  for (size_t at = 12; at + 8 <= b.size(); at += 8 + u32(at + 4))
    if (b.compare(at, 4, "data") == 0) return u32(at + 4) == b.size() - at - 8;
  return false;
}

// A client killed mid-session leaves recordings that read up to the last
// block it took: the stand-in service kills the client after five blocks.
TEST(Transcribe, RecordingOfAKilledClientStillReads) {
  const std::string dir = temp_path("recorded");
  std::filesystem::remove_all(dir);
  const std::string service = fake_service(
      "killer.sh", "read line\necho '" + kReady + "'\n" +
                       "for i in 1 2 3 4 5; do read line; done\nkill -9 $PPID");
  const std::string audio = kSamples + "/system.wav";
  // Without the echo canceller both recordings are the file's own samples.
  const Result r = transcribe({"--service", service, "--realtime", "--block-samples", "1600",
                               "--echo-cancel", "off", "--record", dir, "--system", audio,
                               "--microphone", audio});
  EXPECT_NE(r.status, 0);
  const auto speech = read_wav(audio);
  const auto recorded = files_in(dir);
  ASSERT_EQ(recorded.size(), 2u);
  for (const std::string& path : recorded) {
    const auto samples = read_wav(path);
    // Five messages were taken: at least two blocks of each source.
    EXPECT_GE(samples.size(), 2u * 1600) << path;
    EXPECT_LT(samples.size(), speech.size()) << path;
    EXPECT_EQ(samples.size() % 1600, 0u) << path;
    EXPECT_TRUE(wav_header_is_whole(path)) << path;
    EXPECT_TRUE(std::equal(samples.begin(), samples.end(), speech.begin())) << path;
  }
}

}  // namespace

// The client's live mode end to end: varden-asr-transcribe --capture against
// a private PulseAudio server that each test starts, with speech played into
// its speakers and written into its microphone, judged by the sentences,
// their timestamps and the exit status.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "testkit/child.h"
#include "testkit/echo_scene.h"
#include "testkit/echo_score.h"
#include "testkit/held_service.h"
#include "testkit/interactive_child.h"
#include "testkit/microphone_feed.h"
#include "testkit/sound_server.h"
#include "testkit/wav.h"
#include "testkit/word_errors.h"

using nlohmann::json;
using testkit::MicrophoneFeed;
using testkit::SoundServer;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kRate = 16000;
const std::string kCapturing = "varden-asr-transcribe: capturing ";

std::string clip(const std::string& name) { return testkit::shared_path("audio/synth/" + name); }

std::string reference_text(const std::string& name) {
  std::ifstream in(testkit::shared_path("audio/synth/transcripts.tsv"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind(name + "\t", 0) == 0) return line.substr(name.size() + 1);
  return "";
}

std::vector<std::string> model_args() {
  return {"--model", testkit::speech_model(), "--vad", testkit::vad_model()};
}

std::vector<json> sentences_of(const std::string& jsonl, const std::string& source) {
  std::vector<json> out;
  for (const json& e : testkit::parse_events(jsonl))
    if (e["type"] == "sentence" && e["source"] == source) out.push_back(e);
  return out;
}

double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

constexpr double kTolerance = 0.15;
void expect_bracketed(double got, double earliest, double latest, double slack = kTolerance);

class LiveModeTest : public testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<SoundServer>();
    if (!server_->started()) {
      if (std::getenv("VARDEN_REQUIRE_SOUND_SERVER"))
        FAIL() << "cannot start a PulseAudio server: " << server_->failure();
      GTEST_SKIP() << "cannot start a PulseAudio server: " << server_->failure();
    }
    feed_ = std::make_unique<MicrophoneFeed>(server_->microphone_fifo());
    ASSERT_TRUE(feed_->open());
  }
  void TearDown() override {
    feed_.reset();
    server_.reset();
  }

  std::unique_ptr<testkit::InteractiveChild> client(std::vector<std::string> args) const {
    const auto models = model_args();
    args.insert(args.end(), models.begin(), models.end());
    return std::make_unique<testkit::InteractiveChild>(VARDEN_TRANSCRIBE_BINARY, args, server_->env());
  }

  // Where the service puts the first sentence of a clip sent as a file.
  static uint64_t file_start(const std::string& name) {
    const auto r = testkit::run_child(VARDEN_TRANSCRIBE_BINARY,
                                      [&] {
                                        auto a = model_args();
                                        a.insert(a.end(), {"--format", "jsonl", "--microphone", clip(name)});
                                        return a;
                                      }(),
                                      "");
    const auto s = sentences_of(r.out, "microphone");
    EXPECT_EQ(r.exit_status, 0) << r.err;
    return s.empty() ? 0 : s.front()["startedAtSample"].get<uint64_t>();
  }

  // Plays `wav` into the speakers and returns once the speakers' monitor,
  // which is what the capture records as the system audio, carries a sample
  // louder than `level`: when it was read (nullopt if it never came within
  // `timeout`), and the player to reap. The sound server may take a while
  // to pass a new stream on to the monitor; this is when the sound really
  // comes out of the speakers.
  std::pair<pid_t, std::optional<Clock::time_point>> play_until_heard(const std::string& wav, int level,
                                                                      std::chrono::seconds timeout) {
    const std::string fifo = std::string(VARDEN_TEST_TMP) + "/live_monitor.fifo";
    std::filesystem::remove(fifo);
    if (mkfifo(fifo.c_str(), 0600) != 0) return {-1, std::nullopt};
    // Opened for reading first, so that parec's open for writing succeeds.
    const int in = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const pid_t recorder = server_->record_monitor(fifo, 10);
    const pid_t player = server_->play(wav);
    std::optional<Clock::time_point> heard;
    const auto deadline = Clock::now() + timeout;
    int16_t block[160];
    size_t carry = 0;  // bytes of an odd-sized read, kept for the next
    while (in >= 0 && !heard && Clock::now() < deadline) {
      pollfd p{in, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = read(in, reinterpret_cast<char*>(block) + carry, sizeof block - carry);
      if (n <= 0) continue;
      const size_t bytes = carry + static_cast<size_t>(n);
      for (size_t i = 0; i < bytes / 2 && !heard; ++i)
        if (std::abs(block[i]) > level) heard = Clock::now();
      carry = bytes % 2;
      if (carry) std::memmove(block, reinterpret_cast<char*>(block) + bytes - 1, 1);
    }
    SoundServer::stop_recording(recorder);
    if (in >= 0) close(in);
    std::filesystem::remove(fifo);
    return {player, heard};
  }

  // A fresh server and microphone, as each test starts with.
  void fresh_server() {
    feed_.reset();
    server_ = std::make_unique<SoundServer>();
    ASSERT_TRUE(server_->started()) << server_->failure();
    feed_ = std::make_unique<MicrophoneFeed>(server_->microphone_fifo());
    ASSERT_TRUE(feed_->open());
  }

  // A sentence of `source` in the service's output that says the words of
  // `clip`, starting where the test placed the clip: no earlier than the
  // capture's start (t0) and no later than the client's launch allow.
  void expect_heard(const std::string& jsonl, const std::string& source, const std::string& name,
                    Clock::time_point launched, Clock::time_point t0, Clock::time_point earliest,
                    Clock::time_point latest, double slack = kTolerance) {
    SCOPED_TRACE(source + " " + name);
    static std::map<std::string, uint64_t> starts;
    if (!starts.count(name)) starts[name] = file_start(name);
    const double offset = starts[name] / kRate;
    std::optional<json> best;
    double best_rate = 2;
    for (const json& s : sentences_of(jsonl, source)) {
      const double rate = testkit::WordErrors::of(reference_text(name), s["text"]).rate();
      if (rate < best_rate) best = s, best_rate = rate;
    }
    ASSERT_TRUE(best && best_rate <= 0.5) << "not heard: " << jsonl;
    std::printf("%s heard on the %s: \"%s\", word errors %.0f%%\n", name.c_str(), source.c_str(),
                (*best)["text"].get<std::string>().c_str(), 100 * best_rate);
    expect_bracketed((*best)["startedAtSample"].get<uint64_t>() / kRate, seconds_between(t0, earliest) + offset,
                     seconds_between(launched, latest) + offset, slack);
  }

  std::unique_ptr<SoundServer> server_;
  std::unique_ptr<MicrophoneFeed> feed_;
};

// Sentence positions are compared with where the test played the speech,
// on the same clock, plus where the service puts the speech of the same
// clip read from a file. Each is bracketed by what the test saw, so that a
// busy machine widens the bracket instead of failing the test: no earlier
// than the test's clock says (the capture started before the client said
// so, and the sound cannot come before it was sent), no later than the last
// moment the sound can have begun (paplay ends only after playing the whole
// clip), counted from the client's launch. The slack, 0.15 s, is the clip's
// speech meeting the detector's 32 ms windows at another phase (one window)
// and the capture's placement of its first audio (a few ms measured).
void expect_bracketed(double got, double earliest, double latest, double slack) {
  EXPECT_GE(got, earliest - slack) << "latest " << latest;
  EXPECT_LE(got, latest + slack) << "earliest " << earliest;
  std::printf("sentence starts %.3f s, bracket [%.3f, %.3f] s\n", got, earliest, latest);
}

double clip_seconds(const std::string& name) { return testkit::read_wav(clip(name)).size() / kRate; }

// A 1 kHz tone: its onset is easy to find to the sample.
std::vector<int16_t> tone(double seconds) {
  std::vector<int16_t> s(static_cast<size_t>(seconds * kRate));
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 1000 * i / kRate));
  return s;
}

// The first loud sample of a recorded file, in seconds; -1 if none.
double onset_of(const std::vector<int16_t>& audio) {
  for (size_t i = 0; i < audio.size(); ++i)
    if (std::abs(audio[i]) > 2000) return i / kRate;
  return -1;
}

// The files that --record wrote into `dir`, by source.
std::map<std::string, std::vector<int16_t>> recorded(const std::string& dir) {
  std::map<std::string, std::vector<int16_t>> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename();
    out[name.substr(0, name.find('-'))] = testkit::read_wav(entry.path());
  }
  return out;
}

TEST_F(LiveModeTest, BothSourcesAreTranscribedOnTheCaptureTimeline) {
  const std::string spoken = "synth_001.wav", played = "synth_009.wav";
  const auto duration = 7;
  const auto launched = Clock::now();
  auto c = client({"--capture", "microphone,system", "--format", "jsonl", "--duration",
                   std::to_string(duration)});
  ASSERT_TRUE(c->wait_for_err(kCapturing, 120)) << c->err();
  const auto t0 = Clock::now();
  EXPECT_NE(c->err().find("capturing microphone (mic) and system (speakers.monitor)"), std::string::npos)
      << c->err();

  std::this_thread::sleep_until(t0 + std::chrono::milliseconds(1000));
  const auto said = feed_->say(testkit::read_wav(clip(spoken)));
  std::this_thread::sleep_until(t0 + std::chrono::milliseconds(3500));
  const auto started_playing = Clock::now();
  const pid_t player = server_->play(clip(played));
  EXPECT_EQ(SoundServer::wait_played(player), 0);
  const auto played_by = Clock::now() - std::chrono::microseconds(std::llround(clip_seconds(played) * 1e6));

  const auto r = c->finish(120);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const auto events = testkit::parse_events(r.out);
  ASSERT_FALSE(events.empty());
  // Both sources end at the duration, to the sample.
  EXPECT_EQ(events.back(),
            (json{{"type", "done"},
                  {"perSource", {{"microphone", {{"receivedSamples", duration * 16000}}},
                                 {"system", {{"receivedSamples", duration * 16000}}}}}}));

  struct Expect {
    const char* source;
    std::string clip;
    Clock::time_point earliest, latest;  // when the sound began, as the test knows it
  };
  // The feed writes the microphone's first sample at `said` itself.
  for (const Expect& e : {Expect{"microphone", spoken, said, said},
                          Expect{"system", played, started_playing, played_by}}) {
    SCOPED_TRACE(e.source);
    const auto sentences = sentences_of(r.out, e.source);
    ASSERT_EQ(sentences.size(), 1u) << r.out;
    const double offset = file_start(e.clip) / kRate;
    expect_bracketed(sentences[0]["startedAtSample"].get<uint64_t>() / kRate,
                     seconds_between(t0, e.earliest) + offset, seconds_between(launched, e.latest) + offset);
    const auto errors = testkit::WordErrors::of(reference_text(e.clip), sentences[0]["text"]);
    EXPECT_LE(errors.rate(), 0.5) << sentences[0]["text"];
  }
}

TEST_F(LiveModeTest, CtrlCMidUtteranceLosesNothing) {
  const std::string words = "synth_014.wav";  // five words over 2.2 s
  const auto launched = Clock::now();
  // Said into the microphone: its feed writes every sample of the words in
  // turn, where a player on a busy machine may fall silent half-way.
  auto c = client({"--capture", "microphone", "--format", "jsonl"});
  ASSERT_TRUE(c->wait_for_err(kCapturing, 120)) << c->err();
  const auto t0 = Clock::now();
  std::this_thread::sleep_until(t0 + std::chrono::milliseconds(1000));
  const auto said = feed_->say(testkit::read_wav(clip(words)));
  // The stop comes in the middle of the words, however late they are heard:
  // once the service has received a second of audio past their start (its
  // speech-start and progress, passed through).
  std::optional<uint64_t> speech_from;
  for (bool heard = false; !heard;) {
    const auto line = c->read_line(120);
    ASSERT_TRUE(line) << c->err();
    const json event = json::parse(*line);
    if (event["type"] == "speech-start") speech_from = event["startedAtSample"].get<uint64_t>();
    if (event["type"] == "progress" && speech_from)
      heard = event["perSource"]["microphone"]["receivedSamples"].get<uint64_t>() >= *speech_from + 16000;
  }
  const auto stopped = Clock::now();
  c->send_signal(SIGINT);

  const auto r = c->finish(120);
  const auto ended = Clock::now();
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const auto events = testkit::parse_events(r.out);
  ASSERT_FALSE(events.empty());
  ASSERT_EQ(events.back()["type"], "done") << r.out;
  // Everything up to the stop was sent; nothing beyond the client's life.
  const uint64_t received = events.back()["perSource"]["microphone"]["receivedSamples"].get<uint64_t>();
  EXPECT_GE(received / kRate, seconds_between(t0, stopped) - kTolerance);
  EXPECT_LE(received / kRate, seconds_between(launched, ended));
  // The utterance was cut at the end of the audio and still recognised.
  const auto sentences = sentences_of(r.out, "microphone");
  ASSERT_EQ(sentences.size(), 1u) << r.out;
  const double offset = file_start(words) / kRate;
  expect_bracketed(sentences[0]["startedAtSample"].get<uint64_t>() / kRate,
                   seconds_between(t0, said) + offset, seconds_between(launched, said) + offset);
  EXPECT_EQ(sentences[0]["finalizedAtSample"].get<uint64_t>(), received);
  EXPECT_FALSE(sentences[0]["text"].get<std::string>().empty());
}

// Ctrl-C, SIGTERM and SIGHUP: the first stops the capture and lets the
// session finish, the second ends the client at once, the service's process
// group with it. The stand-in service never finishes recognising, so there
// is always a wait for the second signal to cut short; the client's own
// timeout is far beyond any wait of the test.
TEST_F(LiveModeTest, ASecondSignalEndsAtOnce) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    testkit::HeldService service(std::string(VARDEN_TEST_TMP) + "/live_second_signal");
    const auto launched = Clock::now();
    auto c = client({"--capture", "microphone", "--service", service.program(), "--timeout", "3600"});
    ASSERT_TRUE(service.wait_started()) << c->err();
    ASSERT_TRUE(c->wait_for_err(kCapturing, 120)) << c->err();
    // The reference: how long this client takes to start a capture here.
    const double start_up = seconds_between(launched, Clock::now());

    c->send_signal(sig);
    // A stop that loses nothing: every sample sent was announced by end-source.
    ASSERT_TRUE(service.wait_input_closed()) << c->err();
    const std::string received = service.received();
    const size_t slash = received.find('/');
    ASSERT_NE(slash, std::string::npos) << received;
    EXPECT_EQ(received.substr(received.find(' ') + 1, slash - received.find(' ') - 1),
              received.substr(slash + 1)) << received;
    ASSERT_TRUE(service.holding());

    c->send_signal(sig);
    const auto sent = Clock::now();
    const auto r = c->finish(120);
    const double ending = seconds_between(sent, Clock::now());
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 128 + sig) << r.err;
    EXPECT_TRUE(service.wait_gone());
    // Ending is a kill and an exit: far less than starting a capture.
    EXPECT_LT(ending, start_up) << "start-up took " << start_up << " s";
  }
}

// On a terminal, the client ended by a second Ctrl-C clears its progress
// line, so that the shell's prompt does not continue on it.
TEST_F(LiveModeTest, ASecondCtrlCClearsTheProgressLine) {
  std::vector<std::string> args = {VARDEN_TRANSCRIBE_BINARY, "--capture", "microphone"};
  for (const std::string& a : model_args()) args.push_back(a);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int terminal = -1;
  const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    for (const auto& [key, value] : server_->env()) setenv(key.c_str(), value.c_str(), 1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // What the terminal shows, read until `done` holds or the client has
  // closed it; a stuck client is given 60 s.
  std::string shown;
  auto read_until = [&](auto done) {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!done() && Clock::now() < deadline) {
      pollfd p{terminal, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = read(terminal, buf, sizeof buf);
      if (n <= 0) return;
      shown.append(buf, static_cast<size_t>(n));
    }
  };
  // The progress line is up once the service answers the capture's audio.
  read_until([&] { return shown.find("backlog") != std::string::npos; });
  ASSERT_NE(shown.find("backlog"), std::string::npos) << shown;
  // The service is held, so that the stop the first Ctrl-C asks for is still
  // waiting for it when the second comes.
  pid_t service = 0;
  std::ifstream(("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children")) >>
      service;
  ASSERT_GT(service, 0);
  kill(service, SIGSTOP);
  kill(pid, SIGINT);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  kill(pid, SIGINT);
  read_until([] { return false; });
  int status = 0;
  waitpid(pid, &status, 0);
  close(terminal);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status;
  const std::string clear = "\r\033[K";
  ASSERT_GE(shown.size(), clear.size());
  EXPECT_EQ(shown.substr(shown.size() - clear.size()), clear) << shown.substr(shown.size() > 200 ? shown.size() - 200 : 0);
}

TEST_F(LiveModeTest, DevicesAndErrorsTheUserCanActOn) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::vector<std::string> says;  // in standard output for status 0, standard error otherwise
  };
  auto env = server_->env();
  auto no_server = env;
  no_server["PULSE_SERVER"] = "unix:" + server_->microphone_fifo() + ".nothing-here";
  const Case cases[] = {
      {"list of devices", {"--list-devices"}, env, 0,
       {"  mic               Microphone  [default microphone]\n",
        "  speakers.monitor  Monitor of Speakers  [default system]\n"}},
      {"a device that does not exist", {"--capture", "microphone,system", "--system-device", "hdmi"},
       env, 1,
       {"varden-asr-transcribe: there is no sound device named 'hdmi' to capture the system from "
        "(see --list-devices)\n"}},
      {"no sound server", {"--capture", "microphone"}, no_server, 1,
       {"varden-asr-transcribe: cannot connect to the sound server: "}},
      {"no sound server to list", {"--list-devices"}, no_server, 1,
       {"varden-asr-transcribe: cannot connect to the sound server: "}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto args = k.args;
    const auto models = model_args();
    args.insert(args.end(), models.begin(), models.end());
    const auto r = testkit::run_child(VARDEN_TRANSCRIBE_BINARY, args, "", k.env, 30);
    EXPECT_EQ(r.exit_status, k.status) << r.err;
    for (const auto& text : k.says)
      EXPECT_NE((k.status == 0 ? r.out : r.err).find(text), std::string::npos) << r.out << r.err;
  }
}

// A sound server that goes away mid-capture and does not come back within
// the wait (--reconnect) ends both sources: what was recorded is transcribed
// and kept (--record), and the exit status (3) and a warning say that the
// capture was cut short.
TEST_F(LiveModeTest, ASoundServerThatGoesAwayCutsTheCaptureShort) {
  const std::string dir = std::string(VARDEN_TEST_TMP) + "/live_cut_short_recorded";
  std::filesystem::remove_all(dir);
  auto c = client({"--capture", "microphone,system", "--format", "jsonl", "--record", dir, "--reconnect", "1"});
  ASSERT_TRUE(c->wait_for_err(kCapturing, 30)) << c->err();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  feed_.reset();
  server_.reset();

  const auto r = c->finish(120);
  EXPECT_EQ(r.exit_status, 3) << r.err;
  EXPECT_NE(r.err.find("reconnecting for up to 1.00 s"), std::string::npos) << r.err;
  for (const char* source : {"microphone", "system"})
    EXPECT_NE(r.err.find(std::string("varden-asr-transcribe: warning: the capture of the ") + source +
                         " is cut short at 00:0"),
              std::string::npos)
        << r.err;
  // The end is said once, for the whole capture, after the wait: no source
  // "goes on".
  const size_t ends = r.err.find("the sound server went away (", r.err.find("reconnecting for up to"));
  ASSERT_NE(ends, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("; the capture ends here\n", ends), r.err.find(")", ends) + 1) << r.err;
  EXPECT_EQ(r.err.find("ends here", r.err.find("ends here") + 1), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("goes on"), std::string::npos) << r.err;
  const auto events = testkit::parse_events(r.out);
  ASSERT_FALSE(events.empty());
  ASSERT_EQ(events.back()["type"], "done") << r.out;
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename();
    const std::string source = name.substr(0, name.find('-'));
    EXPECT_EQ(testkit::read_wav(entry.path()).size(),
              events.back()["perSource"][source]["receivedSamples"].get<size_t>())
        << name;
    ++files;
  }
  EXPECT_EQ(files, 2u);
}

TEST_F(LiveModeTest, WhenTheSystemDeviceGoesTheMicrophoneGoesOn) {
  // Both captured, through the echo stage; then the speakers go away. The
  // microphone's audio must go on reaching the service as it is recorded:
  // its count in the service's progress events grows by 3 s while the
  // capture runs (a hang guard of a minute), not all at once at the stop.
  auto c = client({"--capture", "microphone,system", "--format", "jsonl"});
  ASSERT_TRUE(c->wait_for_err(kCapturing, 30)) << c->err();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  ASSERT_EQ(server_->pactl({"unload-module", "module-null-sink"}), 0);
  ASSERT_TRUE(c->wait_for_err("the system ends here", 60)) << c->err();
  std::optional<uint64_t> first;
  uint64_t last = 0;
  const auto deadline = Clock::now() + std::chrono::minutes(1);
  while ((!first || last < *first + 3 * 16000) && Clock::now() < deadline) {
    const auto line = c->read_line(1);
    if (!line) continue;
    const json event = json::parse(*line);
    if (event["type"] != "progress") continue;
    last = event["perSource"]["microphone"]["receivedSamples"].get<uint64_t>();
    if (!first) first = last;
  }
  ASSERT_TRUE(first) << c->err();
  EXPECT_GE(last, *first + 3 * 16000) << c->err();
  c->send_signal(SIGINT);
  const auto r = c->finish(120);
  EXPECT_EQ(r.exit_status, 0) << r.err;
}

TEST_F(LiveModeTest, TheFarEndIsHeardOnceOnLoudspeakers) {
  // A loudspeaker call: the far end plays into the speakers, and the
  // microphone, started with it, hears the user and the far end's echo
  // (5 ms late in the scene, plus what the sound server's two paths and
  // the test's start add: the client measures some 130-140 ms here). With
  // the canceller the microphone transcript says the far end's words no
  // more; without it, it does.
  testkit::EchoSceneSettings settings = testkit::EchoScene::drawn(21, 12);
  settings.delay_ms = 5;
  settings.echo_db = -4;
  settings.double_talk = 0;
  const testkit::EchoScene scene = testkit::EchoScene::make(settings);
  const std::string far_end = std::string(VARDEN_TEST_TMP) + "/live_far_end.wav";
  testkit::write_wav(far_end, scene.system);
  const double seconds = static_cast<double>(scene.system.size()) / kRate + 2;
  // The far end's first loud sample, by which the test sees it play.
  int loud = 0;
  for (int16_t x : scene.system) loud = std::max(loud, std::abs(static_cast<int>(x)));
  size_t first_loud = 0;
  while (std::abs(static_cast<int>(scene.system[first_loud])) <= loud / 2) ++first_loud;

  std::map<std::string, testkit::EchoScore> scores;
  for (const char* cancel : {"on", "off"}) {
    SCOPED_TRACE(cancel);
    if (scores.size() > 0) fresh_server();
    auto c = client({"--capture", "microphone,system", "--format", "json", "--echo-cancel", cancel,
                     "--duration", std::to_string(seconds)});
    ASSERT_TRUE(c->wait_for_err(kCapturing, 30)) << c->err();
    const auto t0 = Clock::now();
    std::this_thread::sleep_until(t0 + std::chrono::milliseconds(500));
    // The microphone hears the far end once it comes out of the speakers:
    // from the moment the monitor carries its first loud sample, the scene's
    // microphone track goes on from the same position, sample for sample.
    // What it skips is the stretch before that moment, quiet but for the
    // noise floor and the echo's first milliseconds.
    const auto started = Clock::now();
    const auto [player, heard_at] = play_until_heard(far_end, loud * 2 / 5, std::chrono::seconds(30));
    ASSERT_TRUE(heard_at) << "the far end never reached the speakers' monitor";
    std::printf("the far end's first loud sample was heard %.3f s after it was started (%.3f s into it)\n",
                seconds_between(started, *heard_at), static_cast<double>(first_loud) / kRate);
    const double far_began = seconds_between(t0, *heard_at) - static_cast<double>(first_loud) / kRate;
    const auto skipped = static_cast<size_t>(
        std::max(0.0, seconds_between(t0, Clock::now()) - far_began) * kRate);
    ASSERT_LT(skipped, scene.near.front().start) << "the microphone would miss the user's first words";
    const auto said = feed_->say({scene.microphone.begin() + static_cast<std::ptrdiff_t>(skipped),
                                  scene.microphone.end()});
    EXPECT_EQ(SoundServer::wait_played(player), 0);
    const auto r = c->finish(180);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // The scene's utterances where the capture's timeline has them.
    testkit::EchoScene placed = scene;
    const auto offset = static_cast<uint64_t>(seconds_between(t0, said) * kRate) - skipped;
    for (auto* talker : {&placed.far, &placed.near})
      for (auto& u : *talker) u.start += offset, u.end += offset;
    const auto heard = testkit::heard_sentences(r.out);
    scores[cancel] = testkit::EchoScore::of(placed, heard);
    // The system audio lands where the far end played; the microphone's
    // placement is checked by the echo being cancelled at all.
    for (const auto& h : heard) {
      if (h.source != "system") continue;
      EXPECT_NEAR(h.start, static_cast<double>(placed.far.front().start) / kRate, 0.5);
      break;
    }
    std::printf("echo cancellation %s: far-end words repeated by the microphone %zu of %zu, "
                "near-end WER %.1f%%, system WER %.1f%%\n%s",
                cancel, scores[cancel].duplicated, scores[cancel].far_words,
                100 * scores[cancel].near.rate(), 100 * scores[cancel].system.rate(), r.err.c_str());
  }
  EXPECT_GT(scores["off"].duplicated, 0u) << "the scene has no echo to cancel";
  // The scene's far end says 8 words, and without the canceller most of
  // them come back (5-7 of 8 measured). With it, one word may still come
  // back around the moment the delay estimate settles and the canceller
  // starts again (seen in about one run in five on a busy machine); more
  // than that is a canceller that does not work.
  EXPECT_LE(scores["on"].duplicated, 1u);
  EXPECT_LT(scores["on"].duplicated, scores["off"].duplicated);
  EXPECT_LE(scores["on"].near.rate(), scores["off"].near.rate());
}

// The client stopped (SIGSTOP) for 2.5 s, or the sound server: the server
// (or the device's buffer) keeps the audio meanwhile, so nothing is lost and
// nothing moves. A tone said into the microphone and one played into the
// speakers after the stall land where they were played, and what --record
// kept is as long as the capture, both sources alike.
TEST_F(LiveModeTest, AStallOfTheClientOrTheServerMovesNothing) {
  const std::string beep = std::string(VARDEN_TEST_TMP) + "/live_stall_tone.wav";
  testkit::write_wav(beep, tone(0.3));
  for (const std::string who : {"client", "server"}) {
    SCOPED_TRACE(who);
    if (who == "server") fresh_server();
    const std::string dir = std::string(VARDEN_TEST_TMP) + "/live_stall_" + who;
    std::filesystem::remove_all(dir);
    const auto launched = Clock::now();
    auto c = client({"--capture", "microphone,system", "--format", "jsonl", "--record", dir, "--echo-cancel", "off"});
    ASSERT_TRUE(c->wait_for_err(kCapturing, 120)) << c->err();
    const auto t0 = Clock::now();
    std::this_thread::sleep_until(t0 + std::chrono::milliseconds(1000));
    const pid_t stalled = who == "client" ? c->pid() : server_->pid();
    kill(stalled, SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    kill(stalled, SIGCONT);
    const auto resumed = Clock::now();
    std::this_thread::sleep_until(resumed + std::chrono::milliseconds(700));
    const auto said = feed_->say(tone(0.3));
    std::this_thread::sleep_until(said + std::chrono::milliseconds(500));
    const auto started_playing = Clock::now();
    const pid_t player = server_->play(beep);
    EXPECT_EQ(SoundServer::wait_played(player), 0);
    const auto played_by = Clock::now() - std::chrono::milliseconds(300);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto stopped = Clock::now();
    c->send_signal(SIGINT);
    const auto r = c->finish(120);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err.find("of audio lost"), std::string::npos) << r.err;

    auto files = recorded(dir);
    ASSERT_EQ(files.size(), 2u);
    struct Expect {
      const char* source;
      Clock::time_point earliest, latest;
      double slack;  // as in the capture's own tests: paplay's buffering for the speakers
    };
    for (const Expect& e : {Expect{"microphone", said, said, 0.06}, Expect{"system", started_playing, played_by, 0.15}}) {
      SCOPED_TRACE(e.source);
      const auto& audio = files[e.source];
      const double at = onset_of(audio);
      const double earliest = seconds_between(t0, e.earliest), latest = seconds_between(launched, e.latest);
      EXPECT_GE(at, earliest - e.slack);
      EXPECT_LE(at, latest + e.slack);
      // As long as the capture, from its start to the stop.
      const double length = audio.size() / kRate;
      EXPECT_GE(length, seconds_between(t0, stopped) - 0.1) << r.err;
      EXPECT_LE(length, seconds_between(launched, stopped) + 0.1);
      std::printf("%s stall, %s: tone at %.3f s, bracket [%.3f, %.3f]; recorded %.3f s of a capture of [%.3f, %.3f] s\n",
                  who.c_str(), e.source, at, earliest, latest, length, seconds_between(t0, stopped),
                  seconds_between(launched, stopped));
    }
    EXPECT_NEAR(double(files["microphone"].size()), double(files["system"].size()), 0.1 * kRate);
  }
}

// The microphone and the system audio follow the server's defaults when the
// user switches them (a headset plugged in, the output moved to headphones):
// what is said into the new input and played into the new output a second
// after the switch is transcribed, on the right source, at the right time,
// and so is what came before it.
TEST_F(LiveModeTest, TheCaptureFollowsTheDefaultDevices) {
  MicrophoneFeed headset(server_->add_microphone("headset"));
  ASSERT_TRUE(headset.open());
  ASSERT_TRUE(server_->add_speakers("phones"));
  const std::string before_mic = "synth_001.wav", before_sys = "synth_009.wav";
  const std::string after_mic = "synth_014.wav", after_sys = "synth_002.wav";
  const auto launched = Clock::now();
  auto c = client({"--capture", "microphone,system", "--format", "jsonl"});
  ASSERT_TRUE(c->wait_for_err(kCapturing, 120)) << c->err();
  const auto t0 = Clock::now();
  std::this_thread::sleep_until(t0 + std::chrono::milliseconds(500));
  const auto said = feed_->say(testkit::read_wav(clip(before_mic)));
  const auto started_playing = Clock::now();
  pid_t player = server_->play(clip(before_sys));
  EXPECT_EQ(SoundServer::wait_played(player), 0);
  const auto played_by = Clock::now() - std::chrono::microseconds(std::llround(clip_seconds(before_sys) * 1e6));

  ASSERT_EQ(server_->pactl({"set-default-source", "headset"}), 0);
  ASSERT_EQ(server_->pactl({"set-default-sink", "phones"}), 0);
  const auto switched = Clock::now();
  EXPECT_TRUE(c->wait_for_err("microphone: the default input is now headset (was mic)", 30)) << c->err();
  EXPECT_TRUE(c->wait_for_err("system: the default output is now phones, recording its monitor phones.monitor", 30))
      << c->err();
  std::this_thread::sleep_until(switched + std::chrono::milliseconds(1000));
  const auto said_after = headset.say(testkit::read_wav(clip(after_mic)));
  const auto started_after = Clock::now();
  player = server_->play(clip(after_sys), "phones");
  EXPECT_EQ(SoundServer::wait_played(player), 0);
  const auto played_after_by = Clock::now() - std::chrono::microseconds(std::llround(clip_seconds(after_sys) * 1e6));
  headset.drain();
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  c->send_signal(SIGINT);
  const auto r = c->finish(120);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  expect_heard(r.out, "microphone", before_mic, launched, t0, said, said);
  expect_heard(r.out, "system", before_sys, launched, t0, started_playing, played_by);
  expect_heard(r.out, "microphone", after_mic, launched, t0, said_after, said_after);
  // The new speakers' audio has been measured up to 0.1 s before paplay
  // started playing it: a wider slack.
  expect_heard(r.out, "system", after_sys, launched, t0, started_after, played_after_by, 0.3);
  EXPECT_NE(r.err.find("of silence at "), std::string::npos) << r.err;
}

// The default input unplugged with another input present: the capture goes
// on from the one the server takes as its default now.
TEST_F(LiveModeTest, UnpluggingTheDefaultInputFollowsToTheNext) {
  int module = -1;
  auto headset = std::make_unique<MicrophoneFeed>(server_->add_microphone("headset", &module));
  ASSERT_TRUE(headset->open());
  ASSERT_EQ(server_->pactl({"set-default-source", "headset"}), 0);
  const std::string before = "synth_001.wav", after = "synth_014.wav";
  const auto launched = Clock::now();
  auto c = client({"--capture", "microphone", "--format", "jsonl"});
  ASSERT_TRUE(c->wait_for_err(kCapturing, 120)) << c->err();
  EXPECT_NE(c->err().find("capturing microphone (headset)"), std::string::npos) << c->err();
  const auto t0 = Clock::now();
  std::this_thread::sleep_until(t0 + std::chrono::milliseconds(500));
  const auto said = headset->say(testkit::read_wav(clip(before)));
  headset->drain();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  ASSERT_EQ(server_->pactl({"unload-module", std::to_string(module)}), 0);
  const auto unplugged = Clock::now();
  headset.reset();
  std::this_thread::sleep_until(unplugged + std::chrono::milliseconds(1000));
  const auto said_after = feed_->say(testkit::read_wav(clip(after)));
  feed_->drain();
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  c->send_signal(SIGINT);
  const auto r = c->finish(120);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.err.find("microphone: the device headset went away ("), std::string::npos) << r.err;
  expect_heard(r.out, "microphone", before, launched, t0, said, said);
  expect_heard(r.out, "microphone", after, launched, t0, said_after, said_after);
}

// A sound server that crashes and is started again: the client reconnects,
// the capture goes on on the same timeline, and the session ends as usual.
TEST_F(LiveModeTest, ASoundServerRestartLosesOnlyTheOutage) {
  const std::string before = "synth_001.wav", after = "synth_014.wav", played = "synth_009.wav";
  const auto launched = Clock::now();
  auto c = client({"--capture", "microphone,system", "--format", "jsonl"});
  ASSERT_TRUE(c->wait_for_err(kCapturing, 120)) << c->err();
  const auto t0 = Clock::now();
  std::this_thread::sleep_until(t0 + std::chrono::milliseconds(500));
  const auto said = feed_->say(testkit::read_wav(clip(before)));
  feed_->drain();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  feed_.reset();
  server_->crash();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  ASSERT_TRUE(server_->restart()) << server_->failure();
  feed_ = std::make_unique<MicrophoneFeed>(server_->microphone_fifo());
  ASSERT_TRUE(feed_->open());
  ASSERT_TRUE(c->wait_for_err("reconnected to the sound server after ", 30)) << c->err();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto said_after = feed_->say(testkit::read_wav(clip(after)));
  const auto started_playing = Clock::now();
  const pid_t player = server_->play(clip(played));
  EXPECT_EQ(SoundServer::wait_played(player), 0);
  const auto played_by = Clock::now() - std::chrono::microseconds(std::llround(clip_seconds(played) * 1e6));
  feed_->drain();
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  c->send_signal(SIGINT);
  const auto r = c->finish(120);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.err.find("the sound server went away ("), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("cut short"), std::string::npos) << r.err;
  const size_t back = r.err.find("reconnected to the sound server after ");
  std::printf("%s\n", r.err.substr(back, r.err.find('\n', back) - back).c_str());
  expect_heard(r.out, "microphone", before, launched, t0, said, said);
  expect_heard(r.out, "microphone", after, launched, t0, said_after, said_after);
  expect_heard(r.out, "system", played, launched, t0, started_playing, played_by);
}

}  // namespace

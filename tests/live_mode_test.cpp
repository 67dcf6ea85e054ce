// The client's live mode end to end: varden-asr-transcribe --capture against
// a private PulseAudio server that each test starts, with speech played into
// its speakers and written into its microphone, judged by the sentences,
// their timestamps and the exit status.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "testkit/child.h"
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
constexpr double kTolerance = 0.15;

void expect_bracketed(double got, double earliest, double latest) {
  EXPECT_GE(got, earliest - kTolerance) << "latest " << latest;
  EXPECT_LE(got, latest + kTolerance) << "earliest " << earliest;
  std::printf("sentence starts %.3f s, bracket [%.3f, %.3f] s\n", got, earliest, latest);
}

double clip_seconds(const std::string& name) { return testkit::read_wav(clip(name)).size() / kRate; }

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

}  // namespace

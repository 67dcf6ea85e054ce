// The client's live mode end to end: varden-asr-transcribe --capture against
// a private PulseAudio server that each test starts, with speech played into
// its speakers and written into its microphone, judged by the sentences,
// their timestamps and the exit status.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include "testkit/child.h"
#include "testkit/echo_scene.h"
#include "testkit/echo_score.h"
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

  // Whether something plays into the speakers (paplay's stream is there).
  bool playing() const {
    const auto r = testkit::run_child("/usr/bin/pactl", {"list", "short", "sink-inputs"}, "", server_->env());
    return r.exit_status == 0 && !r.out.empty();
  }

  std::unique_ptr<SoundServer> server_;
  std::unique_ptr<MicrophoneFeed> feed_;
};

// Sentence positions are compared with where the test played the speech,
// on the same clock, plus where the service puts the speech of the same
// clip read from a file. The tolerance, 0.15 s, is the sum of: the clip's
// speech meeting the detector's 32 ms windows at another phase (one
// window), the capture's placement of its first audio (a few ms measured),
// paplay's start (tens of ms) and the test learning of the capture's start
// from the client's standard error (a few ms).
constexpr double kTolerance = 0.15;

TEST_F(LiveModeTest, BothSourcesAreTranscribedOnTheCaptureTimeline) {
  const std::string spoken = "synth_001.wav", played = "synth_009.wav";
  const auto duration = 7;
  auto c = client({"--capture", "microphone,system", "--format", "jsonl", "--duration",
                   std::to_string(duration)});
  ASSERT_TRUE(c->wait_for_err(kCapturing, 30)) << c->err();
  const auto t0 = Clock::now();
  EXPECT_NE(c->err().find("capturing microphone (mic) and system (speakers.monitor)"), std::string::npos)
      << c->err();

  std::this_thread::sleep_until(t0 + std::chrono::milliseconds(1000));
  const auto said = feed_->say(testkit::read_wav(clip(spoken)));
  std::this_thread::sleep_until(t0 + std::chrono::milliseconds(3500));
  const auto started_playing = Clock::now();
  const pid_t player = server_->play(clip(played));
  EXPECT_EQ(SoundServer::wait_played(player), 0);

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
    Clock::time_point at;
  };
  for (const Expect& e : {Expect{"microphone", spoken, said}, Expect{"system", played, started_playing}}) {
    SCOPED_TRACE(e.source);
    const auto sentences = sentences_of(r.out, e.source);
    ASSERT_EQ(sentences.size(), 1u) << r.out;
    const double expected = seconds_between(t0, e.at) + file_start(e.clip) / kRate;
    const double got = sentences[0]["startedAtSample"].get<uint64_t>() / kRate;
    EXPECT_NEAR(got, expected, kTolerance);
    std::printf("%s: sentence starts %+.3f s from where it was played\n", e.source, got - expected);
    const auto errors = testkit::WordErrors::of(reference_text(e.clip), sentences[0]["text"]);
    EXPECT_LE(errors.rate(), 0.5) << sentences[0]["text"];
  }
}

TEST_F(LiveModeTest, CtrlCMidUtteranceLosesNothing) {
  auto c = client({"--capture", "system", "--format", "jsonl"});
  ASSERT_TRUE(c->wait_for_err(kCapturing, 30)) << c->err();
  const auto t0 = Clock::now();
  std::this_thread::sleep_until(t0 + std::chrono::milliseconds(1000));
  const auto started_playing = Clock::now();
  // Five words over 2.2 s; the stop comes in the middle of them.
  const pid_t player = server_->play(clip("synth_014.wav"));
  std::this_thread::sleep_until(started_playing + std::chrono::milliseconds(1300));
  c->send_signal(SIGINT);
  const auto stopped = Clock::now();
  SoundServer::wait_played(player);

  const auto r = c->finish(120);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const auto events = testkit::parse_events(r.out);
  ASSERT_FALSE(events.empty());
  ASSERT_EQ(events.back()["type"], "done") << r.out;
  // Everything up to the stop was sent, and nothing much after it.
  const uint64_t received = events.back()["perSource"]["system"]["receivedSamples"].get<uint64_t>();
  EXPECT_NEAR(received / kRate, seconds_between(t0, stopped), 0.25);
  // The utterance was cut at the end of the audio and still recognised.
  const auto sentences = sentences_of(r.out, "system");
  ASSERT_EQ(sentences.size(), 1u) << r.out;
  EXPECT_NEAR(sentences[0]["startedAtSample"].get<uint64_t>() / kRate,
              seconds_between(t0, started_playing) + file_start("synth_014.wav") / kRate, kTolerance)
      << r.err << r.out;
  EXPECT_EQ(sentences[0]["finalizedAtSample"].get<uint64_t>(), received);
  EXPECT_FALSE(sentences[0]["text"].get<std::string>().empty());
}

TEST_F(LiveModeTest, ASecondCtrlCEndsAtOnce) {
  auto c = client({"--capture", "microphone"});
  ASSERT_TRUE(c->wait_for_err(kCapturing, 30)) << c->err();
  c->send_signal(SIGINT);
  // Apart, as a user's two presses are: two pending signals are one.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  c->send_signal(SIGINT);
  const auto sent = Clock::now();
  const auto r = c->finish(30);
  EXPECT_EQ(r.exit_status, 130) << r.err;
  EXPECT_LT(seconds_between(sent, Clock::now()), 2.0);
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

TEST_F(LiveModeTest, TheFarEndIsHeardOnceOnLoudspeakers) {
  // A loudspeaker call: the far end plays into the speakers, and the
  // microphone, started with it, hears the user and the far end's echo
  // (80 ms late in the scene, plus whatever the two streams' buffering
  // adds). With the canceller the microphone transcript says the far end's
  // words no more; without it, it does.
  testkit::EchoSceneSettings settings = testkit::EchoScene::drawn(21, 12);
  settings.delay_ms = 80;
  settings.echo_db = -4;
  settings.double_talk = 0;
  const testkit::EchoScene scene = testkit::EchoScene::make(settings);
  const std::string far_end = std::string(VARDEN_TEST_TMP) + "/live_far_end.wav";
  testkit::write_wav(far_end, scene.system);
  const double seconds = static_cast<double>(scene.system.size()) / kRate + 2;

  std::map<std::string, testkit::EchoScore> scores;
  for (const char* cancel : {"on", "off"}) {
    SCOPED_TRACE(cancel);
    if (scores.size() > 0) {
      // A fresh server and microphone for each run, as each test has.
      feed_.reset();
      server_ = std::make_unique<SoundServer>();
      ASSERT_TRUE(server_->started()) << server_->failure();
      feed_ = std::make_unique<MicrophoneFeed>(server_->microphone_fifo());
      ASSERT_TRUE(feed_->open());
    }
    auto c = client({"--capture", "microphone,system", "--format", "json", "--echo-cancel", cancel,
                     "--duration", std::to_string(seconds)});
    ASSERT_TRUE(c->wait_for_err(kCapturing, 30)) << c->err();
    const auto t0 = Clock::now();
    std::this_thread::sleep_until(t0 + std::chrono::milliseconds(500));
    // The microphone starts once the far end plays: the echo of a sound
    // never comes before it.
    const pid_t player = server_->play(far_end);
    for (int tries = 0; tries < 1000 && !playing(); ++tries)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto said = feed_->say(scene.microphone);
    EXPECT_EQ(SoundServer::wait_played(player), 0);
    const auto r = c->finish(180);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // The scene's utterances where the capture's timeline has them.
    testkit::EchoScene placed = scene;
    const auto offset = static_cast<uint64_t>(seconds_between(t0, said) * kRate);
    for (auto* talker : {&placed.far, &placed.near})
      for (auto& u : *talker) u.start += offset, u.end += offset;
    const auto heard = testkit::heard_sentences(r.out);
    scores[cancel] = testkit::EchoScore::of(placed, heard);
    // On a starved machine the sound server may hand the speakers' monitor
    // over so late that the capture places the far end after its own echo:
    // then there is nothing a canceller can do, and the run shows nothing.
    for (const auto& h : heard) {
      if (h.source != "system") continue;
      const double late = h.start - static_cast<double>(placed.far.front().start) / kRate;
      if (late > 0.5)
        GTEST_SKIP() << "the system audio came " << late << " s late from the sound server";
      break;
    }
    std::printf("echo cancellation %s: far-end words repeated by the microphone %zu of %zu, "
                "near-end WER %.1f%%, system WER %.1f%%\n%s",
                cancel, scores[cancel].duplicated, scores[cancel].far_words,
                100 * scores[cancel].near.rate(), 100 * scores[cancel].system.rate(), r.err.c_str());
  }
  EXPECT_GT(scores["off"].duplicated, 0u) << "the scene has no echo to cancel";
  EXPECT_LE(scores["on"].duplicate_rate(), 0.05);
  EXPECT_LE(scores["on"].near.rate(), scores["off"].near.rate());
}

}  // namespace

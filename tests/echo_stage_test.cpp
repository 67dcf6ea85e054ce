// Echo cancellation of the microphone against the system audio: the stage
// on its own, and the client end to end over loudspeaker calls made from
// seeds (testkit::EchoScene), scored over the pooled words of a fixed set.

#include "echo/echo_stage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <cmath>
#include <map>
#include <random>

#include "testkit/child.h"
#include "testkit/echo_scene.h"
#include "testkit/echo_score.h"
#include "testkit/memory_source.h"

using namespace varden::transcribe;
using testkit::EchoScene;
using testkit::EchoScore;

namespace {

using testkit::MemorySource;

std::vector<int16_t> read_all(AudioSource& source, size_t block) {
  std::vector<int16_t> out, buffer(block);
  for (size_t n; (n = source.read(buffer.data(), block)) > 0;)
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

// Both sources through the stage, read side by side in blocks as the
// session reads them.
std::pair<std::vector<int16_t>, std::vector<int16_t>> through_stage(
    const std::vector<int16_t>& system, const std::vector<int16_t>& microphone, size_t block,
    std::vector<std::string>* notes = nullptr) {
  MemorySource sys("system", system), mic("microphone", microphone);
  EchoStage stage(sys, mic, EchoSettings{}, [&](const std::string& note) {
    if (notes) notes->push_back(note);
  });
  std::pair<std::vector<int16_t>, std::vector<int16_t>> out;
  std::vector<int16_t> buffer(block);
  bool more = true;
  while (more) {
    more = false;
    for (auto [source, into] : {std::pair{&stage.system(), &out.first},
                                std::pair{&stage.microphone(), &out.second}}) {
      const size_t n = source->read(buffer.data(), block);
      into->insert(into->end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
      more = more || n > 0;
    }
  }
  return out;
}

double energy(const std::vector<int16_t>& x, size_t from, size_t to) {
  double sum = 0;
  for (size_t i = from; i < std::min(to, x.size()); ++i) sum += static_cast<double>(x[i]) * x[i];
  return sum;
}

// The microphone over the far end's turns (and their tails) from `from` on.
double far_only_energy(const EchoScene& scene, const std::vector<int16_t>& microphone,
                       size_t from) {
  double sum = 0;
  for (const auto& far : scene.far) {
    if (far.start < from) continue;
    sum += energy(microphone, far.start, far.end + 4000);
  }
  return sum;
}

}  // namespace

TEST(EchoStage, SystemPassesUnchangedAndBothKeepTheirLength) {
  // Lengths that are not whole frames, either source the longer one.
  const EchoScene scene = EchoScene::make({.seed = 3, .seconds = 6});
  for (auto [system_length, microphone_length] :
       {std::pair<size_t, size_t>{scene.system.size() - 77, scene.microphone.size()},
        std::pair<size_t, size_t>{scene.system.size(), scene.microphone.size() - 1234},
        std::pair<size_t, size_t>{0, 999}, std::pair<size_t, size_t>{999, 0}}) {
    const std::vector<int16_t> system(scene.system.begin(),
                                      scene.system.begin() + static_cast<std::ptrdiff_t>(system_length));
    const std::vector<int16_t> microphone(
        scene.microphone.begin(), scene.microphone.begin() + static_cast<std::ptrdiff_t>(microphone_length));
    for (size_t block : {size_t{1600}, size_t{16000}, size_t{333}}) {
      const auto [sys_out, mic_out] = through_stage(system, microphone, block);
      EXPECT_EQ(sys_out, system) << "block " << block;
      EXPECT_EQ(mic_out.size(), microphone.size()) << "block " << block;
    }
  }
}

namespace {

// A source that counts what was read from it.
class CountingSource final : public AudioSource {
 public:
  CountingSource(std::string name, std::vector<int16_t> samples)
      : inner_(std::move(name), std::move(samples)) {}
  const std::string& name() const override { return inner_.name(); }
  size_t read(int16_t* out, size_t count) override {
    const size_t n = inner_.read(out, count);
    taken += n;
    return n;
  }
  size_t taken = 0;

 private:
  MemorySource inner_;
};

// Bursts of noise, half a second on, half off, from a seed.
std::vector<int16_t> bursts(size_t length, uint32_t seed) {
  std::mt19937 random(seed);
  std::normal_distribution<float> noise(0, 3000);
  std::vector<int16_t> out(length);
  for (size_t i = 0; i < length; ++i) out[i] = (i / 8000) % 2 ? static_cast<int16_t>(noise(random)) : 0;
  return out;
}

// The lag, from -300 to 300 samples, at which `b` over [from, to) best
// matches `a`: positive when `b` comes later.
int best_lag(const std::vector<int16_t>& a, const std::vector<int16_t>& b, size_t from, size_t to) {
  int best = 0;
  double best_sum = -1;
  for (int lag = -300; lag <= 300; ++lag) {
    double sum = 0;
    for (size_t i = from; i < to; ++i) {
      const auto j = static_cast<ptrdiff_t>(i) + lag;
      if (j >= 0 && static_cast<size_t>(j) < b.size()) sum += static_cast<double>(a[i]) * b[static_cast<size_t>(j)];
    }
    if (sum > best_sum) best_sum = sum, best = lag;
  }
  return best;
}

}  // namespace

TEST(EchoStage, TheMicrophoneKeepsItsTimelineToItsLastSample) {
  // The microphone comes back where it went in, in every window: unrelated
  // system audio (nothing to take out), its last samples included (the
  // input ends loud); and the user's turns of a call with an echo, whose
  // moving estimate restarts the canceller on the way.
  struct Case {
    const char* what;
    std::vector<int16_t> system, microphone;
    std::vector<std::pair<size_t, size_t>> windows;
  };
  Case clean{"no echo", bursts(16000 * 6 + 8000 + 4321, 1), bursts(16000 * 6 + 8000 + 4321, 2), {}};
  for (size_t from = 8000; from + 8000 <= clean.microphone.size(); from += 16000)
    clean.windows.emplace_back(from, from + 8000);
  const EchoScene scene = EchoScene::make(EchoScene::drawn(4, 12));
  Case call{"an echo", scene.system, scene.microphone, {}};
  for (const auto& near : scene.near)
    if (std::none_of(scene.far.begin(), scene.far.end(), [&](const auto& far) {
          return far.start < near.end && near.start < far.end + 8000;
        }))
      call.windows.emplace_back(near.start, near.end);
  ASSERT_FALSE(call.windows.empty());
  for (const Case& c : {clean, call}) {
    for (size_t block : {size_t{1600}, size_t{333}}) {
      SCOPED_TRACE(std::string(c.what) + ", block " + std::to_string(block));
      const auto mic_out = through_stage(c.system, c.microphone, block).second;
      ASSERT_EQ(mic_out.size(), c.microphone.size());
      for (const auto& [from, to] : c.windows)
        EXPECT_EQ(best_lag(c.microphone, mic_out, from, to), 0) << "window at " << from;
    }
  }
  // The last 112 samples, the canceller's own delay, are the input's.
  const auto mic_out = through_stage(clean.system, clean.microphone, 1600).second;
  const size_t n = mic_out.size();
  double both = 0, in = 0, out = 0;
  for (size_t i = n - EchoCanceller::kLatencySamples; i < n; ++i) {
    both += static_cast<double>(clean.microphone[i]) * mic_out[i];
    in += static_cast<double>(clean.microphone[i]) * clean.microphone[i];
    out += static_cast<double>(mic_out[i]) * mic_out[i];
  }
  EXPECT_GT(both / std::sqrt(in * out + 1), 0.5);
}

TEST(EchoStage, WhenOneSourceEndsTheOtherGoesOnAtItsOwnPace) {
  // Read side by side as the session reads them, each until it ends: the
  // stage never reads more than a block and two frames beyond what it
  // handed on, however long the other source goes on after the first ends.
  for (bool system_first : {true, false}) {
    const size_t short_length = 2 * 16000 + 77, long_length = 40 * 16000;
    CountingSource sys("system", bursts(system_first ? short_length : long_length, 3));
    CountingSource mic("microphone", bursts(system_first ? long_length : short_length, 4));
    EchoStage stage(sys, mic);
    const size_t block = 1600;
    std::vector<int16_t> buffer(block);
    size_t handed[2] = {0, 0}, most_ahead = 0;
    bool ended[2] = {false, false};
    while (!ended[0] || !ended[1]) {
      for (size_t i : {0, 1}) {
        if (ended[i]) continue;
        const size_t n = (i == 0 ? stage.system() : stage.microphone()).read(buffer.data(), block);
        handed[i] += n;
        ended[i] = n < block;
        most_ahead = std::max({most_ahead, sys.taken - handed[0], mic.taken - handed[1]});
      }
    }
    EXPECT_EQ(handed[0], system_first ? short_length : long_length);
    EXPECT_EQ(handed[1], system_first ? long_length : short_length);
    EXPECT_LE(most_ahead, block + 2 * EchoSettings::kFrameSamples)
        << (system_first ? "system" : "microphone") << " ends first";
  }
}

TEST(EchoStage, TakesTheEchoOutAtDelaysUpTo400Ms) {
  // Far end only: what is left in the microphone after the first seconds,
  // against what was there. Beyond the canceller's own reach the stage's
  // estimate of the delay holds the reference back; it says so.
  for (double delay : {40.0, 150.0, 250.0, 400.0}) {
    testkit::EchoSceneSettings settings{.seed = 11, .seconds = 24};
    settings.double_talk = 0;
    settings.delay_ms = delay;
    settings.echo_db = -6;
    settings.near_end = false;
    const EchoScene scene = EchoScene::make(settings);
    std::vector<std::string> notes;
    const auto [sys_out, mic_out] = through_stage(scene.system, scene.microphone, 1600, &notes);
    const size_t settle = 8 * 16000;
    const double before = far_only_energy(scene, scene.microphone, settle);
    const double after = far_only_energy(scene, mic_out, settle);
    const double erle = 10 * std::log10(before / std::max(after, 1.0));
    std::printf("delay %.0f ms: echo down by %.1f dB%s%s\n", delay, erle, notes.empty() ? "" : "; ",
                notes.empty() ? "" : notes.back().c_str());
    EXPECT_GT(erle, 25) << "delay " << delay;  // 33-34 dB measured
    if (delay > 100) {
      ASSERT_FALSE(notes.empty()) << "delay " << delay;
    }
  }
}

// Another device mid-call (a headset unplugged, the output moved) puts the
// echo on another path with another delay. Restarted at the switch, the
// stage finds the new delay and cancels as well as at the start of a call;
// carried on, what it learnt of the old path holds it back.
TEST(EchoStage, ARestartAtADeviceSwitchCancelsTheNewPathAsTheFirst) {
  auto scene_with = [](double delay_ms, uint64_t seed) {
    testkit::EchoSceneSettings settings{.seed = seed, .seconds = 20};
    settings.double_talk = 0;
    settings.delay_ms = delay_ms;
    settings.echo_db = -6;
    settings.near_end = false;
    return EchoScene::make(settings);
  };
  const EchoScene first = scene_with(250, 11), second = scene_with(400, 12);
  // The switch falls between two of the session's blocks.
  const size_t junction = (first.system.size() + 1599) / 1600 * 1600;
  std::vector<int16_t> system = first.system, microphone = first.microphone;
  system.resize(junction, 0);
  microphone.resize(junction, 0);
  system.insert(system.end(), second.system.begin(), second.system.end());
  microphone.insert(microphone.end(), second.microphone.begin(), second.microphone.end());
  std::map<bool, double> erle;
  for (bool restart : {false, true}) {
    MemorySource sys("system", system), mic("microphone", microphone);
    std::vector<std::string> notes;
    EchoStage stage(sys, mic, EchoSettings{}, [&](const std::string& note) { notes.push_back(note); });
    std::vector<int16_t> mic_out, buffer(1600);
    for (bool more = true; more;) {
      if (restart && mic_out.size() == junction) stage.restart();
      const size_t n = stage.system().read(buffer.data(), buffer.size());
      const size_t m = stage.microphone().read(buffer.data(), buffer.size());
      mic_out.insert(mic_out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(m));
      more = n > 0 || m > 0;
    }
    // The second call from 8 s in, against its own microphone.
    const std::vector<int16_t> after(mic_out.begin() + static_cast<std::ptrdiff_t>(junction), mic_out.end());
    const size_t settle = 8 * 16000;
    erle[restart] = 10 * std::log10(far_only_energy(second, second.microphone, settle) /
                                    std::max(far_only_energy(second, after, settle), 1.0));
    std::printf("restart %s: echo of the new path down by %.1f dB; %s\n", restart ? "on" : "off", erle[restart],
                notes.empty() ? "" : notes.back().c_str());
    if (restart) EXPECT_NE(notes.back().find(" 40"), std::string::npos) << notes.back();
  }
  EXPECT_GT(erle[true], 25);  // as on a first call
  EXPECT_GT(erle[true], erle[false] + 3);
}

namespace {

struct ClientRun {
  int status = -1;
  std::string out, err;
};

ClientRun transcribe(const EchoScene& scene, const std::string& name,
                     const std::vector<std::string>& extra) {
  const std::string dir = std::string(VARDEN_TEST_TMP) + "/echo_stage_" + name;
  std::filesystem::create_directories(dir);
  scene.write(dir + "/system.wav", dir + "/microphone.wav");
  std::vector<std::string> args{"--system", dir + "/system.wav", "--microphone",
                                dir + "/microphone.wav", "--model", testkit::speech_model(),
                                "--vad", testkit::vad_model()};
  args.insert(args.end(), extra.begin(), extra.end());
  const auto r = testkit::run_child(VARDEN_TRANSCRIBE_BINARY, args, "");
  return {r.exit_status, r.out, r.err};
}

std::vector<testkit::HeardSentence> with_echoes(const std::string& document) {
  auto all = testkit::heard_sentences(document);
  for (auto& s : testkit::heard_sentences(document, "echoes")) all.push_back(std::move(s));
  std::stable_sort(all.begin(), all.end(),
                   [](const auto& a, const auto& b) { return a.start < b.start; });
  return all;
}

std::vector<testkit::HeardSentence> of_source(const std::vector<testkit::HeardSentence>& all,
                                              const std::string& source) {
  std::vector<testkit::HeardSentence> out;
  for (const auto& s : all)
    if (s.source == source) out.push_back(s);
  return out;
}

bool same(const std::vector<testkit::HeardSentence>& a, const std::vector<testkit::HeardSentence>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].start != b[i].start || a[i].end != b[i].end || a[i].text != b[i].text) return false;
  return true;
}

void print(const char* what, const EchoScore& s) {
  std::printf("%-28s duplicates %5.1f%% (%zu of %zu), near-end WER %5.1f%%, system WER %5.1f%%\n",
              what, 100 * s.duplicate_rate(), s.duplicated, s.far_words, 100 * s.near.rate(),
              100 * s.system.rate());
}

}  // namespace

TEST(EchoStage, LoudspeakerCallsHearTheFarEndOnce) {
  // Scenes drawn over the whole space (delays 35-230 ms, echo -20 to -3 dB,
  // reverberation, drift, saturation, double talk), each through the
  // client once with the canceller and once without. The json output
  // lists what the check left out, so the run with the canceller scores
  // both with the check and without it.
  EchoScore off, cancelled, checked;
  for (uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    const EchoScene scene = EchoScene::make(EchoScene::drawn(seed));
    const std::string name = "seed" + std::to_string(seed);
    const ClientRun plain = transcribe(scene, name, {"--format", "json", "--echo-cancel", "off"});
    const ClientRun on = transcribe(scene, name, {"--format", "json"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    ASSERT_EQ(on.status, 0) << on.err;
    const auto plain_sentences = testkit::heard_sentences(plain.out);
    const auto on_sentences = testkit::heard_sentences(on.out);
    // The system audio is not touched: its transcript stays as it was.
    EXPECT_TRUE(same(of_source(plain_sentences, "system"), of_source(on_sentences, "system")))
        << "seed " << seed;
    const EchoScore a = EchoScore::of(scene, plain_sentences), b = EchoScore::of(scene, with_echoes(on.out)),
                    c = EchoScore::of(scene, on_sentences);
    std::printf("seed %u: ", seed);
    print("", c);
    off += a;
    cancelled += b;
    checked += c;
  }
  print("as recorded", off);
  print("cancelled", cancelled);
  print("cancelled and checked", checked);
  EXPECT_LE(checked.duplicate_rate(), 0.05);
  EXPECT_LE(checked.near.rate(), 0.15);
  EXPECT_LE(checked.near.rate(), off.near.rate());
}

TEST(EchoStage, AHeadsetCostsTheUserFewWords) {
  // No echo at all: the canceller and the check have nothing to take, and
  // must take little of the user's words, double talk included.
  EchoScore cancelled, checked;
  for (uint32_t seed : {7u, 8u}) {
    testkit::EchoSceneSettings settings = EchoScene::drawn(seed);
    settings.echo = false;
    settings.double_talk = seed == 8u ? 0.5 : 0.0;
    const EchoScene scene = EchoScene::make(settings);
    const ClientRun run = transcribe(scene, "headset" + std::to_string(seed), {"--format", "json"});
    ASSERT_EQ(run.status, 0) << run.err;
    cancelled += EchoScore::of(scene, with_echoes(run.out));
    checked += EchoScore::of(scene, testkit::heard_sentences(run.out));
  }
  print("headset, cancelled", cancelled);
  print("headset, cancelled and checked", checked);
  EXPECT_LE(checked.near.rate(), 0.10);
}

TEST(EchoStage, OffSendsTheMicrophoneAsRecorded) {
  // With --echo-cancel off the service hears exactly the files: its
  // sentences are those of the recordings streamed to it directly.
  const EchoScene scene = EchoScene::make(EchoScene::drawn(9, 12));
  const ClientRun run = transcribe(scene, "off", {"--format", "jsonl", "--echo-cancel", "off"});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto direct = testkit::run_service(
      testkit::session_input({{"system", scene.system}, {"microphone", scene.microphone}}, {16000},
                             {"system", "microphone"}),
      800);
  ASSERT_EQ(direct.exit_status, 0) << direct.err;
  auto sentences = [](const std::string& out) {
    std::vector<std::string> lines;
    for (const auto& e : testkit::events_of(testkit::parse_events(out), "sentence"))
      lines.push_back(e.at("source").get<std::string>() + " " + e.at("startedAtSample").dump() + " " +
                      e.at("endedAtSample").dump() + " " + e.at("text").get<std::string>());
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  const auto heard = sentences(run.out);
  EXPECT_FALSE(heard.empty());
  EXPECT_EQ(heard, sentences(direct.out));
}

// varden-echo-bench: echo cancellation of the microphone against the system
// audio, over loudspeaker calls made from seeds (tests/testkit/echo_scene):
// what the client's transcript repeats of the far end, the near end's and
// the system's word error rates with the canceller off, on, and on with the
// transcript check; the stage's processor time per second of audio; and a
// sweep of the echo delay. Writes a Markdown section.

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "echo/echo_stage.h"
#include "testkit/child.h"
#include "testkit/echo_scene.h"
#include "testkit/echo_score.h"
#include "testkit/memory_source.h"

namespace {

using namespace varden::transcribe;
using testkit::EchoScene;
using testkit::EchoScore;
using testkit::HeardSentence;

// client may stay empty only when client_runs is false; out is required either way.
struct Config {
  std::string client, tmp = "build-bench/bench-tmp", out;
  int scenes = 8;  // per set
  double seconds = 20;
  bool client_runs = true;  // --stage-only: the canceller in this process alone
};

using testkit::MemorySource;

// User plus system time of this process and all its threads. Child processes are not in it, so the
// client's runs do not show up here.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The microphone through the stage as the session reads it; the processor
// time it took.
std::vector<int16_t> cancelled(const EchoScene& scene, const EchoSettings& settings, double& cpu) {
  // Both sides of the call are served from memory, so no file access gets into the processor time.
  MemorySource system("system", scene.system), microphone("microphone", scene.microphone);
  const double start = cpu_seconds();
  EchoStage stage(system, microphone, settings);
  // A block of 1600 samples is 100 ms at 16 kHz.
  std::vector<int16_t> out, block(1600);
  for (;;) {
    // The system side is read first and its samples are thrown away, since the microphone's read
    // reuses the same block. The loop ends only when both sides return nothing, as one may run out
    // before the other.
    const size_t a = stage.system().read(block.data(), block.size());
    const size_t b = stage.microphone().read(block.data(), block.size());
    out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(b));
    if (a == 0 && b == 0) break;
  }
  // Added to and not set, so a caller can sum over many scenes with one variable; it has to start
  // at 0.
  cpu += cpu_seconds() - start;
  return out;
}

// Writes the scene to two WAV files, runs the client on them and returns the sentences of its JSON
// output. When echoes is given, it receives the separate "echoes" list of that same output. The
// directory is named after the scene, so the runs with the canceller off and on write to the same
// place and must not overlap.
std::vector<HeardSentence> run_client(const Config& c, const EchoScene& scene,
                                      const std::string& name, bool cancel,
                                      std::vector<HeardSentence>* echoes) {
  const std::string dir = c.tmp + "/echo-" + name;
  std::filesystem::create_directories(dir);
  scene.write(dir + "/system.wav", dir + "/microphone.wav");
  const auto r = testkit::run_child(
      c.client,
      {"--system", dir + "/system.wav", "--microphone", dir + "/microphone.wav", "--model",
       testkit::speech_model(), "--vad", testkit::vad_model(), "--format", "json",
       "--echo-cancel", cancel ? "on" : "off"},
      "", {}, 900);
  // A failing client ends the whole bench: the exception goes up to main, and no section is
  // written.
  if (r.exit_status != 0) throw std::runtime_error("the client failed on " + name + ": " + r.err);
  if (echoes) *echoes = testkit::heard_sentences(r.out, "echoes");
  return testkit::heard_sentences(r.out);
}

// Sums over the scenes of one set. off comes from a run without the canceller; on and checked both
// come from a single run with it, scored with and without the sentences the check took out.
struct SetFigures {
  EchoScore off, on, checked;
  double audio_seconds = 0, cpu = 0;
};

// Each scene costs two client runs. The second, with the canceller on, is scored first as the
// client reports it (checked), then again with the echoes put back (on), which shows what the
// transcript check adds without a third run.
SetFigures measure(const Config& c, const std::string& set,
                   const std::vector<testkit::EchoSceneSettings>& scenes) {
  SetFigures f;
  for (const auto& settings : scenes) {
    const EchoScene scene = EchoScene::make(settings);
    const std::string name = set + "-" + std::to_string(settings.seed);
    std::cerr << "[echo bench] " << name << std::endl;
    f.off += EchoScore::of(scene, run_client(c, scene, name, false, nullptr));
    std::vector<HeardSentence> echoes;
    auto sentences = run_client(c, scene, name, true, &echoes);
    f.checked += EchoScore::of(scene, sentences);
    sentences.insert(sentences.end(), echoes.begin(), echoes.end());
    // The echoes were appended at the end; sorting by start puts them back among the sentences in
    // spoken order. The stable sort keeps sentences with equal starts as they were.
    std::stable_sort(sentences.begin(), sentences.end(),
                     [](const auto& a, const auto& b) { return a.start < b.start; });
    f.on += EchoScore::of(scene, sentences);
    f.audio_seconds += static_cast<double>(scene.system.size()) / 16000;
    // Only the processor time matters here, so the returned audio is dropped. The stage runs again
    // in this process because getrusage does not see the client's share.
    cancelled(scene, EchoSettings{}, f.cpu);
  }
  return f;
}

std::string pct(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f%%", 100 * v);
  return buf;
}

// The stage's share stands in the middle row only, as it is measured once per set: 0.8 s of
// processor time over 160 s of audio prints as 0.5%.
void rows(std::ostringstream& md, const std::string& set, const SetFigures& f) {
  auto row = [&](const char* what, const EchoScore& s, const std::string& cpu) {
    md << "| " << set << " | " << what << " | " << pct(s.duplicate_rate()) << " (" << s.duplicated
       << " of " << s.far_words << ") | " << pct(s.near.rate()) << " | " << pct(s.system.rate())
       << " | " << cpu << " |\n";
  };
  row("off (as recorded)", f.off, "-");
  row("on, without the check", f.on, pct(f.cpu / f.audio_seconds));
  row("on, with the check", f.checked, "-");
}

// The echo left in the microphone over the far end's turns, from 8 s on
// (the canceller has converged by then), in dB below the echo as recorded.
double echo_reduction(const EchoScene& scene, const std::vector<int16_t>& microphone) {
  double before = 0, after = 0;
  for (const auto& far : scene.far) {
    if (far.start < 8 * 16000) continue;
    // Goes on for 4000 samples (250 ms) after the turn, where delayed echo still arrives, but
    // stops at the end of the scene. microphone is indexed alongside the recorded one and must
    // reach as far.
    for (size_t i = far.start; i < std::min<size_t>(far.end + 4000, scene.microphone.size()); ++i) {
      before += static_cast<double>(scene.microphone[i]) * scene.microphone[i];
      after += static_cast<double>(microphone[i]) * microphone[i];
    }
  }
  // A ratio of energies, hence 10 and not 20 times the logarithm: a hundredth of the energy left
  // gives 20 dB. The floor of 1 avoids a division by zero when nothing is left.
  return 10 * std::log10(before / std::max(after, 1.0));
}

}  // namespace

int main(int argc, char** argv) {
  Config c;
  // Arguments are taken in pairs of name and value, which is why --stage-only needs its "yes".
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--client") c.client = v;
    else if (a == "--tmp") c.tmp = v;
    else if (a == "--out") c.out = v;
    else if (a == "--scenes") c.scenes = std::stoi(v);
    else if (a == "--stage-only") c.client_runs = v != "yes" ? c.client_runs : false;
    else {
      std::cerr << "varden-echo-bench: unknown argument " << a << "\n";
      return 2;
    }
  }
  if ((c.client_runs && c.client.empty()) || c.out.empty()) {
    std::cerr << "usage: varden-echo-bench --client FILE --out FILE [--tmp DIR] [--scenes N] "
                 "[--stage-only yes]\n";
    return 2;
  }
  try {
    std::ostringstream md;
    md << "\n### Echo cancellation of the microphone (client)\n\n"
       << "| Scenes | Canceller | Far-end words repeated by the microphone | Near-end WER | "
          "System WER | Stage CPU, share of one core |\n|---|---|---|---|---|---|\n";
    std::vector<testkit::EchoSceneSettings> loud, talk, headset;
    for (int i = 0; i < c.scenes; ++i) {
      // The sets draw from seeds starting at 100, 200 and 300, so up to 100 scenes per set share
      // no seed. s is drawn afresh for each set, so a setting changed for one does not carry over
      // to the next.
      auto s = EchoScene::drawn(static_cast<uint32_t>(100 + i), c.seconds);
      s.double_talk = 0;
      loud.push_back(s);
      s = EchoScene::drawn(static_cast<uint32_t>(200 + i), c.seconds);
      s.double_talk = 0.5;
      talk.push_back(s);
      s = EchoScene::drawn(static_cast<uint32_t>(300 + i), c.seconds);
      s.echo = false;
      headset.push_back(s);
    }
    if (c.client_runs) {
      rows(md, "loudspeaker, turns", measure(c, "turns", loud));
      rows(md, "loudspeaker, double talk", measure(c, "talk", talk));
      rows(md, "headset (no echo)", measure(c, "headset", headset));
    } else {
      // The stage's processor time alone, over the same scenes.
      double cpu = 0, audio = 0;
      // The same three sets as with the client, summed into one row.
      for (const auto* set : {&loud, &talk, &headset})
        for (const auto& settings : *set) {
          const EchoScene scene = EchoScene::make(settings);
          cancelled(scene, EchoSettings{}, cpu);
          audio += static_cast<double>(scene.system.size()) / 16000;
        }
      md << "| all three sets | on | - | - | - | " << pct(cpu / audio) << " |\n";
    }

    // The delay sweep: echo alone (the far end's turns, no near end), the
    // echo taken out by the canceller alone and with the stage's own
    // estimate of the delay; then the transcript of calls at that delay.
    md << "\n| Echo delay | Echo reduction, canceller alone | Echo reduction with the delay "
          "estimate | Far-end words repeated, off | Far-end words repeated, on with the check "
          "| Near-end WER, off / on |\n|---|---|---|---|---|---|\n";
    // The same seeds serve at every delay, so the rows differ in the delay and not in the calls.
    for (double delay : {50.0, 100.0, 150.0, 200.0, 300.0, 400.0}) {
      std::vector<double> alone, estimated;
      SetFigures f;
      std::vector<testkit::EchoSceneSettings> calls;
      // Half the scenes, but at least one: 8 scenes give 4 calls per delay, and 1 still gives 1.
      for (int i = 0; i < std::max(1, c.scenes / 2); ++i) {
        auto s = EchoScene::drawn(static_cast<uint32_t>(400 + i), c.seconds);
        s.delay_ms = delay;
        // Kept before near_end is cleared, so the client's runs still hear both speakers while the
        // echo reduction below is measured on echo alone.
        calls.push_back(s);
        s.near_end = false;
        const EchoScene echo_only = EchoScene::make(s);
        double cpu = 0;
        EchoSettings no_estimate;
        // This makes the "canceller alone" column; the other column uses the default settings on
        // the same scene.
        no_estimate.max_delay_ms = 0;
        alone.push_back(echo_reduction(echo_only, cancelled(echo_only, no_estimate, cpu)));
        estimated.push_back(echo_reduction(echo_only, cancelled(echo_only, EchoSettings{}, cpu)));
      }
      // The delay goes into the set's name, which keeps each delay's files in directories of their
      // own.
      if (c.client_runs) f = measure(c, "delay" + std::to_string(static_cast<int>(delay)), calls);
      auto mean = [](const std::vector<double>& v) {
        double sum = 0;
        for (double x : v) sum += x;
        return v.empty() ? 0 : sum / static_cast<double>(v.size());
      };
      char buf[512];
      std::snprintf(buf, sizeof buf, "| %.0f ms | %.1f dB | %.1f dB | %s | %s | %s / %s |\n", delay,
                    mean(alone), mean(estimated), pct(f.off.duplicate_rate()).c_str(),
                    pct(f.checked.duplicate_rate()).c_str(), pct(f.off.near.rate()).c_str(),
                    pct(f.checked.near.rate()).c_str());
      md << buf;
    }
    // Opened only when every figure is in, so a run that throws leaves an earlier output file as
    // it was.
    std::ofstream(c.out) << md.str();
    std::cout << md.str();
  } catch (const std::exception& e) {
    std::cerr << "varden-echo-bench: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

/*
 * Builds a synthetic call whose words and times are known. EchoScene::make lays recordings out in
 * turns on a far and a near track, passes the far track through a loudspeaker, room and delay
 * model, scales the result to the wanted echo level and mixes it with the near track and noise.
 * One generator, seeded from the settings, feeds the layout, then the room, then the noise, so an
 * added or moved draw changes everything after it. Samples stay floating point until pcm converts
 * both tracks at the end.
 */
#include "testkit/echo_scene.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <stdexcept>

#include "testkit/child.h"
#include "testkit/transcripts.h"
#include "testkit/wav.h"

namespace testkit {
namespace {

constexpr double kRate = 16000;
constexpr double kSpeechRms = 0.08;  // about -22 dBFS, for every utterance

struct Recording {
  std::vector<float> samples;
  std::string text;
};

// The short recordings, split by voice: the voices in the order of
// voices.tsv go alternately to the far end and to the near end.
void recordings(std::vector<Recording>& far, std::vector<Recording>& near) {
  std::ifstream in(shared_path("audio/synth/voices.tsv"));
  if (!in) throw std::runtime_error("cannot read audio/synth/voices.tsv");
  std::string line;
  std::getline(in, line);  // the header
  std::map<std::string, bool> voice_is_far;
  while (std::getline(in, line)) {
    const size_t a = line.find('\t'), b = line.find('\t', a + 1);
    // The file and the voice are the first two columns, and a tab must follow the voice; other
    // lines are skipped.
    if (a == std::string::npos || b == std::string::npos) continue;
    const std::string file = line.substr(0, a), voice = line.substr(a + 1, b - a - 1);
    if (file.find("long") != std::string::npos) continue;  // many voices in one
    // The right side is evaluated before the left inserts the voice (C++17), so the first voice
    // sees size 0 and goes to the far end, the second sees 1 and goes to the near end.
    if (!voice_is_far.count(voice)) voice_is_far[voice] = voice_is_far.size() % 2 == 0;
    Recording r{to_float(read_wav(shared_path("audio/synth/" + file))), transcript(file)};
    double sum = 0;
    for (float x : r.samples) sum += static_cast<double>(x) * x;
    const double rms = std::sqrt(sum / std::max<size_t>(1, r.samples.size()));
    // Brings each recording to the same RMS: one at 0.04 is doubled. The floor keeps a silent
    // recording from dividing by zero.
    for (float& x : r.samples) x = static_cast<float>(x * kSpeechRms / std::max(rms, 1e-6));
    (voice_is_far[voice] ? far : near).push_back(std::move(r));
  }
}

void add(std::vector<float>& track, const std::vector<float>& samples, size_t at) {
  // The track grows as needed and samples are summed, so utterances that overlap on one track mix
  // instead of replacing each other.
  if (track.size() < at + samples.size()) track.resize(at + samples.size(), 0.0f);
  for (size_t i = 0; i < samples.size(); ++i) track[at + i] += samples[i];
}

// A second-order high-pass (Butterworth): the loudspeaker's low end.
void high_pass(std::vector<float>& x, double hz) {
  // alpha is sin(w) / 2Q with Q = 1 / sqrt(2), which makes the response Butterworth, 3 dB down at
  // hz. The coefficients are already divided by a0, so the loop needs no division.
  const double w = 2 * M_PI * hz / kRate, cw = std::cos(w), alpha = std::sin(w) / std::sqrt(2.0);
  const double a0 = 1 + alpha;
  const double b0 = (1 + cw) / 2 / a0, b1 = -(1 + cw) / a0, b2 = b0;
  const double a1 = -2 * cw / a0, a2 = (1 - alpha) / a0;
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  for (float& v : x) {
    const double y = b0 * v + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    // The older values move first, and x1 must take the input before v is overwritten with the
    // output.
    x2 = x1, x1 = v, y2 = y1, y1 = y;
    v = static_cast<float>(y);
  }
}

// A room's response as sparse taps: the direct sound, a few early
// reflections, then a tail that decays by 60 dB over rt60.
std::vector<std::pair<size_t, float>> room(double rt60, std::mt19937& random) {
  std::vector<std::pair<size_t, float>> taps{{0, 1.0f}};
  std::uniform_real_distribution<double> unit(0, 1);
  // Six reflections arrive 2 to 20 ms after the direct sound, 32 to 320 samples, with gains of 0.3
  // to 0.6 and either sign.
  for (int i = 0; i < 6; ++i)
    taps.push_back({static_cast<size_t>((0.002 + 0.018 * unit(random)) * kRate),
                    static_cast<float>((unit(random) < 0.5 ? -1 : 1) * (0.3 + 0.3 * unit(random)))});
  std::normal_distribution<double> gauss(0, 0.25);
  // The factor 10^(-3t / rt60) reaches 1/1000, or -60 dB, at t = rt60; with rt60 = 0.3 a tap at
  // 0.1 s is scaled by 0.1. Taps lie 0.5 to 1.5 ms apart, and the tail is cut at 0.6 s however
  // long rt60 is.
  for (double t = 0.02; t < std::min(rt60, 0.6); t += 0.0005 + 0.001 * unit(random))
    taps.push_back({static_cast<size_t>(t * kRate),
                    static_cast<float>(gauss(random) * std::pow(10.0, -3 * t / rt60))});
  return taps;
}

// Clamping comes before the conversion, so a mix beyond full scale saturates at 32767 or -32768
// instead of wrapping.
std::vector<int16_t> pcm(const std::vector<float>& x) {
  std::vector<int16_t> out(x.size());
  for (size_t i = 0; i < x.size(); ++i)
    out[i] = static_cast<int16_t>(std::lround(std::clamp(x[i] * 32768.0f, -32768.0f, 32767.0f)));
  return out;
}

}  // namespace

// The draws are taken in a fixed order, so inserting one changes the settings that existing seeds
// give. echo and near_end are not drawn and keep their defaults.
EchoSceneSettings EchoScene::drawn(uint32_t seed, double seconds) {
  std::mt19937 random(seed * 7919u + 17u);
  std::uniform_real_distribution<double> unit(0, 1);
  EchoSceneSettings s;
  s.seed = seed;
  s.seconds = seconds;
  s.double_talk = unit(random) < 0.4 ? 0.5 : 0.0;
  s.delay_ms = 30 + 5 + 195 * unit(random);
  s.echo_db = -20 + 17 * unit(random);
  s.rt60 = 0.15 + 0.45 * unit(random);
  s.saturation = unit(random) < 0.3;
  s.highpass_hz = 120 + 200 * unit(random);
  s.drift_ppm = -100 + 200 * unit(random);
  s.noise_db = -65 + 10 * unit(random);
  return s;
}

EchoScene EchoScene::make(const EchoSceneSettings& settings) {
  std::vector<Recording> far_pool, near_pool;
  recordings(far_pool, near_pool);
  if (far_pool.empty() || near_pool.empty()) throw std::runtime_error("no synthetic recordings");
  std::mt19937 random(settings.seed);
  std::uniform_real_distribution<double> unit(0, 1);
  auto pick = [&](const std::vector<Recording>& pool) -> const Recording& {
    // The remainder keeps the index in range even if the product rounds up to the pool's size.
    return pool[static_cast<size_t>(unit(random) * pool.size()) % pool.size()];
  };

  EchoScene scene;
  std::vector<float> far, near;
  const size_t length = static_cast<size_t>(settings.seconds * kRate);
  // Turns: the far end speaks, then the near end answers after a pause
  // longer than the service's silence, or over the far end's words.
  size_t at = static_cast<size_t>(0.5 * kRate);
  // Only the start of a turn is held below length, so the last one may run past settings.seconds.
  while (at < length) {
    const Recording& f = pick(far_pool);
    add(far, f.samples, at);
    scene.far.push_back({at, at + f.samples.size(), f.text});
    const size_t far_end = at + f.samples.size();
    const Recording& n = pick(near_pool);
    size_t near_at;
    if (unit(random) < settings.double_talk) {
      // Starting within the first 60 percent of the far utterance makes the two overlap.
      near_at = at + static_cast<size_t>(unit(random) * 0.6 * f.samples.size());
    } else {
      near_at = far_end + static_cast<size_t>((1.1 + 0.5 * unit(random)) * kRate);
    }
    // The near recording is picked and timed even when it is not added. The far end therefore
    // falls at the same places with and without a near end for the same seed.
    if (settings.near_end) {
      add(near, n.samples, near_at);
      scene.near.push_back({near_at, near_at + n.samples.size(), n.text});
    }
    at = std::max(far_end, near_at + n.samples.size()) +
         static_cast<size_t>((1.1 + 0.5 * unit(random)) * kRate);
  }
  // The extra second leaves room for the end of the echo: at the limits of drawn, 230 ms of delay
  // and 600 ms of reverberation fit in it.
  const size_t total = std::max(far.size(), near.size()) + static_cast<size_t>(kRate);
  far.resize(total, 0.0f);
  near.resize(total, 0.0f);

  std::vector<float> microphone = near;
  if (settings.echo) {
    // The loudspeaker: its low end, then (loud) soft clipping.
    std::vector<float> played = far;
    high_pass(played, settings.highpass_hz);
    if (settings.saturation) {
      float peak = 0;
      for (float v : played) peak = std::max(peak, std::abs(v));
      // The loudest sample reaches tanh(3), about 0.995, and leaves at about half the peak, while
      // quiet samples are simply multiplied by 1.5. That difference is the compression.
      const float drive = 3.0f / std::max(peak, 1e-6f);
      for (float& v : played) v = std::tanh(drive * v) / drive * 1.5f;
    }
    // The room, then the way to the microphone: late, on a clock of its own.
    std::vector<float> heard(total, 0.0f);
    for (const auto& [lag, gain] : room(settings.rt60, random))
      for (size_t i = 0; i + lag < total; ++i) heard[i + lag] += gain * played[i];
    const double delay = settings.delay_ms / 1000 * kRate;
    const double rate = 1 + settings.drift_ppm * 1e-6;
    std::vector<float> echo(total, 0.0f);
    for (size_t i = 0; i < total; ++i) {
      // Echo sample i is read from this earlier, fractional position in heard: with a 60 ms delay
      // (960 samples) and no drift, sample 1000 reads position 40. At 100 ppm the position gains
      // one sample every 10000. Interpolating between two neighbours keeps the drift smooth.
      const double t = static_cast<double>(i) * rate - delay;
      if (t < 0) continue;
      const size_t k = static_cast<size_t>(t);
      if (k + 1 >= total) break;
      const double frac = t - static_cast<double>(k);
      echo[i] = static_cast<float>((1 - frac) * heard[k] + frac * heard[k + 1]);
    }
    double far_energy = 0, echo_energy = 0;
    for (size_t i = 0; i < total; ++i) {
      far_energy += static_cast<double>(far[i]) * far[i];
      echo_energy += static_cast<double>(echo[i]) * echo[i];
    }
    // The first factor gives the echo the far track's energy, undoing whatever gain the
    // loudspeaker and room added, and the second applies echo_db: -6 dB is about half the
    // amplitude.
    const double gain =
        std::sqrt(far_energy / std::max(echo_energy, 1e-12)) * std::pow(10.0, settings.echo_db / 20);
    for (size_t i = 0; i < total; ++i) microphone[i] += static_cast<float>(gain * echo[i]);
  }
  // The noise level is the standard deviation: -60 dBFS gives 0.001 of full scale.
  std::normal_distribution<double> noise(0, std::pow(10.0, settings.noise_db / 20));
  for (float& v : microphone) v += static_cast<float>(noise(random));
  scene.system = pcm(far);
  scene.microphone = pcm(microphone);
  std::sort(scene.near.begin(), scene.near.end(),
            [](const SceneUtterance& a, const SceneUtterance& b) { return a.start < b.start; });
  return scene;
}

void EchoScene::write(const std::string& system_path, const std::string& microphone_path) const {
  write_wav(system_path, system);
  write_wav(microphone_path, microphone);
}

}  // namespace testkit

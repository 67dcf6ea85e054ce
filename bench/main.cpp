// varden-bench: measures the service binary side by side with direct loops
// over the speech library and with whisper.cpp's whisper-cli, and writes the
// figures as a Markdown table.

#include <sys/sysinfo.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <sndfile.h>
#include <nlohmann/json.hpp>
#include <whisper.h>

#include "bench/audio.h"
#include "bench/devices.h"
#include "bench/direct.h"
#include "bench/live.h"
#include "bench/numbers.h"
#include "bench/partials.h"
#include "bench/service_run.h"
#include "bench/shared_processors.h"
#include "service/output.h"

namespace {

using namespace bench;

// The command line writes straight into these fields in the order given, so a later flag wins over
// an earlier one. Paths are relative to the working directory.
struct Config {
  std::string service, cli, client, shared = "../shared", tmp = "build-bench/bench-tmp", out;
  double ingest_seconds = 180, e2e_seconds = 600, memory_seconds = 3600, latency_seconds = 120;
  double client_long_seconds = 3600, live_seconds = 60;
  double detector_live_seconds = 20, back_to_back_seconds = 60;
  // The file is opened after all parts have run, and just when a name is given.
  std::string figures;  // also write every detector figure as "name<TAB>value" lines here
  // A second service binary (another build) to measure the detector against.
  std::string baseline, baseline_name = "the baseline";
  std::string baseline_cli;  // whisper-cli of the same build, for the shared-processor part
  int shared_rounds = 2;
  double shared_limit_seconds = 150;
  int baseline_rounds = 10;
  double comparison_seconds = 8;
  // The release build's service (every processor variant, picked at run
  // time), measured against --service, the native build.
  std::string release;
  int release_rounds = 6;
  double release_speech_seconds = 60;
  int rounds = 2;
  // Empty means the default set of parts. The parts that need another binary are also tied to that
  // binary's path in main.
  std::string only;  // run just this part
  std::string scaled;     // folder of scaled-<size>.bin models for the device and partials parts
  double partial_seconds = 40;  // of each source, in real time, per run of the partials part
  int partial_rounds = 1;
  int device_utterances = 3;
  std::string device_sizes = "tiny,base,small,turbo";  // sizes also timed on the graphics device
  // The device part runs only when asked for by name: it wants the process's
  // device environment (GGML_VK_VISIBLE_DEVICES, ...), which the service runs
  // of the other parts must not inherit.
  bool wants(const std::string& part) const { return only == part || (only.empty() && part != "devices"); }
};

std::string model_path(const Config& c) { return c.shared + "/models/ggml-synth-tiny.en.bin"; }
std::string vad_path(const Config& c) { return c.shared + "/models/ggml-silero-v6.2.0.bin"; }

// Positional arguments, so their order counts. The 500 is the same closing silence in milliseconds
// that the live part passes to the client. Every part uses this one list, which keeps their
// figures comparable.
std::vector<std::string> service_args(const Config& c) { return {model_path(c), vad_path(c), "en", "500", ""}; }

void log(const std::string& text) {
  std::cerr << "[bench] " << text << std::endl;
}

// Turns a failed run into an exception, which ends the whole benchmark: main writes the report
// after the last part, so nothing of the earlier parts is written either.
RunResult checked(RunResult r, const char* what) {
  if (!r.ok) throw std::runtime_error(std::string(what) + ": the service failed: " + r.error);
  return r;
}

// Keeps the order of the sentences it is given. For a word error rate they have to go through
// in_stream_order first, or words of sentences recognised out of turn count as errors.
std::vector<std::string> words_of(const std::vector<Sentence>& sentences, const std::string& source) {
  std::vector<std::string> words;
  for (const Sentence& s : sentences) {
    if (s.source != source) continue;
    auto w = normalise_words(s.text);
    words.insert(words.end(), w.begin(), w.end());
  }
  return words;
}

// Sentences come in recognition order; for the words of one source they are
// put back in stream order.
std::vector<Sentence> in_stream_order(std::vector<Sentence> s) {
  // Sorts by start alone, with both sources mixed; words_of picks one source out afterwards.
  // Sentences with the same start keep the order in which they came.
  std::stable_sort(s.begin(), s.end(), [](const Sentence& a, const Sentence& b) { return a.started < b.started; });
  return s;
}

// Collects the report as Markdown. A row belongs to the three-column table that section opened
// last; parts with other columns write their own header and rows into md.
struct Table {
  std::ostringstream md;
  void section(const std::string& title) { md << "\n### " << title << "\n\n| Figure | Value | What it says |\n|---|---|---|\n"; }
  void row(const std::string& figure, const std::string& value, const std::string& note) {
    md << "| " << figure << " | " << value << " | " << note << " |\n";
  }
  // The blank line in front ends a table, so that the text does not become another row of it.
  void text(const std::string& t) { md << "\n" << t << "\n"; }
};

// 1 and 2: silent audio, one source. The service and the direct loops take
// turns every 10 s of audio, so that the machine's load weighs on both alike.
void bench_ingestion(const Config& c, Table& t) {
  log("ingestion: " + fmt("%.0f", c.ingest_seconds) + " s of silence, " + std::to_string(c.rounds) + " rounds");
  const std::vector<int16_t> silence(static_cast<size_t>(c.ingest_seconds * kSampleRate), 0);
  const std::vector<float> silence_f = to_float(silence);
  std::vector<std::string> lines;
  // The same audio as one-second messages, for timing the parsing on its own. The last message is
  // shorter when the length is not a whole number of seconds.
  for (size_t start = 0; start < silence.size(); start += 16000) {
    lines.push_back(audio_line("system", start / 16000, start, silence.data() + start,
                               std::min<size_t>(16000, silence.size() - start)));
  }
  constexpr size_t kBurstBlocks = 10;
  StreamPlan plan;
  plan.names = {"system"};
  // The plan holds pointers to the samples, so silence has to live as long as the plan is used.
  plan.audio = {&silence};
  plan.block_samples = 16000;
  plan.pace = Pace::kFlat;
  plan.burst_blocks = kBurstBlocks;

  // All of these add up over the rounds and are divided by each other only at the end.
  double service = 0, direct = 0, single = 0, batched = 0, windows = 0, audio = 0;
  std::vector<double> ratios, load;
  for (int round = 0; round < c.rounds; ++round) {
    // The second argument is the number of windows per call and the third the threads of the
    // context, where 0 leaves the usual 2. New detectors are made for each round.
    DirectDetector d2(vad_path(c), 1, 0), d1(vad_path(c), 1, 1), d31(vad_path(c), 31, 0);
    std::vector<double> direct_bursts;
    size_t burst = 0;
    // Set anew in each round because it holds references to that round's detectors, counter and
    // list.
    plan.between_bursts = [&] {
      const size_t lo = burst * kBurstBlocks * 16000, hi = std::min(silence.size(), lo + kBurstBlocks * 16000);
      // Counts the windows that become complete in this burst, so none is lost at its edges. A
      // burst is 160000 samples or 312.5 windows: the first gives 312 - 0 = 312, the second 625 -
      // 312 = 313.
      const size_t n = hi / 512 - lo / 512;
      direct_bursts.push_back(d2.run(silence_f, n));
      single += d1.run(silence_f, n);
      batched += d31.run(silence_f, n);
      windows += static_cast<double>(n);
      ++burst;
    };
    const RunResult r = checked(run_service(c.service, service_args(c), plan, c.tmp + "/service.stderr"), "ingestion");
    // Pairs each burst of the service with the library's turn that followed it, and stops at the
    // shorter list if one has an entry more.
    for (size_t i = 0; i < r.burst_seconds.size() && i < direct_bursts.size(); ++i) {
      service += r.burst_seconds[i];
      direct += direct_bursts[i];
      ratios.push_back(r.burst_seconds[i] / direct_bursts[i]);
    }
    audio += c.ingest_seconds;
    load.push_back(load_average());
    // The two numbers printed are totals over the rounds so far.
    log(fmt("  round: service %.2f s", service) + fmt(", direct detector %.2f s", direct));
  }
  // The lines are parsed in one pass and the time is scaled by the rounds, to stand against the
  // service's total over all of them.
  const double parsing = time_parsing(lines) * c.rounds;
  // Shares of the service's wall time. With 2.0 s for the service, 1.2 s for the library loop and
  // 0.3 s for parsing they are 60 % and 15 %, which leaves 25 % for the rest.
  const double det_share = direct / service, parse_share = parsing / service;
  t.section("1. Ingestion of silence (one source, 16000-sample blocks, " + fmt("%.0f", c.ingest_seconds) + " s of audio x " +
            std::to_string(c.rounds) + ", service and library taking turns every 10 s of audio)");
  t.row("Audio handled per second of wall time", fmt("%.0f s/s", audio / service),
        "how much faster than real time the service takes in audio without speech");
  t.row("Share in the detector (direct library loop / service wall)", fmt("%.1f %%", 100 * det_share),
        "the voice-activity network itself");
  t.row("Share in JSON parsing, base64 decoding and sample conversion", fmt("%.1f %%", 100 * parse_share),
        "the same lines parsed and decoded in-process");
  // Not measured but what the other two shares leave over, so an error in either of them ends up
  // here.
  t.row("Share elsewhere", fmt("%.1f %%", 100 * (1 - det_share - parse_share)),
        "pipes, line reading, progress events, segmentation bookkeeping");
  t.section("2. Detector overhead on a silent stream (same threads, same run)");
  // 180 s of audio are 2880000 samples or 5625 windows. Two rounds make 11250, so a service total
  // of 1.125 s would be 100 us per window.
  t.row("Service wall time per 512-sample window", fmt("%.1f us", service / windows * 1e6), "everything the service does per window");
  t.row("Direct `whisper_vad_detect_speech_no_reset` per window", fmt("%.1f us", direct / windows * 1e6),
        "the floor: one library call per window, on a context made like the service's (2 threads)");
  // The median is taken over the turns, so one disturbed turn hardly moves it, while the same turn
  // weighs fully on the ratio of the totals beside it.
  t.row("**Ratio service / library**", fmt("%.2f", median(ratios)) + fmt(" (totals: %.2f)", service / direct),
        "median over the 10-second turns; 1.00 would be the network alone");
  t.row("Library, 31 windows per call, per window", fmt("%.1f us", batched / windows * 1e6),
        "fewer calls into the library (not usable as is: segmentation needs one probability per call)");
  t.row("Library, context made with 1 thread instead of 2, per window", fmt("%.1f us", single / windows * 1e6),
        "the same evaluation: either way a window runs on the calling thread alone");
  t.row("Load average after the rounds", fmt("%.1f", median(load)), "other work on the machine");
}

// Figures of one part, as "name<TAB>value" lines, for comparing runs.
struct Figures {
  std::ostringstream lines;
  // Nine significant digits, more than the tables show, so that runs can be compared without the
  // rounding of the report.
  void add(const std::string& name, double value) { lines << name << '\t' << fmt("%.9g", value) << '\n'; }
};

struct Spread {
  double median = 0, p90 = 0, max = 0;
};
// The 100th percentile serves as the maximum.
Spread spread(const std::vector<double>& v) { return {median(v), percentile(v, 90), percentile(v, 100)}; }

// Whole microseconds without a unit; the callers add it once after a group of values.
std::string us(double seconds) { return fmt("%.0f", seconds * 1e6); }

// The detector as the service runs it, for one service binary: back to back
// (one 512-sample message at a time, each sent when the previous one has been
// answered), silence taken in as fast as it goes, and fed live with one and
// with two sources (a 512-sample message per source every 32 ms).
struct ServiceDetector {
  struct Live {
    std::vector<double> latency;  // per window: message written to its progress read
    double cpu = 0, wall = 0;     // the child's processor seconds, and the wall time, over the audio
    // Each window has one latency, so the length of that list is also the number of windows. With
    // two sources it holds the windows of both, and the result is per window, not per pair. The
    // list must not be empty.
    double cpu_per_window() const { return cpu / static_cast<double>(latency.size()); }
  };
  std::vector<double> b2b;  // per window
  double silence_s_per_s = 0;
  // Index 0 is the run with one source and index 1 the run with two.
  Live live[2];             // one source, two sources
};

// Runs the binary four times over silence: in lockstep, as fast as it goes, then live with one
// source and with two. Silence matters for the pairing below, because a recognised utterance would
// send a progress event of its own and shift the count. A run that fails throws through checked.
ServiceDetector measure_service_detector(const Config& c, const std::string& binary, double b2b_seconds,
                                         double live_seconds) {
  ServiceDetector d;
  const std::vector<int16_t> b2b(static_cast<size_t>(b2b_seconds * kSampleRate), 0);
  // Whole windows only: 10 s are 160000 samples, so 312 windows and a rest of half a window that
  // is not timed.
  const size_t b2b_windows = b2b.size() / 512;
  StreamPlan lockstep;
  lockstep.names = {"system"};
  lockstep.audio = {&b2b};
  lockstep.block_samples = 512;
  lockstep.pace = Pace::kLockstep;
  const RunResult lock = checked(run_service(binary, service_args(c), lockstep, c.tmp + "/service.stderr"), "detector");
  // With one progress event per message, event k answers block k. The second bound guards against
  // a run that answered fewer messages.
  for (size_t k = 0; k < b2b_windows && k < lock.progress_read.size(); ++k) {
    d.b2b.push_back(lock.progress_read[k] - lock.block_sent[0][k]);
  }

  // Silence as fast as the service takes it, in 1-second messages.
  StreamPlan flat;
  flat.names = {"system"};
  flat.audio = {&b2b};
  flat.block_samples = 16000;
  flat.pace = Pace::kFlat;
  const RunResult ingest = checked(run_service(binary, service_args(c), flat, c.tmp + "/service.stderr"), "detector");
  // Rounds up, so that a last partial message counts: 7.5 s are 120000 samples, and 135999 / 16000
  // gives 8 messages.
  const size_t flat_blocks = (b2b.size() + 15999) / 16000;
  // Takes the answer to the last audio message as the end, not what comes after it. If fewer
  // answers were read, at throws and the part fails instead of giving a wrong rate.
  d.silence_s_per_s = b2b_seconds / (ingest.progress_read.at(flat_blocks - 1) - ingest.first_audio);

  const std::vector<int16_t> live(static_cast<size_t>(live_seconds * kSampleRate), 0);
  for (size_t sources = 1; sources <= 2; ++sources) {
    StreamPlan plan;
    plan.names = sources == 1 ? std::vector<std::string>{"system"} : std::vector<std::string>{"microphone", "system"};
    // Both sources point at the same silence, which has to outlive the run.
    plan.audio.assign(sources, &live);
    plan.block_samples = 512;
    plan.pace = Pace::kRealTime;
    plan.measure_cpu = true;
    const RunResult r = checked(run_service(binary, service_args(c), plan, c.tmp + "/service.stderr"), "detector");
    ServiceDetector::Live& l = d.live[sources - 1];
    // Leaves out one message per source at the end, so that m runs over the audio blocks, which
    // are the ones with a sending time.
    for (size_t m = 0; m < r.messages - sources && m < r.progress_read.size(); ++m) {
      // The sources take turns, so message m belongs to source m % sources and is its block m /
      // sources. With two sources, message 5 is block 2 of source 1.
      l.latency.push_back(r.progress_read[m] - r.block_sent[m % sources][m / sources]);
    }
    l.cpu = r.cpu_seconds;
    // Ends when the last block of the last source was sent, so closing the streams is not part of
    // the time.
    l.wall = r.block_sent.back().back() - r.first_audio;
  }
  return d;
}

// 7: the detector on its own, per window: back to back and fed live (one
// window every 32 ms), in the service and in a direct library loop.
void bench_detector(const Config& c, Table& t, Figures& f) {
  // The service and the library get silence of the same length and in the same rhythm, so that
  // each service row has a library row to stand against. Every figure goes both into the report
  // and into the list of figures.
  log("detector: back to back " + fmt("%.0f s", c.back_to_back_seconds) + ", live " + fmt("%.0f s", c.detector_live_seconds));
  const double load0 = load_average();
  const ServiceDetector sd = measure_service_detector(c, c.service, c.back_to_back_seconds, c.detector_live_seconds);

  const std::vector<float> b2b_f(static_cast<size_t>(c.back_to_back_seconds * kSampleRate), 0.0f);
  const size_t b2b_windows = b2b_f.size() / 512;
  const std::vector<double> direct_b2b = time_windows(vad_path(c), b2b_f, b2b_windows, 0);
  const std::vector<double> direct_b2b_1 = time_windows(vad_path(c), b2b_f, b2b_windows, 1);
  // The sum of the single calls is the library's time for the whole silence, from which its rate
  // of taking in silence follows.
  double direct_sum = 0;
  for (double d : direct_b2b) direct_sum += d;

  const std::vector<float> live_f(static_cast<size_t>(c.detector_live_seconds * kSampleRate), 0.0f);
  struct LiveRow {
    std::string name;
    Spread latency;
    double cpu_per_window = 0, core_share = 0;
  };
  std::vector<LiveRow> rows;
  // Stores the row for the table and adds its figures under the given key, so the two cannot drift
  // apart. Values stay in seconds in the row and are turned into microseconds for the figures.
  const auto add_row = [&](const std::string& key, const std::string& name, const std::vector<double>& latency,
                           double cpu, double wall) {
    // Processor time over windows gives the cost of one window; over wall time it gives the share
    // of a core, where 1 would be one core fully busy.
    LiveRow r{name, spread(latency), cpu / static_cast<double>(latency.size()), cpu / wall};
    rows.push_back(r);
    f.add(key + ".latency_median_us", r.latency.median * 1e6);
    f.add(key + ".latency_p90_us", r.latency.p90 * 1e6);
    f.add(key + ".latency_max_us", r.latency.max * 1e6);
    f.add(key + ".cpu_per_window_us", r.cpu_per_window * 1e6);
    // An hour has 3600 x 16000 / 512 = 112500 windows per source, so 100 us per window come to
    // 11.25 s.
    f.add(key + ".cpu_per_hour_s", r.cpu_per_window * 3600.0 * kSampleRate / 512);
  };
  for (int sources = 1; sources <= 2; ++sources) {
    const ServiceDetector::Live& l = sd.live[sources - 1];
    add_row("service.live" + std::to_string(sources), "service, " + std::to_string(sources) + (sources == 1 ? " source" : " sources"),
            l.latency, l.cpu, l.wall);
    // The library loop follows directly on the service's run with the same number of sources, so
    // both see much the same load on the machine.
    const LiveDetection d = live_detector(vad_path(c), live_f, sources, c.detector_live_seconds, 0);
    add_row("library.live" + std::to_string(sources), "library, " + std::to_string(sources) + (sources == 1 ? " source" : " sources"),
            d.latency, d.cpu_seconds, d.wall_seconds);
  }
  // Measured with one source only, as a reference for what the number of threads in the context
  // changes.
  const LiveDetection d1 = live_detector(vad_path(c), live_f, 1, c.detector_live_seconds, 1);
  add_row("library1.live1", "library, 1 source, context made with 1 thread (reference)", d1.latency, d1.cpu_seconds, d1.wall_seconds);

  const Spread s_b2b = spread(sd.b2b), l_b2b = spread(direct_b2b), l1_b2b = spread(direct_b2b_1);
  f.add("service.b2b_median_us", s_b2b.median * 1e6);
  f.add("service.b2b_p90_us", s_b2b.p90 * 1e6);
  f.add("library.b2b_median_us", l_b2b.median * 1e6);
  f.add("library.b2b_p90_us", l_b2b.p90 * 1e6);
  f.add("library1.b2b_median_us", l1_b2b.median * 1e6);
  f.add("library1.b2b_p90_us", l1_b2b.p90 * 1e6);
  f.add("service.silence_s_per_s", sd.silence_s_per_s);
  // Length of the silence over the summed calls: 60 s handled in 0.5 s give 120 s of audio per
  // second.
  f.add("library.silence_s_per_s", c.back_to_back_seconds / direct_sum);
  f.add("load", load_average());

  t.md << "\n### 9. Detector per window: back to back and fed live (silence; contexts made with 2 threads unless noted)\n\n"
       << "| Path | Back to back, median / p90 per window | Silence taken in |\n|---|---|---|\n";
  t.md << "| service, one 512-sample message at a time, sent when the previous one is answered | " << us(s_b2b.median)
       << " / " << us(s_b2b.p90) << " us | " << fmt("%.0f s/s", sd.silence_s_per_s)
       << " (1-second messages, as fast as it takes them) |\n";
  t.md << "| library, `whisper_vad_detect_speech_no_reset` per window | " << us(l_b2b.median) << " / " << us(l_b2b.p90)
       << " us | " << fmt("%.0f s/s", c.back_to_back_seconds / direct_sum) << " |\n";
  t.md << "| library, context made with 1 thread (reference) | " << us(l1_b2b.median) << " / " << us(l1_b2b.p90) << " us |  |\n";
  t.md << "\nFed live, one window per source every 32 ms for " << fmt("%.0f s", c.detector_live_seconds)
       << "; latency from the message written to its `progress` read (service) or of the call (library); processor "
          "time of the whole process from the kernel, all threads:\n\n"
       << "| Path | Latency median / p90 / max | CPU per window | CPU per hour of audio, per source | Share of a core |\n"
          "|---|---|---|---|---|\n";
  // Same order as they were added: service and library with one source, service and library with
  // two, then the reference with one thread.
  for (const LiveRow& r : rows) {
    t.md << "| " << r.name << " | " << us(r.latency.median) << " / " << us(r.latency.p90) << " / " << us(r.latency.max)
         << " us | " << fmt("%.2f ms", r.cpu_per_window * 1e3) << " | "
         << fmt("%.0f s", r.cpu_per_window * 3600.0 * kSampleRate / 512) << " | " << fmt("%.1f %%", 100 * r.core_share)
         << " |\n";
  }
  t.text("Load average before / after: " + fmt("%.1f", load0) + " / " + fmt("%.1f", load_average()) + ".");
}

// 9b: the service's detector figures against another build of the service
// (--baseline), in short rounds that take turns (the order swaps every
// round), since fed live the figures swing several-fold from run to run.
void bench_detector_comparison(const Config& c, Table& t, Figures& f) {
  log("detector against the baseline: " + std::to_string(c.baseline_rounds) + " rounds of " +
      fmt("%.0f s", c.comparison_seconds));
  const double load0 = load_average();
  // Both lists grow by one entry per round, so the same index in each is the same round. The
  // ratios below depend on that.
  std::vector<ServiceDetector> ours, theirs;
  for (int round = 0; round < c.baseline_rounds; ++round) {
    const bool ours_first = round % 2 == 0;
    for (int k = 0; k < 2; ++k) {
      // In even rounds this build goes first, in odd rounds the baseline: for round 1, k = 0 gives
      // true == false, so the baseline runs, and k = 1 gives false == false, so this build does.
      const bool run_ours = (k == 0) == ours_first;
      const std::string& binary = run_ours ? c.service : c.baseline;
      ServiceDetector d = measure_service_detector(c, binary, c.comparison_seconds, c.comparison_seconds);
      (run_ours ? ours : theirs).push_back(std::move(d));
    }
  }
  // One row of the table: get reads the value in its base unit and scale turns it into the unit
  // shown, for example 1e6 from seconds to microseconds.
  struct Figure {
    std::string key, name, unit;
    double scale;
    std::function<double(const ServiceDetector&)> get;
  };
  const std::vector<Figure> figures = {
      {"b2b_median_us", "Back to back, median per window", "us", 1e6,
       [](const ServiceDetector& d) { return median(d.b2b); }},
      {"silence_s_per_s", "Silence taken in", "s/s", 1, [](const ServiceDetector& d) { return d.silence_s_per_s; }},
      {"live1.cpu_per_window_us", "Fed live, 1 source: CPU per window", "us", 1e6,
       [](const ServiceDetector& d) { return d.live[0].cpu_per_window(); }},
      {"live2.cpu_per_window_us", "Fed live, 2 sources: CPU per window", "us", 1e6,
       [](const ServiceDetector& d) { return d.live[1].cpu_per_window(); }},
      {"live1.latency_median_us", "Fed live, 1 source: median latency", "us", 1e6,
       [](const ServiceDetector& d) { return median(d.live[0].latency); }},
      {"live2.latency_median_us", "Fed live, 2 sources: median latency", "us", 1e6,
       [](const ServiceDetector& d) { return median(d.live[1].latency); }},
  };
  t.md << "\n### 9b. Detector in the service against " << c.baseline_name << ", side by side\n\n"
       << c.baseline_rounds << " rounds of " << fmt("%.0f s", c.comparison_seconds)
       << " back to back and fed live (as in 9), the two builds taking turns, the order swapped every round; "
          "the ratio is the median over the rounds of this build's figure over the baseline's in the same round.\n\n"
       << "| Figure | This build, median | " << c.baseline_name << ", median | Ratio (this / baseline) | Ratio, min - max |\n"
       << "|---|---|---|---|---|\n";
  for (const Figure& fig : figures) {
    // Needs at least one round, since the smallest and largest ratio are read out of the list.
    std::vector<double> a, b, ratio;
    for (size_t r = 0; r < ours.size(); ++r) {
      a.push_back(fig.get(ours[r]) * fig.scale);
      b.push_back(fig.get(theirs[r]) * fig.scale);
      // Divides within a round, so load that weighed on both builds cancels out, as does the
      // scale. The median of the ratios is not the ratio of the medians: 100, 300, 110 against 50,
      // 150, 100 give ratios 2, 2, 1.1 and so a median of 2, while the medians alone would give
      // 1.1.
      ratio.push_back(a.back() / b.back());
    }
    f.add("comparison.ours." + fig.key, median(a));
    f.add("comparison.baseline." + fig.key, median(b));
    f.add("comparison.ratio." + fig.key, median(ratio));
    t.md << "| " << fig.name << " | " << fmt("%.0f ", median(a)) << fig.unit << " | " << fmt("%.0f ", median(b))
         << fig.unit << " | " << fmt("%.2f", median(ratio)) << " | "
         << fmt("%.2f", *std::min_element(ratio.begin(), ratio.end())) << " - "
         << fmt("%.2f", *std::max_element(ratio.begin(), ratio.end())) << " |\n";
  }
  t.text("Load average before / after: " + fmt("%.1f", load0) + " / " + fmt("%.1f", load_average()) + ".");
}

struct TwoSources {
  Recording system, microphone;
};

// Builds two recordings from the same clips, with pauses drawn between gap_min and gap_max
// seconds, and brings them to the same length. Each caller passes its own seed.
TwoSources make_two_sources(const std::vector<Clip>& clips, double seconds, double gap_min, double gap_max,
                            unsigned seed) {
  // A fixed seed makes the recordings repeatable from run to run, so figures taken at different
  // times stand for the same audio.
  std::mt19937 rng(seed);
  TwoSources r;
  // Both draw from one generator, one after the other, which is why they differ. Swapping the two
  // calls would change both recordings.
  r.system = build_recording(clips, seconds, gap_min, gap_max, rng);
  r.microphone = build_recording(clips, seconds, gap_min, gap_max, rng);
  // Both sources end together, as a parent ending a session does: a source
  // that stops sending without ending holds back the other's sentences.
  const size_t n = std::max(r.system.samples.size(), r.microphone.samples.size());
  // The target is the longer of the two, so this adds silence to the shorter and cuts nothing. The
  // expected words stay as they are.
  r.system.samples.resize(n, 0);
  r.microphone.samples.resize(n, 0);
  return r;
}

// 3: end to end on two sources.
void bench_end_to_end(const Config& c, const TwoSources& rec, Table& t) {
  // Compares the service with the work it cannot avoid: the detector over all windows and the
  // recognition of the same utterances, each timed in a direct loop. The texts, the word error
  // rates and the counts come from the first of the two service runs; the second adds its wall
  // time alone.
  log("end to end: two sources of " + fmt("%.0f s", rec.system.seconds()) + " / " + fmt("%.0f s", rec.microphone.seconds()));
  StreamPlan plan;
  plan.names = {"system", "microphone"};
  plan.audio = {&rec.system.samples, &rec.microphone.samples};
  plan.pace = Pace::kBounded;
  // The service runs twice, before and after the direct loops, and its wall
  // time is the mean of the two: a change of load during the part weighs on
  // both sides of the ratio alike.
  const double load0 = load_average();
  const RunResult r = checked(run_service(c.service, service_args(c), plan, c.tmp + "/service.stderr"), "end to end");
  const double wall_a = r.done - r.first_audio;
  log(fmt("  service: %.2f s to done, ", wall_a) + std::to_string(r.sentences.size()) + " sentences");

  // In the order of plan.names, since the recognition loop is handed the names and the streams
  // side by side.
  const std::vector<std::vector<float>> streams{to_float(rec.system.samples), to_float(rec.microphone.samples)};
  const double detector = time_detector(vad_path(c), streams);
  // Needs the service's sentences, as they say which stretches of audio to recognise. Its texts
  // are in the same order as those sentences.
  const Recognition direct = time_recognition(model_path(c), plan.names, streams, r.sentences);
  log(fmt("  direct: detector %.2f s, ", detector) + fmt("recognition %.2f s", direct.seconds));
  const RunResult r2 = checked(run_service(c.service, service_args(c), plan, c.tmp + "/service.stderr"), "end to end");
  const double wall_b = r2.done - r2.first_audio;
  log(fmt("  service again: %.2f s to done", wall_b));
  const double wall = (wall_a + wall_b) / 2;
  size_t same = 0;
  // Adds 1 for each equal pair. This works by index, so r.sentences must still be in the order of
  // arrival; the sorted list is a separate copy.
  for (size_t i = 0; i < r.sentences.size(); ++i) same += direct.texts[i] == r.sentences[i].text;
  // With 40 messages and 65 progress events, 25 utterances went through recognition, including
  // those whose text was blank.
  const size_t tasks = r.progress_events - r.messages;  // one progress per message, one per recognised task
  // The detector and the recognition run on two threads, so at best the slower one sets the time.
  // With 4 s and 20 s the floor is 20 s, and a wall time of 22 s gives 1.10 against the floor and
  // 0.92 against the sum.
  const double floor = std::max(detector, direct.seconds);
  const auto sorted = in_stream_order(r.sentences);

  t.section("3. End to end: two sources of " + fmt("%.0f s", rec.system.seconds()) + " and " +
            fmt("%.0f s", rec.microphone.seconds()) + ", streamed as fast as the service takes it");
  // The length of one source stands for both, since they were padded to be equal.
  t.row("Wall time, first audio to `done`", fmt("%.1f s", wall) + fmt(" (%.1f s", wall_a) + fmt(" and %.1f s)", wall_b),
        fmt("%.0fx real time; mean of a run before and a run after the direct loops", rec.system.seconds() / wall));
  t.row("Detector, direct loop over all windows of both sources", fmt("%.1f s", detector), "protocol thread's floor");
  t.row("Recognition, direct `whisper_full` over the same utterances", fmt("%.1f s", direct.seconds),
        std::to_string(r.sentences.size()) + " utterances; worker's floor");
  t.row("**Ratio wall / max(detector, recognition)**", fmt("%.2f", wall / floor), "1.00 = the two threads fully overlap");
  t.row("Ratio wall / (detector + recognition)", fmt("%.2f", wall / (detector + direct.seconds)),
        "below 1 means the threads do overlap");
  t.row("Recognised tasks / sentences", std::to_string(tasks) + " / " + std::to_string(r.sentences.size()),
        "tasks with blank text send no sentence and are not in the direct total");
  t.row("Direct texts equal to the service's", std::to_string(same) + " / " + std::to_string(r.sentences.size()),
        "the direct loop recognised the same audio with the same parameters");
  t.row("Word error rate, system / microphone",
        fmt("%.1f %%", 100 * word_error_rate(rec.system.words, words_of(sorted, "system"))) + " / " +
            fmt("%.1f %%", 100 * word_error_rate(rec.microphone.words, words_of(sorted, "microphone"))),
        "against the words of the concatenated clips; the synthetic model gets about 1 % of a single clip wrong");
  t.row("Load average before / after", fmt("%.1f", load0) + " / " + fmt("%.1f", load_average()), "");
}

// 11: the release build against the native build, side by side: the same
// recording with speech end to end (recognition sets the pace) and the
// detector on silence, in rounds that take turns, the order swapped every
// round. The ratio is the median over the rounds of release / native.
void bench_release(const Config& c, const std::vector<Clip>& clips, Table& t) {
  log("release against native: " + std::to_string(c.release_rounds) + " rounds");
  const double load0 = load_average();
  // Built once and used for both builds in all rounds, so the ratios compare runs over the same
  // audio.
  const TwoSources rec = make_two_sources(clips, c.release_speech_seconds, 0.6, 3.0, 17);
  StreamPlan plan;
  plan.names = {"system", "microphone"};
  plan.audio = {&rec.system.samples, &rec.microphone.samples};
  plan.pace = Pace::kBounded;
  plan.measure_cpu = true;
  // What one build did in one round: a run over speech, then the detector's runs over silence.
  struct Round {
    double wall = 0, cpu = 0;
    ServiceDetector detector;
    std::vector<std::string> texts;
  };
  std::vector<Round> native, release;
  for (int round = 0; round < c.release_rounds; ++round) {
    for (int k = 0; k < 2; ++k) {
      // Even rounds start with the release build and odd ones with the native build, so that
      // neither gains from going first.
      const bool run_release = (k == 0) == (round % 2 == 0);
      const std::string& binary = run_release ? c.release : c.service;
      Round r;
      const RunResult e2e = checked(run_service(binary, service_args(c), plan, c.tmp + "/service.stderr"), "release");
      r.wall = e2e.done - e2e.first_audio;
      r.cpu = e2e.cpu_seconds;
      // Put in stream order because sentences of two sources can arrive in a different order from
      // run to run. The source goes in front of the text, so the same words from the other source
      // do not count as equal.
      for (const Sentence& s : in_stream_order(e2e.sentences)) r.texts.push_back(s.source + ": " + s.text);
      r.detector = measure_service_detector(c, binary, c.comparison_seconds, c.comparison_seconds);
      (run_release ? release : native).push_back(std::move(r));
    }
  }
  // The format carries its own trailing space, so the unit can follow it directly.
  struct Figure {
    std::string name, unit;
    const char* format;
    std::function<double(const Round&)> get;
  };
  const std::vector<Figure> figures = {
      {"End to end (recognition), first audio to `done`", "s", "%.2f ", [](const Round& r) { return r.wall; }},
      {"End to end, the service's processor time over the audio", "s", "%.2f ", [](const Round& r) { return r.cpu; }},
      {"Detector back to back, median per window", "us", "%.0f ",
       [](const Round& r) { return median(r.detector.b2b) * 1e6; }},
      {"Detector, silence taken in", "s/s", "%.0f ", [](const Round& r) { return r.detector.silence_s_per_s; }},
      {"Detector fed live, 1 source: CPU per window", "us", "%.0f ",
       [](const Round& r) { return r.detector.live[0].cpu_per_window() * 1e6; }},
      {"Detector fed live, 2 sources: CPU per window", "us", "%.0f ",
       [](const Round& r) { return r.detector.live[1].cpu_per_window() * 1e6; }},
  };
  size_t same = 0;
  // Compares whole rounds: one differing, missing or extra sentence keeps the round out of the
  // count.
  for (size_t r = 0; r < native.size(); ++r) same += native[r].texts == release[r].texts;
  t.md << "\n### 12. The release build against the native build, side by side\n\n"
       << "Native: " << c.service << " (the processor backend compiled for this machine, `-march=native`). Release: "
       << c.release << " (`scripts/package`: every processor variant as a loadable library, the best for this "
          "processor picked at run time). "
       << c.release_rounds << " rounds taking turns, the order swapped every round; each round runs two sources of "
       << fmt("%.0f s", rec.system.seconds()) << " with speech end to end (as fast as the service takes it) and the "
       << "detector on " << fmt("%.0f s", c.comparison_seconds) << " of silence back to back and fed live (as in 9). "
       << "The ratio is the median over the rounds of the release figure over the native one in the same round.\n\n"
       << "| Figure | Native, median | Release, median | Ratio (release / native) | Ratio, min - max |\n"
       << "|---|---|---|---|---|\n";
  for (const Figure& fig : figures) {
    std::vector<double> a, b, ratio;
    for (size_t r = 0; r < native.size(); ++r) {
      a.push_back(fig.get(native[r]));
      b.push_back(fig.get(release[r]));
      // Here b is the release build, so a ratio above 1 means more time for a time figure, but a
      // better result for the silence taken in, where more is better.
      ratio.push_back(b.back() / a.back());
    }
    t.md << "| " << fig.name << " | " << fmt(fig.format, median(a)) << fig.unit << " | " << fmt(fig.format, median(b))
         << fig.unit << " | " << fmt("%.3f", median(ratio)) << " | "
         << fmt("%.3f", *std::min_element(ratio.begin(), ratio.end())) << " - "
         << fmt("%.3f", *std::max_element(ratio.begin(), ratio.end())) << " |\n";
  }
  // The number of sentences comes from the first native round, and is 0 if there was none.
  t.text("Rounds in which both builds printed the same sentences: " + std::to_string(same) + " / " +
         std::to_string(native.size()) + " (" + std::to_string(native.empty() ? 0 : native[0].texts.size()) +
         " sentences each). Load average before / after: " + fmt("%.1f", load0) + " / " + fmt("%.1f", load_average()) +
         ".");
}

// 4: whisper-cli on one source.
void bench_peer(const Config& c, const Recording& rec, Table& t) {
  // Gives the same recording to the service as a stream and to whisper-cli as a file, and compares
  // time and word errors against the same list of expected words.
  log("peer: one source of " + fmt("%.0f s", rec.seconds()));
  const std::string wav = c.tmp + "/system.wav";
  write_wav(wav, rec.samples);
  StreamPlan plan;
  plan.names = {"system"};
  plan.audio = {&rec.samples};
  plan.pace = Pace::kBounded;
  const RunResult ours = checked(run_service(c.service, service_args(c), plan, c.tmp + "/service.stderr"), "peer");
  // Measured once for the service; its sentences are sorted first because the expected words are
  // in the order of the recording.
  const double ours_wer = word_error_rate(rec.words, words_of(in_stream_order(ours.sentences), "system"));

  // The extra arguments go behind the common ones, so each peer differs from the others in its
  // decoding alone.
  struct Peer {
    std::string name;
    std::vector<std::string> extra;
  };
  const std::vector<Peer> peers = {
      {"whisper-cli, our decoding (greedy, best of 1, no fallback)", {"-bs", "1", "-bo", "1", "-nf"}},
      {"whisper-cli, its defaults (beam search 5, fallback)", {}},
  };
  t.md << "\n### 4. Peer: whisper.cpp's whisper-cli with `--vad`, same models, one source of " << fmt("%.0f s", rec.seconds())
       << "\n\n| Program | Wall time (start to exit) | Real-time factor | Word error rate |\n|---|---|---|---|\n";
  // Uses the time from start to exit instead of first audio to done, so that loading the models
  // counts for the service as it does for whisper-cli.
  t.md << "| varden-asr (streamed as fast as it takes it) | " << fmt("%.1f s", ours.exited) << " | "
       << fmt("%.0fx", rec.seconds() / ours.exited) << " | " << fmt("%.1f %%", 100 * ours_wer) << " |\n";
  for (const Peer& p : peers) {
    // The option -nt leaves out the timestamps, whose digits would otherwise be counted as words.
    std::vector<std::string> argv = {c.cli, "-m", model_path(c), "-f", wav, "-l", "en", "-nt", "-t", "4",
                                     "--vad", "-vm", vad_path(c)};
    argv.insert(argv.end(), p.extra.begin(), p.extra.end());
    std::string out;
    const double wall = run_command(argv, out, c.tmp + "/whisper-cli.stderr");
    // A negative time is how a failed command is reported here. Its error output stays in the file
    // named in the message.
    if (wall < 0) throw std::runtime_error("whisper-cli failed; see " + c.tmp + "/whisper-cli.stderr");
    const double wer = word_error_rate(rec.words, normalise_words(out));
    log("  " + p.name + fmt(": %.2f s", wall) + fmt(", WER %.3f", wer));
    t.md << "| " << p.name << " | " << fmt("%.1f s", wall) << " | " << fmt("%.0fx", rec.seconds() / wall) << " | "
         << fmt("%.1f %%", 100 * wer) << " |\n";
  }
  t.text("whisper-cli runs with `-l en -nt -t 4 --vad -vm <the same detector model>`. Both start from the model files and include loading them. whisper-cli sees the whole file at once: its "
         "detector pass runs over the recording in one call and the speech it finds is glued into 30-second "
         "windows, so it runs the encoder far fewer times than a streaming service that must recognise each "
         "utterance as soon as it closes.");
}

// Picks the samples by how far the stream had been processed, not by wall time, since the audio
// runs much faster than real time. The span is half open: at 16 kHz, 8640000 samples are minute
// 9.0, which belongs to 9 - 10 and not to 8 - 9.
double median_rss(const std::vector<MemorySample>& m, double from_min, double to_min) {
  std::vector<double> v;
  for (const auto& s : m) {
    const double minute = static_cast<double>(s.processed_through) / kSampleRate / 60.0;
    if (minute >= from_min && minute < to_min) v.push_back(static_cast<double>(s.rss_kb));
  }
  return median(v);
}

// 5: memory over a long two-source stream.
void bench_memory(const Config& c, const TwoSources& rec, double gap_min, double gap_max, Table& t) {
  log("memory: two sources of " + fmt("%.0f s", rec.system.seconds()));
  StreamPlan plan;
  plan.names = {"system", "microphone"};
  plan.audio = {&rec.system.samples, &rec.microphone.samples};
  plan.pace = Pace::kBounded;
  plan.sample_memory = true;
  const RunResult r = checked(run_service(c.service, service_args(c), plan, c.tmp + "/service.stderr"), "memory");
  // Each sample carries the peak so far, so the largest of them is the peak at the last sample
  // taken.
  long hwm = 0;
  // Keeps every sample in a file, because the report shows just the peak and two medians.
  std::ofstream csv(c.tmp + "/memory.csv");
  csv << "seconds,rss_kb,hwm_kb,processed_through\n";
  for (const auto& s : r.memory) {
    hwm = std::max(hwm, s.hwm_kb);
    csv << s.t << ',' << s.rss_kb << ',' << s.hwm_kb << ',' << s.processed_through << '\n';
  }
  const double minutes = rec.system.seconds() / 60.0;
  // The early minute lies well after the start, so that loading and first allocations are over.
  // For 60 minutes min(9, 10) gives minutes 9 to 10; for a quick run of 12 minutes min(9, 2) gives
  // 2 to 3.
  const double early_from = std::min(9.0, minutes / 6), early_to = early_from + 1;
  // The last whole minute: a stream of 60.4 minutes is measured from 59 to 60, and the rest is
  // left out.
  const double late_to = std::floor(minutes), late_from = late_to - 1;
  const double early = median_rss(r.memory, early_from, early_to), late = median_rss(r.memory, late_from, late_to);
  t.section("5. Memory: two sources of " + fmt("%.0f min", minutes) + ", clips with " + fmt("%.0f", gap_min) + "-" +
            fmt("%.0f s", gap_max) + " silences, streamed as fast as the service takes it (" +
            fmt("%.0f s", r.done - r.first_audio) + " of wall time, " + std::to_string(r.sentences.size()) + " sentences)");
  t.row("Peak resident memory (VmHWM)", fmt("%.1f MiB", hwm / 1024.0), "sampled every 50 ms from /proc");
  // The minute is named by its end, so 10 stands for the samples from minute 9 up to 10.
  t.row("Resident memory in stream minute " + fmt("%.0f", early_to), fmt("%.1f MiB", early / 1024.0), "median of the samples in that minute");
  t.row("Resident memory in stream minute " + fmt("%.0f", late_to), fmt("%.1f MiB", late / 1024.0), "");
  // The sign is always printed, so a fall in memory can be told from growth at a glance.
  t.row("**Growth**", fmt("%+.2f MiB", (late - early) / 1024.0), "should be none beyond noise");
}

// 6: latency on a real-time stream.
void bench_latency(const Config& c, const TwoSources& rec, Table& t) {
  log("latency: two sources of " + fmt("%.0f s", rec.system.seconds()) + " in real time");
  StreamPlan plan;
  plan.names = {"system", "microphone"};
  plan.audio = {&rec.system.samples, &rec.microphone.samples};
  // 100 ms at 16 kHz. The block size is also the divisor that finds the closing block below.
  plan.block_samples = 1600;
  plan.pace = Pace::kRealTime;
  const RunResult r = checked(run_service(c.service, service_args(c), plan, c.tmp + "/service.stderr"), "latency");
  std::vector<double> latency;
  for (const Sentence& s : r.sentences) {
    // Index into plan.names and plan.audio, which list system first.
    const size_t source = s.source == "system" ? 0 : 1;
    // The block that holds the last sample the sentence needed. finalized is one past that sample,
    // hence the minus 1: 32000 gives 31999 / 1600 = 19, the block that ends there, where 32000 /
    // 1600 would name the next one.
    double ref = r.block_sent[source][(s.finalized - 1) / plan.block_samples];
    // An utterance still open at the end of the stream is closed by the end-source message, not by
    // its last block, so the clock starts at the later of the two.
    if (s.finalized == plan.audio[source]->size()) ref = std::max(ref, r.end_source_sent[source]);
    latency.push_back(s.received - ref);
  }
  t.section("6. Latency: two sources of " + fmt("%.0f s", rec.system.seconds()) +
            " sent in real time in 100 ms blocks");
  t.row("Sentences", std::to_string(latency.size()), "");
  t.row("**Median**, closing block sent to `sentence` read", fmt("%.0f ms", 1000 * median(latency)),
        "recognition of one utterance plus hand-over");
  t.row("**95th percentile**", fmt("%.0f ms", 1000 * percentile(latency, 95)), "");
  t.row("Largest", fmt("%.0f ms", 1000 * percentile(latency, 100)), "");
}

// A WAV file of 48 kHz stereo, written block by block: quiet noise that the
// detector finds no speech in, so the service takes it in as fast as it can
// and the client's own work is what is measured.
void write_long_wav(const std::string& path, double seconds) {
  SF_INFO info{};
  info.samplerate = 48000;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!file) throw std::runtime_error("cannot write " + path + ": " + sf_strerror(nullptr));
  // One second of both channels interleaved. It is used again for each second, so the length of
  // the file does not matter to this process's memory.
  std::vector<short> block(2 * 48000);
  // A fixed start value, so the same length gives the same file each time.
  uint32_t x = 1;
  // Counts frames, not samples. 1.5 s are 72000 frames, written as 48000 and then 24000.
  for (long left = static_cast<long>(seconds * 48000); left > 0; left -= 48000) {
    for (short& v : block) {
      // Meant to overflow: unsigned arithmetic wraps at 2^32, which is the modulus of this
      // generator.
      x = x * 1103515245u + 12345u;
      // The remainder lies in 0 to 128, so the sample lies in -64 to 64, about -54 dB of full
      // scale at most. The cast to int comes before the subtraction, which would wrap around in
      // unsigned arithmetic. The first sample is 16838 % 129 - 64 = 4.
      v = static_cast<short>(static_cast<int>((x >> 16) % 129) - 64);
    }
    const sf_count_t frames = std::min<long>(left, 48000);
    // Fewer frames than asked for means the write failed, for instance on a full disk. The file is
    // closed before the throw because nothing else would close it.
    if (sf_writef_short(file, block.data(), frames) != frames) {
      sf_close(file);
      throw std::runtime_error("cannot write " + path);
    }
  }
  sf_close(file);
}

// A stand-in for the service that acknowledges every audio block at once:
// the client then streams the file as fast as it can decode, resample and
// encode it, which is the most its own buffers can be asked to hold (the
// real service would only add waits). varden-bench runs as the stand-in
// when it is started under this name (a link to itself), with the
// service's five arguments, which it ignores.
constexpr const char* kAcknowledgingService = "acknowledging-service";

// Answers one JSON line with one JSON line until its input ends, keeping nothing between them, and
// so reports all audio as processed the moment it arrives.
int acknowledging_service() {
  std::ios::sync_with_stdio(false);
  for (std::string line; std::getline(std::cin, line);) {
    const nlohmann::json m = nlohmann::json::parse(line);
    const std::string type = m.at("type");
    nlohmann::json answer;
    if (type == "init") {
      // Returns the sources the client announced, so the answer fits whatever it asked for.
      answer = {{"type", "ready"}, {"protocolVersion", 2}, {"sources", m.at("sources")}};
    } else if (type == "audio") {
      // The end of the block in samples: a start of 16000 and a count of 1600 give 17600. It is
      // reported as received and as processed at once, with nothing pending.
      const uint64_t through = m.at("startSample").get<uint64_t>() + m.at("sampleCount").get<uint64_t>();
      answer = {{"type", "progress"},
                {"processedThroughSample", through},
                {"perSource", {{m.at("source").get<std::string>(),
                                {{"pendingSamples", 0}, {"pendingSegments", 0}, {"receivedSamples", through}}}}}};
    } else if (type == "end-source") {
      // Sent at each end-source, which is the end of the session as well, since bench_client
      // streams a single source.
      answer = {{"type", "done"},
                {"perSource", {{m.at("source").get<std::string>(), {{"receivedSamples", m.at("receivedSamples")}}}}}};
    } else {
      // Messages of other types get no answer, so the output below is skipped for them.
      continue;
    }
    // Flushed line by line: output to a pipe is buffered, and the client could wait for an answer
    // that is still in the buffer.
    std::cout << answer.dump() << '\n' << std::flush;
  }
  return 0;
}

// 7: the client's own memory does not depend on the length of the file.
void bench_client(const Config& c, Table& t) {
  if (c.client.empty()) throw std::runtime_error("--only client needs --client BIN");
  // The file name is what main looks at to act as the service, so the link must carry exactly this
  // name.
  const std::string self = c.tmp + "/" + kAcknowledgingService;
  // A link from an earlier run would make create_symlink throw. Removing one that is not there
  // does no harm.
  std::filesystem::remove(self);
  // The link is resolved first and points to the program's real path. A link to /proc/self/exe
  // itself would lead each process that follows it to its own program.
  std::filesystem::create_symlink(std::filesystem::read_symlink("/proc/self/exe"), self);
  struct Length {
    std::string name;
    double seconds;
  };
  // The short file has to come first, since the ratio at the end divides the second run by the
  // first.
  const Length lengths[] = {{"1 min", 60}, {fmt("%.0f min", c.client_long_seconds / 60), c.client_long_seconds}};
  std::vector<CommandRun> runs;
  for (const Length& l : lengths) {
    const std::string wav = c.tmp + "/client-" + std::to_string(static_cast<int>(l.seconds)) + ".wav";
    log("client: writing " + l.name + " of 48 kHz stereo to " + wav);
    write_long_wav(wav, l.seconds);
    log("client: transcribing " + l.name);
    const CommandRun r = run_command_measured(
        {c.client, "--service", self, "--model", model_path(c), "--vad", vad_path(c), "--format", "jsonl",
         "--system", wav},
        c.tmp + "/client.stderr");
    // Removed before the result is checked, so a failed run does not leave it behind. An hour of
    // this format is about 690 MB.
    std::remove(wav.c_str());
    if (!r.ok) throw std::runtime_error("the client failed; see " + c.tmp + "/client.stderr");
    log(fmt("  peak %.1f MiB", r.hwm_kb / 1024.0) + fmt(", %.1f s", r.wall));
    runs.push_back(r);
  }
  t.section("7. Client: one WAV file of 48 kHz stereo through `varden-asr-transcribe`, against a stand-in "
            "service that acknowledges each block at once");
  for (size_t i = 0; i < runs.size(); ++i) {
    t.row("Client peak resident memory (VmHWM), " + lengths[i].name, fmt("%.1f MiB", runs[i].hwm_kb / 1024.0),
          "the client process alone, from /proc every 20 ms; the stand-in is not counted");
    t.row("Wall time, " + lengths[i].name, fmt("%.1f s", runs[i].wall),
          fmt("%.0fx real time: decoding, mixing down, resampling and encoding", lengths[i].seconds / runs[i].wall));
  }
  // Peaks of 12.0 and 12.6 MiB give 1.05. The cast keeps the division from being done in whole
  // numbers.
  t.row("**Ratio of the peaks, " + lengths[1].name + " / 1 min**",
        fmt("%.2f", static_cast<double>(runs[1].hwm_kb) / runs[0].hwm_kb), "1.00 = memory does not grow with the file");
}

}  // namespace

// 10: recognition per utterance by model size, on the processor and on the
// graphics device, with random-weight models of the real Whisper sizes.
void bench_devices(const Config& c, const std::vector<Clip>& clips, Table& t) {
  if (c.scaled.empty()) throw std::runtime_error("the devices part needs --scaled DIR");
  // Short clips, each with the quiet tail the service keeps: one untimed
  // warm-up, then the timed ones.
  std::vector<std::vector<float>> utterances;
  for (const Clip& clip : clips) {
    if (clip.file.find("long") != std::string::npos) continue;
    std::vector<int16_t> s = clip.samples;
    // 480 samples are 30 ms at 16 kHz.
    s.resize(s.size() + 480, 0);
    utterances.push_back(to_float(s));
    // One more than the number to be timed, for the warm-up: with the default of 3, four clips are
    // taken. With fewer short clips the loop ends with what there is.
    if (utterances.size() == static_cast<size_t>(c.device_utterances) + 1) break;
  }
  std::vector<DeviceCost> costs;
  for (const char* size : {"tiny", "base", "small", "turbo"}) {
    const std::string model = c.scaled + "/scaled-" + size + ".bin";
    // A size without a model file is left out, so the folder may hold just some of them.
    if (!std::ifstream(model)) continue;
    log(std::string("devices: ") + size);
    // Commas are put around both the list and the size, so that only a whole entry matches: base
    // is found in ,tiny,base, but not in ,base-large,.
    const bool on_device = ("," + c.device_sizes + ",").find(std::string(",") + size + ",") != std::string::npos;
    costs.push_back(time_devices(size, model, utterances, on_device));
    log(fmt("  processor %.2f s", costs.back().cpu_seconds) + fmt(", device %.2f s per utterance", costs.back().gpu_seconds));
  }
  if (costs.empty()) throw std::runtime_error("no scaled-<size>.bin models in " + c.scaled);
  // Taken from the first size for the whole report. An empty name means that no graphics device
  // was seen.
  const std::string device = costs.front().device;
  std::string not_on_device;
  t.md << "\n### 10. Recognition per utterance by model size, processor and graphics device (random-weight models, "
       << costs.front().utterances << (costs.front().utterances == 1 ? " timed utterance of " : " timed utterances of ")
       << fmt("%.1f s", costs.front().speech_seconds) << (costs.front().utterances == 1 ? "" : " on average")
       << ", 4 threads)\n\n"
       << "Graphics device: " << (device.empty() ? "none seen by the speech library" : device) << "\n\n"
       << "| Model size | Processor, s per utterance | Graphics device, s per utterance | Processor / device | "
          "Speech seconds per worker second, processor / device |\n|---|---|---|---|---|\n";
  for (const DeviceCost& d : costs) {
    // A time of 0 means the size was not timed on the device; its cells show a dash and no
    // division by zero takes place.
    const bool gpu = d.gpu_seconds > 0;
    // Collected just when there is a device, since without one the line above the table says so
    // already.
    if (!gpu && !device.empty()) not_on_device += (not_on_device.empty() ? "" : ", ") + d.model;
    // The last column is speech length over recognition time: 5 s of speech in 2 s give 2.50, and
    // below 1 the worker could not keep up with one steady speaker.
    t.md << "| " << d.model << " | " << fmt("%.2f", d.cpu_seconds) << " | " << (gpu ? fmt("%.2f", d.gpu_seconds) : "-")
         << " | " << (gpu ? fmt("%.2f", d.cpu_seconds / d.gpu_seconds) : "-") << " | "
         << fmt("%.2f", d.speech_seconds / d.cpu_seconds)
         << (gpu ? fmt(" / %.2f", d.speech_seconds / d.gpu_seconds) : std::string(" / -")) << " |\n";
  }
  if (!not_on_device.empty()) t.md << "\nNot timed on the graphics device (--device-sizes): " << not_on_device << "\n";
}

int main(int argc, char** argv) {
  if (std::filesystem::path(argv[0]).filename() == kAcknowledgingService) return acknowledging_service();
  Config c;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the following argument as the value and moves i past it, so the loop does not read it
    // as an option.
    const auto next = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error("missing value for " + a);
      return argv[++i];
    };
    if (a == "--service") c.service = next();
    else if (a == "--cli") c.cli = next();
    else if (a == "--client") c.client = next();
    else if (a == "--shared") c.shared = next();
    else if (a == "--tmp") c.tmp = next();
    else if (a == "--out") c.out = next();
    else if (a == "--only") c.only = next();
    else if (a == "--scaled") c.scaled = next();
    else if (a == "--partial-seconds") c.partial_seconds = std::stod(next());
    else if (a == "--partial-rounds") c.partial_rounds = std::stoi(next());
    else if (a == "--device-utterances") c.device_utterances = std::stoi(next());
    else if (a == "--device-sizes") c.device_sizes = next();
    else if (a == "--detector-live-seconds") c.detector_live_seconds = std::stod(next());
    else if (a == "--back-to-back-seconds") c.back_to_back_seconds = std::stod(next());
    else if (a == "--figures") c.figures = next();
    else if (a == "--baseline") c.baseline = next();
    else if (a == "--baseline-name") c.baseline_name = next();
    else if (a == "--baseline-rounds") c.baseline_rounds = std::stoi(next());
    else if (a == "--comparison-seconds") c.comparison_seconds = std::stod(next());
    else if (a == "--release") c.release = next();
    else if (a == "--release-rounds") c.release_rounds = std::stoi(next());
    else if (a == "--baseline-cli") c.baseline_cli = next();
    else if (a == "--shared-rounds") c.shared_rounds = std::stoi(next());
    else if (a == "--shared-limit") c.shared_limit_seconds = std::stod(next());
    else if (a == "--quick") {
      // Sets the shorter lengths at the point where the flag stands. A length given after --quick
      // is kept, one given before it is overwritten.
      c.ingest_seconds = 60, c.e2e_seconds = 120, c.memory_seconds = 720, c.latency_seconds = 30, c.rounds = 1;
      c.client_long_seconds = 600, c.live_seconds = 30, c.detector_live_seconds = 20, c.back_to_back_seconds = 10;
      c.shared_rounds = 1, c.release_rounds = 2, c.partial_seconds = 15;
    } else {
      std::cerr << "usage: varden-bench --service BIN --cli BIN --out FILE [--client BIN] [--shared DIR]\n"
                   "                    [--tmp DIR] [--quick] [--only ingestion|e2e|peer|memory|latency|client|live|devices|detector|shared|release|partials]\n"
                   "                    [--partial-seconds S] [--partial-rounds N]\n"
                   "                    [--scaled DIR] [--device-utterances N] [--device-sizes tiny,base,...]\n"
                   "                    [--detector-live-seconds S] [--back-to-back-seconds S] [--figures FILE]\n"
                   "                    [--baseline BIN [--baseline-name TEXT] [--baseline-rounds N] [--comparison-seconds S]\n"
                   "                     [--baseline-cli BIN]] [--shared-rounds N] [--shared-limit S]\n"
                   "                    [--release BIN [--release-rounds N]]  (part release)\n";
      // Exit code 2 is for an unknown option, 1 for a run that failed.
      return 2;
    }
  }
  try {
    // The devices part calls the speech library directly and needs no service binary, so --out is
    // enough for it here.
    if (c.out.empty() || (c.only != "devices" && (c.service.empty() || c.cli.empty())))
      throw std::runtime_error("--service, --cli and --out are required");
    // The direct loops log like the service: errors only.
    whisper_log_set(varden::log_error, nullptr);
    const std::vector<Clip> clips = load_clips(c.shared + "/audio/synth");
    Table t;
    Figures figures;
    if (c.wants("ingestion")) bench_ingestion(c, t);
    // Shared by the end-to-end and peer parts, so whisper-cli hears the same audio as the system
    // source of the two-source run.
    const TwoSources long_pair = make_two_sources(clips, c.e2e_seconds, 0.6, 3.0, 7);
    if (c.wants("e2e")) bench_end_to_end(c, long_pair, t);
    if (c.wants("peer")) bench_peer(c, long_pair.system, t);
    if (c.wants("memory")) {
      // The hour has to pass in a few minutes, and every utterance costs a
      // whole recognition call, so it is made of the short clips far apart.
      std::vector<Clip> shorts;
      for (const Clip& clip : clips) {
        if (clip.file.find("long") == std::string::npos) shorts.push_back(clip);
      }
      // The same two values go into the recording and into the heading of the report, so they are
      // named once here.
      const double gap_min = 15, gap_max = 45;
      bench_memory(c, make_two_sources(shorts, c.memory_seconds, gap_min, gap_max, 11), gap_min, gap_max, t);
    }
    if (c.wants("latency")) bench_latency(c, make_two_sources(clips, c.latency_seconds, 0.6, 3.0, 13), t);
    // The client's part needs the client, which a build of the service
    // alone lacks; it runs whenever one is given.
    if (c.only == "client" || (c.only.empty() && !c.client.empty())) bench_client(c, t);
    // Live capture through the client and a private sound server.
    if (c.only == "live" || (c.only.empty() && !c.client.empty())) {
      // Reached just with --only live, since the default set leaves this part out when no client
      // is given.
      if (c.client.empty()) throw std::runtime_error("the live part needs --client");
      log("live: " + fmt("%.0f s", c.live_seconds) + " per run through the client and a private sound server");
      t.md << bench_live({c.client, model_path(c), vad_path(c), c.shared + "/audio/synth", c.tmp, c.live_seconds},
                         clips);
    }
    if (c.wants("devices")) bench_devices(c, clips, t);
    if (c.wants("detector")) bench_detector(c, t, figures);
    // Runs right after the detector part and adds to the same figures, whose keys begin with
    // comparison to keep them apart.
    if (c.wants("detector") && !c.baseline.empty()) bench_detector_comparison(c, t, figures);
    if (c.only == "shared" || (c.only.empty() && !c.client.empty())) {
      if (c.client.empty()) throw std::runtime_error("the shared-processor part needs --client");
      SharedProcessorsSetup s;
      s.client = c.client;
      s.model = model_path(c);
      s.vad = vad_path(c);
      s.source = c.shared + "/audio/synth/synth_long00.wav";
      // This part is given file paths instead of samples: one long recording as the source and the
      // short clips beside it.
      for (const Clip& clip : clips) {
        if (clip.file.find("long") == std::string::npos) s.clips.push_back(c.shared + "/audio/synth/" + clip.file);
      }
      s.builds.push_back({"this build", c.service, c.cli});
      if (!c.baseline.empty()) {
        // Each build is measured with its own service and its own whisper-cli, so a baseline
        // without the second one cannot take part.
        if (c.baseline_cli.empty()) throw std::runtime_error("the shared-processor part needs --baseline-cli with --baseline");
        s.builds.push_back({c.baseline_name, c.baseline, c.baseline_cli});
      }
      s.tmp = c.tmp;
      s.rounds = c.shared_rounds;
      s.limit_seconds = c.shared_limit_seconds;
      log("shared processors: " + std::to_string(s.rounds) + " rounds");
      t.md << bench_shared_processors(s);
    }
    // Runs when asked for by name or when a release binary is given, so a default run without one
    // passes over it.
    if (c.only == "release" || (c.only.empty() && !c.release.empty())) {
      if (c.release.empty()) throw std::runtime_error("the release part needs --release BIN");
      bench_release(c, clips, t);
    }
    if (c.wants("partials")) {
      PartialsSetup s;
      s.service = c.service;
      s.vad = vad_path(c);
      s.tmp = c.tmp;
      s.rounds = c.partial_rounds;
      s.models.push_back({"bundled (synth-tiny.en)", model_path(c)});
      for (const char* size : {"tiny", "base", "small"}) {
        const std::string model = c.scaled + "/scaled-" + size + ".bin";
        // The test for an empty folder name comes first, as the path would otherwise point to the
        // root of the file system. Sizes without a file are left out, and the bundled model is in
        // the list in any case.
        if (!c.scaled.empty() && std::filesystem::exists(model)) s.models.push_back({std::string("random ") + size, model});
      }
      // The short clips: an utterance of the long recordings can last past 25 s.
      std::vector<Clip> shorts;
      for (const Clip& clip : clips) {
        if (clip.file.find("long") == std::string::npos) shorts.push_back(clip);
      }
      const TwoSources rec = make_two_sources(shorts, c.partial_seconds, 0.6, 3.0, 19);
      log("partials: two sources of " + fmt("%.0f s", rec.system.seconds()) + " in real time, " +
          std::to_string(s.models.size()) + " models off and on");
      t.md << bench_partials(s, rec.system, rec.microphone);
    }
    // Opening the file empties it, which is why this waits until all parts are done: if one of
    // them throws, a report from an earlier run stays as it was.
    std::ofstream out(c.out);
    out << t.md.str();
    if (!out) throw std::runtime_error("cannot write " + c.out);
    if (!c.figures.empty()) {
      std::ofstream fig(c.figures);
      // Holds lines from the detector parts only; if neither ran, the file is written empty.
      fig << figures.lines.str();
      if (!fig) throw std::runtime_error("cannot write " + c.figures);
    }
  } catch (const std::exception& e) {
    // Any failure in a part ends up here, with the reason on the error output and exit code 1.
    std::cerr << "varden-bench: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

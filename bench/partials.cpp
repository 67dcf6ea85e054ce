/*
 * Runs the service over the same two recordings with partial results off and on, for every model
 * and round, and turns the timed events into one Markdown table row per model. Each run's event
 * log goes through measure(), which rebuilds the utterances and compares the partials with the
 * sentence that followed. The resulting Figures are kept per label and side, pooled over the
 * rounds, and only then reduced to medians, percentiles and shares. A model with a failed run gets
 * its error text in place of figures.
 */
#include "bench/partials.h"

#include <algorithm>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "bench/numbers.h"
#include "bench/service_run.h"

namespace bench {

namespace {

using nlohmann::json;

constexpr uint64_t kFirstAfter = 16000;  // the service's first partial: 1 s into the utterance
constexpr uint64_t kInterval = 16000;    // partialIntervalMs left at its default, 1000

// Holds raw samples and plain counts, not ratios, so that rounds can be pooled by appending and
// adding before a median or share is taken.
struct Figures {
  std::vector<double> first_partial;    // speech-start read to the utterance's first partial read, s
  std::vector<double> word_first_seen;  // speech-start read to the first partial holding the word, s
  size_t final_words = 0, words_only_final = 0;
  size_t partial_words = 0, erased_words = 0;
  size_t stable_words = 0, erased_stable = 0;
  std::vector<double> final_latency;    // speech-end read to sentence read, s
  double cpu = 0, speech_seconds = 0;
  // intervals counts the partials that the utterances were long enough for, partials those that
  // came; the gap between them is the skipped share.
  size_t intervals = 0, partials = 0;
  size_t utterances = 0, with_partial = 0;
  bool ok = false;
};

// An utterance is identified by its source and start sample. ended stays -1 until its speech-end
// is read, and partials keep the order in which they were read.
struct Utterance {
  std::string source;
  uint64_t start = 0, end = 0;
  double started = 0, ended = -1;
  std::vector<std::pair<double, json>> partials;
};

// Works in two passes. The first sorts the events into utterances and sets the sentences aside;
// the second scores them, when each utterance has all its partials and its end time.
Figures measure(const RunResult& r) {
  Figures f;
  f.ok = r.ok;
  f.cpu = r.cpu_seconds;
  std::map<std::pair<std::string, uint64_t>, Utterance> utterances;
  std::map<std::string, uint64_t> open;  // source -> start
  std::vector<std::pair<double, json>> sentences;
  for (const RunResult::Event& ev : r.events) {
    const json e = json::parse(ev.line);
    const std::string type = e["type"];
    if (type == "speech-start") {
      Utterance u;
      u.source = e["source"];
      u.start = e["startedAtSample"];
      u.started = ev.t;
      open[u.source] = u.start;
      utterances[{u.source, u.start}] = u;
    } else if (type == "speech-end") {
      // The end event is matched by source alone, through the start last noted in open for that
      // source, so one source can have only one utterance open at a time.
      Utterance& u = utterances[{e["source"], open[e["source"]]}];
      u.end = e["endedAtSample"];
      u.ended = ev.t;
    } else if (type == "partial") {
      utterances[{e["source"], e["startSample"].get<uint64_t>()}].partials.emplace_back(ev.t, e);
    } else if (type == "sentence") {
      sentences.emplace_back(ev.t, e);
    }
  }
  for (const auto& [key, u] : utterances) {
    // Without a speech-end there is no length, so the utterance adds nothing to speech time or
    // intervals.
    if (u.ended < 0) continue;
    const uint64_t length = u.end - u.start;
    f.speech_seconds += static_cast<double>(length) / kSampleRate;
    // Shorter utterances are not due a partial, and the test also keeps the unsigned subtraction
    // below from wrapping. A length of 40000 gives (40000 - 16000) / 16000 + 1 = 2 intervals, due
    // at 16000 and 32000 samples.
    if (length >= kFirstAfter) {
      ++f.utterances;
      f.intervals += (length - kFirstAfter) / kInterval + 1;
      f.partials += u.partials.size();
      if (!u.partials.empty()) {
        ++f.with_partial;
        f.first_partial.push_back(u.partials.front().first - u.started);
      }
    }
  }
  for (const auto& [t, s] : sentences) {
    const auto it = utterances.find({s["source"], s["startedAtSample"].get<uint64_t>()});
    // A sentence whose source and start match no utterance is left out of every figure, the word
    // counts included.
    if (it == utterances.end()) continue;
    const Utterance& u = it->second;
    if (u.ended >= 0) f.final_latency.push_back(t - u.ended);
    const std::vector<std::string> words = normalise_words(s["text"]);
    f.final_words += words.size();
    for (size_t i = 0; i < words.size(); ++i) {
      // Finds the earliest partial with the same word at the same position. For a sentence "a b"
      // with partials "a x" and then "a b", the word b counts as seen at the second one.
      double seen = -1;
      for (const auto& [pt, p] : u.partials) {
        const std::vector<std::string> pw = normalise_words(p["text"]);
        if (i < pw.size() && pw[i] == words[i]) {
          seen = pt;
          break;
        }
      }
      if (seen < 0) {
        ++f.words_only_final;
        seen = t;
      }
      f.word_first_seen.push_back(seen - u.started);
    }
    for (const auto& [pt, p] : u.partials) {
      const std::vector<std::string> pw = normalise_words(p["text"]);
      // Only the number of words in stableText is used: the first that many words of the partial
      // count as stable.
      const size_t stable = normalise_words(p["stableText"]).size();
      for (size_t j = 0; j < pw.size(); ++j) {
        // A word is erased when the sentence is shorter or has another word at that position.
        // Partial "the cat sat" against sentence "the cap" gives 2 erased of 3; with two stable
        // words, 1 erased of 2. Every partial is counted, so a wrong word that stays through three
        // partials adds 3.
        const bool erased = j >= words.size() || words[j] != pw[j];
        ++f.partial_words;
        f.erased_words += erased;
        if (j < stable) {
          ++f.stable_words;
          f.erased_stable += erased;
        }
      }
    }
  }
  return f;
}

std::string ms(double seconds) { return fmt("%.0f ms", 1000 * seconds); }
// A whole of 0 gives "-", which keeps the division defined when no words or intervals were
// counted.
std::string share(size_t part, size_t whole) { return whole == 0 ? "-" : fmt("%.2f", double(part) / double(whole)); }

}  // namespace

std::string bench_partials(const PartialsSetup& setup, const Recording& system, const Recording& microphone) {
  StreamPlan plan;
  // names and audio run in parallel: the index of a source in one is its index in the other. audio
  // holds pointers, so the recordings must outlive the runs.
  plan.names = {"system", "microphone"};
  plan.audio = {&system.samples, &microphone.samples};
  plan.block_samples = 1600;
  plan.pace = Pace::kRealTime;
  plan.measure_cpu = true;
  const double load0 = load_average();
  // Per model: the figures of every round, off and on.
  std::map<std::string, std::vector<Figures>> off, on;
  std::map<std::string, std::string> failures;
  for (int round = 0; round < setup.rounds; ++round) {
    for (const auto& [label, model] : setup.models) {
      // Round 0 runs off and then on, round 1 on and then off.
      for (int k = 0; k < 2; ++k) {
        // The order swaps every round, so that neither side always runs first.
        const bool partials = (k + round) % 2 == 1;
        plan.partial_results = partials;
        std::cerr << "varden-bench: partials: " << label << (partials ? ", on" : ", off") << ", round "
                  << round + 1 << "\n";
        // The stderr file is opened for appending, so the messages of all runs gather in one file.
        const RunResult r = run_service(setup.service, {model, setup.vad, "en", "500", ""}, plan,
                                        setup.tmp + "/partials.stderr");
        // A model too slow for the pace fills the backlog with or without
        // provisional text; the table says so instead of giving figures.
        if (!r.ok) failures[label] += std::string(partials ? "on" : "off") + ": " + r.error + "; ";
        (partials ? on : off)[label].push_back(measure(r));
      }
    }
  }
  const double load1 = load_average();

  std::ostringstream md;
  md << "\n### 14. Provisional text (partial results) at the pace of the clock, both sources\n\n"
     << "Two sources of " << fmt("%.0f s", system.seconds()) << " and " << fmt("%.0f s", microphone.seconds())
     << " (shared synthetic clips with 0.6-3 s between them) sent in 100 ms blocks when they are due on the "
        "clock, silence 500 ms, 4 recognition threads, `partialIntervalMs` 1000; per model a run with "
        "partial results off and one on, taking turns, "
     << setup.rounds << (setup.rounds == 1 ? " round" : " rounds")
     << ". Times are from the event read by the parent: an utterance's `speech-start` to its first `partial`, "
        "and to the first partial that holds each word of its sentence at the sentence's position (a word "
        "never shown before counts at its sentence); erasure is the share of the words shown in partials "
        "that the sentence then dropped or changed, at the same position; final latency is `speech-end` "
        "to `sentence`. Processor time is the whole service's (user + system, all threads: the detectors "
        "as well as recognition) from the first audio line to the last audio line's progress, per second "
        "of speech (utterance lengths); the difference off to on is what provisional text costs. An "
        "interval is skipped when an utterance that lasted long enough for it got no partial for it.\n\n"
     << "| Model | First partial after speech-start, median / p95 | Word first shown, median / p95 | Words "
        "seen only in the sentence | Erasure, all / stable words | Final latency off, median / p95 | Final "
        "latency on, median / p95 | **On / off (medians)** | Service CPU per s of speech, off / on | "
        "Intervals skipped |\n"
     << "|---|---|---|---|---|---|---|---|---|---|\n";
  for (const auto& [label, model] : setup.models) {
    // Samples are pooled, so a median is taken over all utterances of all rounds and is not a mean
    // of medians per round. The off side collects just the latency and processor figures, the ones
    // the table shows for it.
    Figures a, b;  // all rounds together, off and on
    for (const Figures& f : off[label]) {
      a.final_latency.insert(a.final_latency.end(), f.final_latency.begin(), f.final_latency.end());
      a.cpu += f.cpu;
      a.speech_seconds += f.speech_seconds;
    }
    for (const Figures& f : on[label]) {
      b.first_partial.insert(b.first_partial.end(), f.first_partial.begin(), f.first_partial.end());
      b.word_first_seen.insert(b.word_first_seen.end(), f.word_first_seen.begin(), f.word_first_seen.end());
      b.final_latency.insert(b.final_latency.end(), f.final_latency.begin(), f.final_latency.end());
      b.final_words += f.final_words;
      b.words_only_final += f.words_only_final;
      b.partial_words += f.partial_words;
      b.erased_words += f.erased_words;
      b.stable_words += f.stable_words;
      b.erased_stable += f.erased_stable;
      b.cpu += f.cpu;
      b.speech_seconds += f.speech_seconds;
      b.intervals += f.intervals;
      b.partials += f.partials;
    }
    // One failed run in any round replaces the whole row. The error fills the second column, and
    // eight empty cells keep the row at ten.
    if (failures.count(label)) {
      md << "| " << label << " | run failed (" << failures[label] << "at the pace of the clock) | | | | | | | | |\n";
      continue;
    }
    // A median of 0 comes from an empty list, among other cases; the ratio is then shown as "-"
    // instead of being divided by it.
    const double lat_off = median(a.final_latency), lat_on = median(b.final_latency);
    // In the last column the partials are capped at the number of intervals, so a surplus cannot
    // wrap the unsigned difference: 10 intervals with 8 partials give 0.20, with 12 they give
    // 0.00.
    md << "| " << label << " | "
       << (b.first_partial.empty() ? "-" : ms(median(b.first_partial)) + " / " + ms(percentile(b.first_partial, 95)))
       << " | " << ms(median(b.word_first_seen)) << " / " << ms(percentile(b.word_first_seen, 95)) << " | "
       << share(b.words_only_final, b.final_words) << " | " << share(b.erased_words, b.partial_words) << " / "
       << share(b.erased_stable, b.stable_words) << " | " << ms(lat_off) << " / "
       << ms(percentile(a.final_latency, 95)) << " | " << ms(lat_on) << " / " << ms(percentile(b.final_latency, 95))
       << " | " << (lat_off > 0 ? fmt("%.2f", lat_on / lat_off) : "-") << " | "
       << fmt("%.2f s", a.cpu / a.speech_seconds) << " / " << fmt("%.2f s", b.cpu / b.speech_seconds) << " | "
       << share(b.intervals - std::min(b.intervals, b.partials), b.intervals) << " |\n";
  }
  md << "\nThe random-weight models recognise nothing (their sentences are noise), so only their timing "
        "figures mean anything; their partials are mostly dropped as noise or abandoned for a sentence. "
        "Load average before / after: "
     << fmt("%.1f", load0) << " / " << fmt("%.1f", load1) << ".\n";
  return md.str();
}

}  // namespace bench

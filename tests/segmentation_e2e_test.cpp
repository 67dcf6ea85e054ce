// Segmentation end to end: real audio streamed through the service with the
// real voice-activity and speech models, checked against the audio itself.
//
// What the text says is scored against the transcripts elsewhere
// (recognition_quality_test). What is asserted here is that the service
// recognised exactly the audio its sentence positions name: the same
// stretches run directly through the speech library with the service's
// parameters must give the same text.

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recognition/worker.h"
#include "service/output.h"
#include "service/startup.h"
#include "testkit/child.h"
#include "testkit/fixture_model.h"
#include "testkit/paced_service.h"
#include "testkit/stream.h"
#include "testkit/wav.h"

namespace {

using nlohmann::json;
using testkit::ChildResult;
using testkit::events_of;
using testkit::parse_events;
using testkit::shared_path;
using testkit::Stream;
using testkit::stream_input;

constexpr uint64_t kWindow = 512;
constexpr uint64_t kPad = 480;               // quiet samples kept after an utterance's speech
constexpr uint64_t kCutLength = 400384;      // a segment is cut once it passes 399999 samples
constexpr uint64_t kSamplesPerMs = 16;
constexpr uint64_t kOnsetSlack = 3 * kWindow;

std::vector<int16_t> wav(const std::string& name) { return testkit::read_wav(shared_path("audio/" + name)); }

// A stretch of a file, in samples from its beginning.
struct Span {
  uint64_t begin = 0, end = 0;
};

// The spoken stretches of a file, found from its energy in 10 ms frames: a
// frame is loud above an RMS of 300 (the files' speech peaks at 5000 to
// 9000, their pauses are at most a few tens), loud frames less than 250 ms
// apart belong to one stretch, and stretches shorter than 100 ms (clicks)
// are left out.
std::vector<Span> loud_spans(const std::vector<int16_t>& samples) {
  constexpr size_t kFrame = 160;
  constexpr double kLevel = 300;
  constexpr uint64_t kJoin = 250 * kSamplesPerMs, kShortest = 100 * kSamplesPerMs;
  std::vector<Span> spans;
  for (size_t at = 0; at + kFrame <= samples.size(); at += kFrame) {
    double energy = 0;
    for (size_t i = at; i < at + kFrame; ++i) energy += double(samples[i]) * samples[i];
    if (std::sqrt(energy / kFrame) <= kLevel) continue;
    if (!spans.empty() && at - spans.back().end < kJoin) {
      spans.back().end = at + kFrame;
    } else {
      spans.push_back({at, at + kFrame});
    }
  }
  std::vector<Span> kept;
  for (const Span& s : spans) {
    if (s.end - s.begin >= kShortest) kept.push_back(s);
  }
  return kept;
}

// Utterances as the service should see them: spoken stretches separated by a
// pause shorter than the silence length are one utterance.
std::vector<Span> utterances(const std::vector<Span>& spans, int silence_ms) {
  std::vector<Span> out;
  for (const Span& s : spans) {
    if (!out.empty() && s.begin - out.back().end < uint64_t(silence_ms) * kSamplesPerMs) {
      out.back().end = s.end;
    } else {
      out.push_back(s);
    }
  }
  return out;
}

// What one source's events say about its utterances, positions made
// relative to the source's first sample.
struct Utterance {
  uint64_t started = 0, ended_speech = 0, finalized = 0;
  bool continues = false;
  bool recognised = false;  // a sentence came for it
  uint64_t sequence = 0;
  std::string text;
};

struct ServiceRun {
  ChildResult child;
  std::vector<json> events;
};

// Checks the events of `source`, streamed from `origin` with `length`
// samples and the given silence length: speech-start and speech-end
// alternate, every position lies on the window grid of the source's first
// sample (the stream's end aside), each sentence belongs to the utterance
// its positions name and comes after its speech-end, in order, sentence
// numbers grow, and each quiet close comes
// the silence length after the speech (within one window). Returns the
// source's utterances in order.
std::vector<Utterance> source_utterances(const std::vector<json>& events, const std::string& source,
                                         uint64_t origin, uint64_t length, int silence_ms) {
  std::vector<Utterance> out;
  bool open = false;
  size_t next_sentence = 0;  // sentences come in the order their utterances closed
  size_t sequences = 0;
  uint64_t last_sequence = 0;
  const auto on_grid = [&](uint64_t position, const char* what) {
    EXPECT_GE(position, origin) << what;
    const uint64_t at = position - origin;
    EXPECT_TRUE(at % kWindow == 0 || at == length) << what << " " << position << " of " << source;
    return at;
  };
  for (const json& e : events) {
    if (e.value("source", "") != source) continue;
    const std::string type = e["type"];
    if (type == "speech-start") {
      EXPECT_FALSE(open) << "two speech-starts in a row at " << e.dump();
      open = true;
      out.push_back({});
      out.back().started = on_grid(e["startedAtSample"], "startedAtSample");
    } else if (type == "speech-end") {
      EXPECT_TRUE(open) << "speech-end without speech-start: " << e.dump();
      if (!open) continue;
      open = false;
      out.back().finalized = on_grid(e["endedAtSample"], "endedAtSample");
      out.back().continues = e["continues"];
      EXPECT_LT(out.back().started, out.back().finalized);
    } else if (type == "sentence") {
      const uint64_t started = on_grid(e["startedAtSample"], "sentence startedAtSample");
      const uint64_t ended = on_grid(e["endedAtSample"], "sentence endedAtSample");
      const uint64_t finalized = on_grid(e["finalizedAtSample"], "sentence finalizedAtSample");
      EXPECT_LT(started, ended) << e.dump();
      EXPECT_LE(ended, finalized) << e.dump();
      size_t k = next_sentence;
      while (k < out.size() && !(out[k].started == started && out[k].finalized == finalized)) ++k;
      if (k == out.size() || out[k].finalized == 0) {
        ADD_FAILURE() << "sentence for no closed utterance, or out of order: " << e.dump();
        continue;
      }
      next_sentence = k + 1;
      Utterance& u = out[k];
      u.recognised = true;
      u.ended_speech = ended;
      u.sequence = e["sourceSequence"];
      u.text = e["text"];
      // Numbers count the source's queued utterances; one recognised as
      // blank takes a number without a sentence.
      if (sequences++ > 0) EXPECT_GT(u.sequence, last_sequence) << e.dump();
      last_sequence = u.sequence;
      EXPECT_EQ(e["continues"], u.continues) << e.dump();
      EXPECT_EQ(e["final"], true);
      const uint64_t quiet = finalized - ended;
      if (!u.continues && finalized != length) {
        EXPECT_GE(quiet, uint64_t(silence_ms) * kSamplesPerMs) << e.dump();
        EXPECT_LT(quiet, uint64_t(silence_ms) * kSamplesPerMs + kWindow) << e.dump();
      }
    }
  }
  EXPECT_FALSE(open) << source << " ended in speech";
  return out;
}

// The common end of every run: exit status 0, nothing on standard error,
// `done` last with each source's sample count.
void expect_clean_end(const ServiceRun& run, const std::map<std::string, uint64_t>& lengths) {
  EXPECT_EQ(run.child.exit_status, 0) << run.child.err;
  EXPECT_FALSE(run.child.timed_out);
  EXPECT_EQ(run.child.err, "");
  ASSERT_FALSE(run.events.empty());
  json per_source = json::object();
  for (const auto& [name, n] : lengths) per_source[name] = {{"receivedSamples", n}};
  EXPECT_EQ(run.events.back(), (json{{"type", "done"}, {"perSource", per_source}}));
  EXPECT_EQ(events_of(run.events, "done").size(), 1u);
  EXPECT_TRUE(events_of(run.events, "error").empty());
}

// Every utterance of `expected` (spans of the file) lies inside one of the
// service's utterances, and each of those holds exactly one of them.
void expect_one_per_utterance(const std::vector<Utterance>& got, const std::vector<Span>& expected,
                              const std::string& what) {
  EXPECT_EQ(got.size(), expected.size()) << what;
  std::ostringstream seen;
  for (const Utterance& u : got) seen << " " << u.started << "-" << u.finalized;
  std::ostringstream want;
  for (const Span& s : expected) want << " " << s.begin << "-" << s.end;
  for (size_t k = 0; k < std::min(got.size(), expected.size()); ++k) {
    // The detector may open a few windows into a soft onset.
    EXPECT_LE(got[k].started, expected[k].begin + kOnsetSlack) << what << " utterance " << k;
    EXPECT_GE(got[k].finalized, expected[k].end) << what << " utterance " << k;
    if (k + 1 < expected.size()) EXPECT_LE(got[k].finalized, expected[k + 1].begin + kWindow) << what;
  }
  if (::testing::Test::HasFailure()) {
    std::printf("%s: service utterances%s\n  expected%s\n", what.c_str(), seen.str().c_str(), want.str().c_str());
  }
}

// The audio the service handed to recognition for an utterance: from its
// start to the end of its speech plus the kept quiet, within the utterance.
std::vector<float> recognised_audio(const std::vector<int16_t>& samples, const Utterance& u) {
  const uint64_t end = std::min(u.ended_speech + kPad, u.finalized);
  return testkit::to_float({samples.begin() + static_cast<std::ptrdiff_t>(u.started),
                            samples.begin() + static_cast<std::ptrdiff_t>(end)});
}

// The speech library alone, with the service's recognition parameters, on
// each recognised utterance of a file.
std::vector<std::string> library_texts(const std::vector<int16_t>& samples, const std::vector<Utterance>& us) {
  varden::Options options;
  options.model = testkit::speech_model();
  options.language = "en";
  options.silence_ms = 500;
  const varden::SpeechContext context = varden::load_speech_model(options.model);
  const whisper_full_params params = varden::recognition_params(options);
  std::vector<std::string> texts;
  for (const Utterance& u : us) {
    if (!u.recognised) continue;
    const std::vector<float> audio = recognised_audio(samples, u);
    if (whisper_full(context.get(), params, audio.data(), static_cast<int>(audio.size())) != 0) {
      texts.push_back("<whisper_full failed>");
      continue;
    }
    texts.push_back(varden::assemble_text(context.get()));
  }
  return texts;
}

ServiceRun run_paced(const std::vector<Stream>& streams, int silence_ms,
                     const std::string& model = testkit::speech_model()) {
  ServiceRun run;
  run.child = testkit::run_service_paced(stream_input(streams), silence_ms, model);
  return run;
}

// A speech model whose every recognition reads kFixedText: fast, for tests
// that are about where utterances are, not what they say.
constexpr const char* kFixedText = " fixed text";
const std::string& fixed_text_model() {
  static const std::string path = [] {
    // One file per test process: ctest runs this file's tests side by side,
    // and one writing the file while another's service reads it would hand
    // that service half a model.
    const std::string p =
        std::string(VARDEN_TEST_TMP) + "/segmentation_e2e_fixed_text_" + std::to_string(getpid()) + ".bin";
    testkit::write_fixture_model(p, {" fixed", " text"});
    return p;
  }();
  return path;
}

class SegmentationEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { whisper_log_set(varden::log_error, nullptr); }
};

TEST_F(SegmentationEndToEnd, LongFilesGiveOneSentencePerUtterance) {
  constexpr int kSilenceMs = 500;
  const struct {
    const char* file;
    uint64_t origin;  // first stream position, off the 512 grid
    std::vector<size_t> blocks;
  } cases[] = {
      {"synth_long00.wav", 0, {4000, 777, 16000, 513}},
      {"synth_long01.wav", 123457, {16000, 1}},
      {"synth_long02.wav", 9000000000001ULL, {511, 1024, 3001}},
  };
  std::vector<std::vector<int16_t>> audio;
  std::vector<std::future<ServiceRun>> runs;
  for (const auto& c : cases) {
    audio.push_back(wav(std::string("synth/") + c.file));
    runs.push_back(std::async(std::launch::async, run_paced,
                              std::vector<Stream>{{"system", audio.back(), c.origin, c.blocks}}, kSilenceMs,
                              testkit::speech_model()));
  }

  std::vector<std::vector<Utterance>> found;
  found.reserve(std::size(cases));  // the library runs below hold references into it
  std::vector<std::future<std::vector<std::string>>> library;
  for (size_t k = 0; k < std::size(cases); ++k) {
    SCOPED_TRACE(cases[k].file);
    ServiceRun run = runs[k].get();
    run.events = parse_events(run.child.out);
    expect_clean_end(run, {{"system", audio[k].size()}});
    found.push_back(source_utterances(run.events, "system", cases[k].origin, audio[k].size(), kSilenceMs));
    const std::vector<Span> expected = utterances(loud_spans(audio[k]), kSilenceMs);
    expect_one_per_utterance(found.back(), expected, cases[k].file);
    for (size_t n = 0; n < found.back().size(); ++n) {
      const Utterance& u = found.back()[n];
      EXPECT_TRUE(u.recognised) << "no sentence for " << u.started << "-" << u.finalized;
      EXPECT_EQ(u.sequence, n);
      EXPECT_FALSE(u.continues);
    }
    library.push_back(std::async(std::launch::async, library_texts, std::cref(audio[k]), std::cref(found.back())));
  }

  // The library on the very stretches the service named must read them the
  // same way; a sentence whose positions did not match its audio would not.
  for (size_t k = 0; k < std::size(cases); ++k) {
    SCOPED_TRACE(cases[k].file);
    const std::vector<std::string> texts = library[k].get();
    size_t t = 0;
    for (const Utterance& u : found[k]) {
      if (!u.recognised) continue;
      ASSERT_LT(t, texts.size());
      EXPECT_EQ(u.text, texts[t++]) << "utterance " << u.started << "-" << u.finalized;
    }
  }
}

TEST_F(SegmentationEndToEnd, TwoSourcesComeOutInTheOrderTheirUtterancesClosed) {
  // Different block sizes on the two sources, so their messages and the
  // windows they complete never line up.
  const std::vector<int16_t> system = wav("synth/synth_long00.wav"), microphone = wav("synth/synth_long01.wav");
  ServiceRun run = run_paced({{"system", system, 0, {4000, 16000, 777}}, {"microphone", microphone, 0, {1000, 3333}}},
                             500, fixed_text_model());
  run.events = parse_events(run.child.out);
  expect_clean_end(run, {{"microphone", microphone.size()}, {"system", system.size()}});

  const std::map<std::string, const std::vector<int16_t>*> audio{{"microphone", &microphone}, {"system", &system}};
  std::map<std::string, size_t> utterance_count;
  for (const auto& [name, samples] : audio) {
    SCOPED_TRACE(name);
    const std::vector<Utterance> found = source_utterances(run.events, name, 0, samples->size(), 500);
    expect_one_per_utterance(found, utterances(loud_spans(*samples), 500), name);
    for (size_t n = 0; n < found.size(); ++n) {
      EXPECT_TRUE(found[n].recognised);
      EXPECT_EQ(found[n].sequence, n);
      EXPECT_EQ(found[n].text, kFixedText);
    }
    utterance_count[name] = found.size();
  }

  // Across sources: by closing position, then start, then source name.
  const std::vector<json> sentences = events_of(run.events, "sentence");
  EXPECT_EQ(sentences.size(), utterance_count["microphone"] + utterance_count["system"]);
  const auto order = [](const json& e) {
    return std::make_tuple(e["finalizedAtSample"].get<uint64_t>(), e["startedAtSample"].get<uint64_t>(),
                           e["source"].get<std::string>());
  };
  for (size_t k = 1; k < sentences.size(); ++k) {
    EXPECT_LT(order(sentences[k - 1]), order(sentences[k])) << sentences[k - 1].dump() << "\n" << sentences[k].dump();
  }
  // Both sources' sentences take turns in the output, not one source after the other.
  size_t switches = 0;
  for (size_t k = 1; k < sentences.size(); ++k) switches += sentences[k]["source"] != sentences[k - 1]["source"];
  EXPECT_GT(switches, sentences.size() / 4);
}

// A real voice, which the synthetic speech model was not trained on: where
// the utterances lie is what matters, so every one is read as the fixed text.
TEST_F(SegmentationEndToEnd, RealSpeechYieldsUtterancesInsideTheSpeech) {
  const std::vector<int16_t> jfk = wav("jfk.wav");
  ServiceRun run = run_paced({{"microphone", jfk, 0, {3200}}}, 500, fixed_text_model());
  run.events = parse_events(run.child.out);
  expect_clean_end(run, {{"microphone", jfk.size()}});
  const std::vector<Utterance> found = source_utterances(run.events, "microphone", 0, jfk.size(), 500);
  const std::vector<Span> spoken = loud_spans(jfk);
  ASSERT_FALSE(spoken.empty());
  const Span speech{spoken.front().begin, spoken.back().end};
  ASSERT_FALSE(found.empty());
  size_t sentences = 0;
  for (const Utterance& u : found) {
    // Each utterance starts at most one window (its pre-roll) before the
    // speech and opens before the speech ends.
    EXPECT_GE(u.started + kWindow, speech.begin);
    EXPECT_LT(u.started, speech.end);
    EXPECT_GT(u.finalized, speech.begin);
    if (!u.recognised) continue;
    ++sentences;
    EXPECT_GT(u.ended_speech, speech.begin);
    EXPECT_LE(u.ended_speech, speech.end + kWindow);
    EXPECT_EQ(u.text, kFixedText);
  }
  EXPECT_GE(sentences, 1u);
}

// The silence length decides where utterances close: a quiet close comes the
// silence length after the speech (checked for every sentence), a pause
// shorter than it joins two utterances, and with 6 s of silence only the
// length limit (25 s) and the end of the stream close them.
TEST_F(SegmentationEndToEnd, SilenceLengthMovesTheCloses) {
  const std::vector<int16_t> audio = wav("synth/synth_long02.wav");
  const std::vector<Span> spoken = loud_spans(audio);
  const int silences[] = {200, 500, 6000};
  std::vector<std::future<ServiceRun>> runs;
  for (int silence : silences) {
    runs.push_back(std::async(std::launch::async, run_paced,
                              std::vector<Stream>{{"system", audio, 0, {2500}}}, silence, fixed_text_model()));
  }
  std::map<int, std::vector<Utterance>> found;
  for (size_t k = 0; k < std::size(silences); ++k) {
    SCOPED_TRACE("silence " + std::to_string(silences[k]));
    ServiceRun run = runs[k].get();
    run.events = parse_events(run.child.out);
    expect_clean_end(run, {{"system", audio.size()}});
    found[silences[k]] = source_utterances(run.events, "system", 0, audio.size(), silences[k]);
  }

  // This file's shortest pause is 470 ms: it splits at 200 ms and not at 500 ms.
  const std::vector<Span> at_200 = utterances(spoken, 200), at_500 = utterances(spoken, 500);
  EXPECT_EQ(at_200.size(), spoken.size());
  EXPECT_EQ(at_500.size(), spoken.size() - 1);
  expect_one_per_utterance(found[200], at_200, "silence 200");
  expect_one_per_utterance(found[500], at_500, "silence 500");
  // A longer silence closes the same utterance later.
  for (const Utterance& u : found[500]) {
    for (const Utterance& v : found[200]) {
      if (v.started == u.started) EXPECT_LT(v.finalized, u.finalized) << u.started;
    }
  }

  // No pause in the file reaches 6 s: the stream is cut into pieces at the
  // length limit, each overlapping or followed by the next, and the last
  // piece ends with the stream.
  const std::vector<Utterance>& cut = found[6000];
  ASSERT_GE(cut.size(), audio.size() / kCutLength + 1);
  for (size_t k = 0; k < cut.size(); ++k) {
    const bool last = k + 1 == cut.size();
    EXPECT_EQ(cut[k].continues, !last);
    if (!last) {
      EXPECT_EQ(cut[k].finalized - cut[k].started, kCutLength);
      // The next piece opens on the window after the cut at the earliest,
      // with the cut's last window as its pre-roll.
      EXPECT_GE(cut[k + 1].started, cut[k].finalized - kWindow);
    } else {
      EXPECT_EQ(cut[k].finalized, audio.size());
    }
    EXPECT_TRUE(cut[k].recognised);
  }
}

}  // namespace

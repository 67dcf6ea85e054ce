// The service under bad input, faults and load, through the real binary:
// a parent that goes away, input that stops half-way, a parent that writes
// one byte at a time, many tiny messages, the largest line, two sources over
// a long time, and a failure while the worker is recognising. Every run has
// a deadline; every output is checked against the rules of the event stream.

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testkit/child.h"
#include "testkit/event_rules.h"
#include "testkit/fixture_model.h"
#include "testkit/interactive_child.h"
#include "testkit/wav.h"

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

using nlohmann::json;
using testkit::audio_line;
using testkit::end_line;
using testkit::Ending;
using testkit::event_rule_violation;
using testkit::events_of;
using testkit::init_line;
using testkit::InteractiveChild;
using testkit::parse_events;
using testkit::session_input;

// A speech model whose recognition is fast and always yields the same text,
// written once per test process (tests run as parallel processes).
const std::string& fixture_model() {
  static const std::string path = [] {
    const std::string p = std::string(VARDEN_TEST_TMP) + "/fault-model-" + std::to_string(getpid()) + ".bin";
    testkit::write_fixture_model(p, {" Fault", " test", "."});
    return p;
  }();
  return path;
}

std::vector<std::string> service_args(const std::string& model) {
  return {model, testkit::vad_model(), "en", "500", ""};
}

std::vector<int16_t> wav(const std::string& name) { return testkit::read_wav(testkit::shared_path("audio/" + name)); }

std::vector<int16_t> slice(const std::vector<int16_t>& s, size_t begin, size_t n) {
  return {s.begin() + static_cast<std::ptrdiff_t>(begin), s.begin() + static_cast<std::ptrdiff_t>(begin + n)};
}

testkit::ChildResult run(const std::string& input, const std::string& model = fixture_model()) {
  return testkit::run_service(input, 500, {}, model, 240);
}

// How a run ended: by itself within its deadline, with `status`, nothing on
// standard error (where a sanitizer reports), and an output that keeps the
// rules of the event stream for `ending`.
void expect_end(const testkit::ChildResult& r, int status, Ending ending) {
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_status, status);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(event_rule_violation(r.out, ending), "");
}

// The error a JSON parse of `text` fails with, as the service reports it.
std::string parse_error(const std::string& text) {
  try {
    const json parsed = json::parse(text);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// The events the protocol thread writes, in order (everything but sentences
// and progress, whose interleaving with them depends on timing).
std::vector<json> protocol_events(const std::vector<json>& events) {
  std::vector<json> out;
  for (const auto& e : events) {
    if (e["type"] != "sentence" && e["type"] != "progress") out.push_back(e);
  }
  return out;
}

// One source's events of one type, in order.
std::vector<json> source_events(const std::vector<json>& events, const std::string& source,
                                const std::string& type) {
  std::vector<json> out;
  for (const auto& e : events) {
    if (e.value("source", "") == source && e["type"] == type) out.push_back(e);
  }
  return out;
}

// The recording in messages of 4000 samples, from sample `from` on.
std::string audio_lines(const std::vector<int16_t>& speech, size_t from, size_t to) {
  std::string out;
  for (size_t position = from; position < to; position += 4000)
    out += audio_line("system", position / 4000, position, slice(speech, position, std::min<size_t>(4000, to - position)));
  return out;
}

TEST(Fault, ParentClosesStdoutWhileSentencesArePending) {
  // The parent stops reading once the first utterance has closed, then sends
  // the rest of the recording, which holds more utterances: every event from
  // then on meets a closed pipe, the sentences of those utterances among
  // them. The service must neither die of SIGPIPE nor stop early: it
  // recognises the rest and ends with 0.
  const auto speech = wav("jfk.wav");
  InteractiveChild child(VARDEN_ASR_BINARY, service_args(fixture_model()));
  ASSERT_TRUE(child.write(init_line({"system"})));
  size_t position = 0;
  bool closed_utterance = false;
  while (!closed_utterance && position < speech.size()) {
    ASSERT_TRUE(child.write(audio_lines(speech, position, std::min<size_t>(position + 4000, speech.size()))));
    position += 4000;
    while (const auto line = child.read_line()) {
      const json event = json::parse(*line);
      if (event["type"] == "speech-end") closed_utterance = true;
      if (event["type"] == "progress" && event["perSource"]["system"]["receivedSamples"] == std::min(position, speech.size())) break;
    }
  }
  ASSERT_TRUE(closed_utterance);
  child.close_stdout();
  ASSERT_TRUE(child.write(audio_lines(speech, position, speech.size()) + end_line("system", speech.size())));
  const auto r = child.finish();
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");

  // Read through, the same recording has a sentence that closes after the
  // point where the parent stopped reading.
  const auto whole = parse_events(run(session_input({{"system", speech}})).out);
  const auto sentences = events_of(whole, "sentence");
  EXPECT_TRUE(std::any_of(sentences.begin(), sentences.end(), [&](const json& s) {
    return s["finalizedAtSample"].get<uint64_t>() > position;
  })) << "no utterance closes after sample " << position;
}

TEST(Fault, InputEndsHalfWay) {
  const auto speech = wav("jfk.wav");
  const std::string init = init_line({"microphone"});
  const std::string first = audio_line("microphone", 0, 0, slice(speech, 0, 16000));
  // Three seconds in: an utterance is open and earlier ones may be queued.
  std::string three_seconds = init;
  for (uint64_t k = 0; k < 3; ++k) three_seconds += audio_line("microphone", k, k * 16000, slice(speech, k * 16000, 16000));
  const std::string cut = first.substr(0, first.size() / 2);
  const std::string end_cut = end_line("microphone", 16000).substr(0, 20);
  const struct {
    const char* name;
    std::string input;
    std::string error;
  } cases[] = {
      {"inside an audio line", init + cut, parse_error(cut)},
      {"inside an end-source line", init + first + end_cut, parse_error(end_cut)},
      {"inside an utterance", three_seconds, "Input ended without end-source"},
      {"inside an utterance and a line", three_seconds + cut, parse_error(cut)},
      {"after a whole last line without a line feed", init + first.substr(0, first.size() - 1),
       "Input ended without end-source"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run(c.input);
    expect_end(r, 1, Ending::kFatal);
    const auto events = parse_events(r.out);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), json::parse(testkit::fatal_line(c.error)));
    EXPECT_EQ(events_of(events, "error").size(), 1u);
  }
}

TEST(Fault, ParentWritesOneByteAtATime) {
  // Framing must not depend on how the input is split into reads: the same
  // session written at once and byte by byte gives the same events.
  const std::string input = session_input({{"system", slice(wav("jfk.wav"), 0, 40000)}}, {4000, 777});
  const auto whole = run(input);
  ASSERT_EQ(whole.exit_status, 0);

  InteractiveChild child(VARDEN_ASR_BINARY, service_args(fixture_model()));
  for (char byte : input) {
    ASSERT_TRUE(child.write(std::string(1, byte)));
    usleep(20);  // let the service read each byte on its own
  }
  const auto r = child.finish();
  expect_end(r, 0, Ending::kDone);
  const auto slow = parse_events(r.out), fast = parse_events(whole.out);
  EXPECT_FALSE(events_of(fast, "sentence").empty());
  EXPECT_EQ(protocol_events(slow), protocol_events(fast));
  EXPECT_EQ(events_of(slow, "sentence"), events_of(fast, "sentence"));
  EXPECT_EQ(events_of(slow, "progress").size(), events_of(fast, "progress").size());
}

TEST(Fault, TenThousandOneSampleMessages) {
  // Windows lie on the grid of the first sample whatever the block sizes, so
  // one-sample blocks give the utterances of one big block, with one
  // progress event per message.
  const auto samples = slice(wav("jfk.wav"), 0, 10000);
  const auto tiny = run(session_input({{"microphone", samples}}, {1}));
  const auto big = run(session_input({{"microphone", samples}}, {16000}));
  expect_end(tiny, 0, Ending::kDone);
  const auto events = parse_events(tiny.out);
  EXPECT_FALSE(events_of(events, "speech-start").empty());
  EXPECT_EQ(protocol_events(events), protocol_events(parse_events(big.out)));
  // One progress per audio message and one for end-source, plus one per task.
  EXPECT_EQ(events_of(events, "progress").size(), 10001 + events_of(events, "sentence").size());
  EXPECT_EQ(events.back(), json::parse(R"({"perSource":{"microphone":{"receivedSamples":10000}},"type":"done"})"));
}

TEST(Fault, LargestLegalLine) {
  // An audio message padded with an ignored member to the byte limit.
  json audio = json::parse(audio_line("system", 0, 0, std::vector<int16_t>(16000, 7)));
  audio["padding"] = "";
  const size_t room = 65537 - audio.dump().size();
  const struct {
    size_t line_bytes;
    bool accepted;
  } cases[] = {{65537, true}, {65538, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line_bytes);
    audio["padding"] = std::string(room + (c.line_bytes - 65537), 'p');
    const std::string line = audio.dump();
    ASSERT_EQ(line.size(), c.line_bytes);
    const auto r = run(init_line({"system"}) + line + "\n" + end_line("system", 16000));
    const auto events = parse_events(r.out);
    ASSERT_FALSE(events.empty());
    if (c.accepted) {
      expect_end(r, 0, Ending::kDone);
      EXPECT_EQ(events.back()["perSource"]["system"]["receivedSamples"], 16000);
    } else {
      expect_end(r, 1, Ending::kFatal);
      EXPECT_EQ(r.out, R"({"protocolVersion":2,"sources":["system"],"type":"ready"})"
                       "\n" + testkit::fatal_line("Protocol line too long or input failure"));
    }
  }
}

// Streams every source in step by stream position (the source that is
// behind sends next), in blocks whose sizes cycle per source, then ends them.
// Like a parent that streams in real time, it keeps the backlog small: it
// waits for recognition whenever several utterances are outstanding.
testkit::ChildResult paced_session(const std::map<std::string, std::vector<int16_t>>& audio,
                                   const std::map<std::string, std::vector<size_t>>& sizes) {
  InteractiveChild child(VARDEN_ASR_BINARY, service_args(fixture_model()));
  std::vector<std::string> names;
  for (const auto& entry : audio) names.push_back(entry.first);
  child.write(init_line(names));
  std::map<std::string, size_t> sent, sequence, turn;
  size_t outstanding = 0;  // tasks waiting or in recognition, from the last progress seen
  const auto take = [&](const std::string& line) {
    const json e = json::parse(line);
    if (e["type"] != "progress") return;
    outstanding = 0;
    for (const auto& [name, counts] : e["perSource"].items()) outstanding += counts["pendingSegments"].get<size_t>();
  };
  for (;;) {
    std::string next;
    for (const auto& [name, samples] : audio) {
      if (sent[name] < samples.size() && (next.empty() || sent[name] < sent[next])) next = name;
    }
    if (next.empty()) break;
    const auto& cycle = sizes.at(next);
    const size_t n = std::min(cycle[turn[next]++ % cycle.size()], audio.at(next).size() - sent[next]);
    if (!child.write(audio_line(next, sequence[next]++, sent[next], slice(audio.at(next), sent[next], n)))) break;
    sent[next] += n;
    // A source whose audio is all sent ends at once: as long as it streams,
    // the other source's utterances that close later are held back for it,
    // and the wait below would never end.
    if (sent[next] == audio.at(next).size() && !child.write(end_line(next, sent[next]))) break;
    for (const auto& line : child.available_lines()) take(line);
    while (outstanding >= 6) {
      const auto line = child.read_line();
      if (!line) break;  // the service ended; finish() tells how
      take(*line);
    }
  }
  return child.finish();
}

TEST(Fault, TwoSourcesInterleavedForALongTime) {
  // Both sources for about a minute, in blocks of different, changing sizes.
  // Windows lie on each source's own grid, so each source must give the
  // utterances and sentences it gives in even blocks; and sentences must
  // come in the order their utterances closed, across sources.
  // ThreadSanitizer slows detection and recognition many times over; there
  // the recordings are cut to their first 30 s to stay within the deadline.
  const auto recording = [](const std::string& name) {
    auto samples = wav(name);
    if (kThreadSanitizer) samples.resize(std::min<size_t>(samples.size(), 30 * 16000));
    return samples;
  };
  const std::map<std::string, std::vector<int16_t>> audio = {{"system", recording("synth/synth_long00.wav")},
                                                             {"microphone", recording("synth/synth_long01.wav")}};
  const auto r = paced_session(audio, {{"system", {512, 16000, 777, 3, 4096}}, {"microphone", {1600, 9000, 1, 12345}}});
  expect_end(r, 0, Ending::kDone);
  const auto events = parse_events(r.out);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), (json{{"type", "done"},
                                 {"perSource",
                                  {{"microphone", {{"receivedSamples", audio.at("microphone").size()}}},
                                   {"system", {{"receivedSamples", audio.at("system").size()}}}}}}));

  const auto sentences = events_of(events, "sentence");
  EXPECT_GE(sentences.size(), 4u);
  const auto closing = [](const json& s) {
    return std::make_tuple(s["finalizedAtSample"].get<uint64_t>(), s["startedAtSample"].get<uint64_t>(),
                           s["source"].get<std::string>());
  };
  EXPECT_TRUE(std::is_sorted(sentences.begin(), sentences.end(),
                             [&](const json& a, const json& b) { return closing(a) < closing(b); }));

  const auto even = paced_session(audio, {{"system", {16000}}, {"microphone", {16000}}});
  ASSERT_EQ(even.exit_status, 0);
  const auto reference = parse_events(even.out);
  for (const auto& [name, samples] : audio) {
    for (const char* type : {"speech-start", "speech-end", "sentence"}) {
      EXPECT_EQ(source_events(events, name, type), source_events(reference, name, type)) << name << " " << type;
    }
  }
}

// Work beyond the backlog's limits is refused. The microphone sends nothing,
// so every utterance of the system waits for it, none reaches the worker,
// and the limits are met whatever the speed of recognition: by the number
// of utterances with short pauses, by their samples when a long pause
// length makes every utterance run to the length limit.
TEST(Fault, BacklogBeyondItsLimitsIsRefused) {
  auto speech = wav("synth/synth_long00.wav");
  const auto more = wav("synth/synth_long01.wav");
  speech.insert(speech.end(), more.begin(), more.end());
  std::string input = init_line({"microphone", "system"});
  for (size_t position = 0, k = 0; position < speech.size(); position += 16000, ++k)
    input += audio_line("system", k, position, slice(speech, position, std::min<size_t>(16000, speech.size() - position)));
  for (const int silence_ms : {500, 6000}) {
    SCOPED_TRACE(silence_ms);
    const auto r = testkit::run_service(input, silence_ms, {}, fixture_model(), 240);
    expect_end(r, 1, Ending::kFatal);
    const auto events = parse_events(r.out);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), json::parse(testkit::fatal_line("Recognition backlog exceeded")));
    EXPECT_TRUE(events_of(events, "sentence").empty());
    EXPECT_GE(events_of(events, "speech-end").size(), silence_ms == 500 ? 17u : 3u);
  }
}

TEST(Fault, FatalErrorWhileTheWorkerRecognises) {
  // A broken line right behind the message that closes an utterance, in one
  // write, so that it arrives while the real model recognises that
  // utterance: the worker is stopped and joined first, its sentence is
  // dropped, the fatal error is the last line, and the process ends with 1
  // without hanging.
  const auto speech = wav("jfk.wav");
  // Where the first utterance closes, from the same recording read through.
  const auto reference = events_of(parse_events(run(session_input({{"system", speech}})).out), "sentence");
  ASSERT_FALSE(reference.empty());
  const uint64_t closes_at = reference.front()["finalizedAtSample"].get<uint64_t>();
  const uint64_t through = (closes_at + 3999) / 4000 * 4000;  // the end of the message that closes it
  InteractiveChild child(VARDEN_ASR_BINARY, service_args(testkit::speech_model()));
  ASSERT_TRUE(child.write(init_line({"system"}) + audio_lines(speech, 0, through) +
                          audio_line("system", through / 4000 - 1, through, {1, 2, 3})));
  const auto r = child.finish();
  expect_end(r, 1, Ending::kFatal);
  const auto events = parse_events(r.out);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), json::parse(testkit::fatal_line("Audio sequence mismatch")));
  EXPECT_EQ(events_of(events, "error").size(), 1u);
  // The error came while the utterance, closed, was still being recognised.
  EXPECT_EQ(events_of(events, "speech-end").size(), 1u) << r.out;
  EXPECT_EQ(events_of(events, "sentence").size(), 0u) << r.out;
}

}  // namespace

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
    varden::testkit::write_fixture_model(p, {" Fault", " test", "."});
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

TEST(Fault, ParentClosesStdoutWhileSentencesArePending) {
  // The real model recognises slowly, so utterances are still queued when
  // the parent stops reading; writes then fail and the service must neither
  // die of SIGPIPE nor stop early: it recognises the rest and ends with 0.
  const auto speech = wav("jfk.wav");
  InteractiveChild child(VARDEN_ASR_BINARY, service_args(testkit::speech_model()));
  ASSERT_TRUE(child.write(session_input({{"system", speech}})));
  bool closed_utterance = false;
  while (const auto line = child.read_line()) {
    if (json::parse(*line)["type"] == "speech-end") {
      closed_utterance = true;
      break;
    }
  }
  ASSERT_TRUE(closed_utterance);
  child.close_stdout();
  const auto r = child.finish();
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_status, 0) << r.err;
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
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(event_rule_violation(r.out, Ending::kFatal), "");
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
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(event_rule_violation(r.out, Ending::kDone), "");
  const auto slow = parse_events(r.out), fast = parse_events(whole.out);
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
  ASSERT_FALSE(tiny.timed_out);
  EXPECT_EQ(tiny.exit_status, 0);
  EXPECT_EQ(event_rule_violation(tiny.out, Ending::kDone), "");
  const auto events = parse_events(tiny.out);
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
    ASSERT_FALSE(r.timed_out);
    const auto events = parse_events(r.out);
    ASSERT_FALSE(events.empty());
    if (c.accepted) {
      EXPECT_EQ(r.exit_status, 0);
      EXPECT_EQ(event_rule_violation(r.out, Ending::kDone), "");
      EXPECT_EQ(events.back()["perSource"]["system"]["receivedSamples"], 16000);
    } else {
      EXPECT_EQ(r.exit_status, 1);
      EXPECT_EQ(event_rule_violation(r.out, Ending::kFatal), "");
      EXPECT_EQ(r.out, R"({"protocolVersion":2,"sources":["system"],"type":"ready"})"
                       "\n" + testkit::fatal_line("Protocol line too long or input failure"));
    }
  }
}

TEST(Fault, TwoSourcesInterleavedForALongTime) {
  // Both sources for over a minute, in blocks of different, changing sizes,
  // sent in step by stream position. The parent keeps the backlog small by
  // waiting for recognition whenever several utterances are outstanding, as
  // a real-time parent would. Each source's utterances and sentences must be
  // those it gives alone, and sentences must come in the order their
  // utterances closed, across sources.
  const std::map<std::string, std::vector<int16_t>> audio = {{"system", wav("synth/synth_long00.wav")},
                                                             {"microphone", wav("synth/synth_long01.wav")}};
  const std::map<std::string, std::vector<size_t>> sizes = {{"system", {512, 16000, 777, 3, 4096}},
                                                            {"microphone", {1600, 9000, 1, 12345}}};
  InteractiveChild child(VARDEN_ASR_BINARY, service_args(fixture_model()));
  ASSERT_TRUE(child.write(init_line({"system", "microphone"})));
  std::map<std::string, size_t> sent, sequence, turn;
  size_t outstanding = 0;  // tasks waiting or in recognition, from the last progress seen
  const auto take = [&](const std::string& line) {
    const json e = json::parse(line);
    if (e["type"] != "progress") return;
    outstanding = 0;
    for (const auto& [name, counts] : e["perSource"].items()) outstanding += counts["pendingSegments"].get<size_t>();
  };
  for (;;) {
    // The source that is behind sends next.
    std::string next;
    for (const auto& [name, samples] : audio) {
      if (sent[name] < samples.size() && (next.empty() || sent[name] < sent[next])) next = name;
    }
    if (next.empty()) break;
    const auto& cycle = sizes.at(next);
    const size_t n = std::min(cycle[turn[next]++ % cycle.size()], audio.at(next).size() - sent[next]);
    ASSERT_TRUE(child.write(audio_line(next, sequence[next]++, sent[next], slice(audio.at(next), sent[next], n))));
    sent[next] += n;
    for (const auto& line : child.available_lines()) take(line);
    while (outstanding >= 6) {
      const auto line = child.read_line();
      ASSERT_TRUE(line.has_value()) << "the service stopped with work outstanding";
      take(*line);
    }
  }
  for (const auto& [name, samples] : audio) ASSERT_TRUE(child.write(end_line(name, samples.size())));
  const auto r = child.finish();
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(event_rule_violation(r.out, Ending::kDone), "");
  const auto events = parse_events(r.out);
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
  for (const auto& [name, samples] : audio) {
    SCOPED_TRACE(name);
    const auto alone = run(session_input({{name, samples}}, {16000}));
    ASSERT_EQ(alone.exit_status, 0);
    for (const char* type : {"speech-start", "speech-end", "sentence"}) {
      EXPECT_EQ(source_events(events, name, type), source_events(parse_events(alone.out), name, type)) << type;
    }
  }
}

TEST(Fault, FatalErrorWhileTheWorkerRecognises) {
  // A broken line right after an utterance closes, while the real model is
  // still recognising it: the worker is joined first, so the fatal error is
  // the last line, and the process ends with 1 without hanging.
  const auto speech = wav("jfk.wav");
  InteractiveChild child(VARDEN_ASR_BINARY, service_args(testkit::speech_model()));
  ASSERT_TRUE(child.write(init_line({"system"})));
  uint64_t sequence = 0, position = 0;
  bool closed_utterance = false;
  while (!closed_utterance && position < speech.size()) {
    const size_t n = std::min<size_t>(4000, speech.size() - position);
    ASSERT_TRUE(child.write(audio_line("system", sequence++, position, slice(speech, position, n))));
    position += n;
    for (const auto& line : child.available_lines()) {
      if (json::parse(line)["type"] == "speech-end") closed_utterance = true;
    }
  }
  ASSERT_TRUE(closed_utterance);
  ASSERT_TRUE(child.write(audio_line("system", sequence - 1, position, {1, 2, 3})));
  const auto r = child.finish();
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(event_rule_violation(r.out, Ending::kFatal), "");
  const auto events = parse_events(r.out);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), json::parse(testkit::fatal_line("Audio sequence mismatch")));
  EXPECT_EQ(events_of(events, "error").size(), 1u);
}

}  // namespace

// Provisional text through the real binary: the init members that turn it
// on, where partial events may come, and the sentences, which must not
// depend on it.

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/child.h"
#include "testkit/event_rules.h"
#include "testkit/interactive_child.h"
#include "testkit/paced_service.h"
#include "testkit/stream.h"
#include "testkit/wav.h"

namespace {

using nlohmann::json;
using testkit::fatal_line;
using testkit::parse_events;

// The init line of `sources` with `members` added.
std::string init_with(const std::vector<std::string>& sources, const json& members) {
  json m = json::parse(testkit::init_line(sources));
  for (const auto& [key, value] : members.items()) m[key] = value;
  return m.dump() + "\n";
}

// `input` with its first line, the init, given `members`.
std::string with_init_members(const std::string& input, const json& members) {
  const size_t end = input.find('\n');
  json m = json::parse(input.substr(0, end));
  for (const auto& [key, value] : members.items()) m[key] = value;
  return m.dump() + input.substr(end);
}

std::vector<int16_t> recording(const std::string& path) { return testkit::read_wav(testkit::shared_path(path)); }

TEST(PartialResults, InitMembersAreCheckedAndReadyTellsTheyAreHonoured) {
  const std::string ready = R"({"protocolVersion":2,"sources":["microphone"],"type":"ready"})" "\n";
  const std::string ready_on = R"({"partialResults":true,"protocolVersion":2,"sources":["microphone"],"type":"ready"})" "\n";
  const std::string end = testkit::end_line("microphone", 0);
  const std::string done = R"({"perSource":{"microphone":{"pendingSamples":0,"pendingSegments":0,"receivedSamples":0}},"processedThroughSample":0,"type":"progress"})" "\n"
                           R"({"perSource":{"microphone":{"receivedSamples":0}},"type":"done"})" "\n";
  const std::string bad_kind = "Invalid partialResults: expected true or false";
  const std::string bad_interval = "Invalid partialIntervalMs: expected 250 to 5000";
  const struct {
    json members;
    std::string out;
  } cases[] = {
      {json::object(), ready + done},  // off by default
      {{{"partialResults", false}}, ready + done},
      {{{"partialResults", true}}, ready_on + done},
      {{{"partialResults", true}, {"partialIntervalMs", 250}}, ready_on + done},
      {{{"partialResults", true}, {"partialIntervalMs", 5000}}, ready_on + done},
      {{{"partialResults", "true"}}, fatal_line(bad_kind)},
      {{{"partialResults", 1}}, fatal_line(bad_kind)},
      {{{"partialResults", nullptr}}, fatal_line(bad_kind)},
      {{{"partialResults", true}, {"partialIntervalMs", 249}}, fatal_line(bad_interval)},
      {{{"partialResults", true}, {"partialIntervalMs", 5001}}, fatal_line(bad_interval)},
      {{{"partialResults", true}, {"partialIntervalMs", 1000.0}}, fatal_line("Invalid integer: partialIntervalMs")},
      {{{"partialIntervalMs", "1000"}}, fatal_line("Invalid integer: partialIntervalMs")},
  };
  for (const auto& c : cases) {
    const auto r = testkit::run_service(init_with({"microphone"}, c.members) + end);
    EXPECT_EQ(r.out, c.out) << c.members.dump();
    EXPECT_EQ(r.exit_status, c.out.rfind("{\"code\"", 0) == 0 ? 1 : 0) << c.members.dump();
  }
}

// A partial comes while its utterance is open, with the start its sentence
// will have, and the sentence ends it. The parent stops sending in the
// middle of an utterance until the partial is there, so that it comes
// whatever the machine's speed.
TEST(PartialResults, PartialsComeInsideTheOpenUtteranceBeforeItsSentence) {
  const std::vector<int16_t> audio = recording("audio/synth/synth_long02.wav");
  testkit::InteractiveChild child(VARDEN_ASR_BINARY,
                                  {testkit::speech_model(), testkit::vad_model(), "en", "500", ""});
  ASSERT_TRUE(child.write(init_with({"microphone"}, {{"partialResults", true}})));
  constexpr size_t kBlock = 1600;
  std::optional<uint64_t> open_from;
  size_t sent = 0;
  uint64_t sequence = 0;
  // Send in lockstep until an utterance has been open for 1.2 s.
  while (!(open_from && sent >= *open_from + 19200)) {
    ASSERT_LT(sent, audio.size()) << "no long utterance";
    const size_t n = std::min(kBlock, audio.size() - sent);
    ASSERT_TRUE(child.write(testkit::audio_line("microphone", sequence++, sent,
                                                std::vector<int16_t>(audio.begin() + sent, audio.begin() + sent + n))));
    sent += n;
    for (;;) {
      const auto line = child.read_line();
      ASSERT_TRUE(line) << child.err();
      const json e = json::parse(*line);
      if (e["type"] == "speech-start") open_from = e["startedAtSample"].get<uint64_t>();
      if (e["type"] == "speech-end") open_from.reset();
      if (e["type"] == "progress" && e["perSource"]["microphone"]["receivedSamples"] == sent) break;
    }
  }
  json partial;
  while (partial.is_null()) {
    const auto line = child.read_line();
    ASSERT_TRUE(line) << child.err();
    const json e = json::parse(*line);
    ASSERT_NE(e["type"], "speech-end");
    if (e["type"] == "partial") partial = e;
  }
  EXPECT_EQ(partial["startSample"], *open_from);
  EXPECT_GT(partial["endSample"].get<uint64_t>(), *open_from + 16000);
  EXPECT_LE(partial["endSample"].get<uint64_t>(), sent);
  EXPECT_FALSE(partial["text"].get<std::string>().empty());

  // Go on until the utterance has closed, then end the source there.
  for (bool closed = false; !closed && sent < audio.size();) {
    const size_t n = std::min(kBlock, audio.size() - sent);
    ASSERT_TRUE(child.write(testkit::audio_line("microphone", sequence++, sent,
                                                std::vector<int16_t>(audio.begin() + sent, audio.begin() + sent + n))));
    sent += n;
    for (;;) {
      const auto line = child.read_line();
      ASSERT_TRUE(line) << child.err();
      const json e = json::parse(*line);
      if (e["type"] == "speech-end") closed = true;
      if (e["type"] == "progress" && e["perSource"]["microphone"]["receivedSamples"] == sent) break;
    }
  }
  ASSERT_TRUE(child.write(testkit::end_line("microphone", sent)));
  const testkit::ChildResult r = child.finish();
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(testkit::event_rule_violation(child.out(), testkit::Ending::kDone), "");
  EXPECT_EQ(r.err, "");  // abandoned decodes leave nothing on standard error
  bool sentence = false;
  for (const json& e : parse_events(child.out())) {
    if (e["type"] == "sentence" && e["startedAtSample"] == partial["startSample"]) sentence = true;
  }
  EXPECT_TRUE(sentence);
}

// Every sentence, speech event and done is the same, byte for byte, with
// provisional text on and off; so is the number of progress events.
TEST(PartialResults, SentencesAreTheSameWithPartialResultsOnAndOff) {
  using testkit::Stream;
  const struct {
    const char* name;
    std::vector<Stream> streams;
  } recordings[] = {
      {"both sources, 100 ms blocks",
       {{"system", recording("audio/synth/synth_long00.wav"), 0, {1600}},
        {"microphone", recording("audio/synth/synth_long01.wav"), 0, {1600}}}},
      {"one source, blocks of changing sizes, off the window grid",
       {{"microphone", recording("audio/synth/synth_long02.wav"), 123457, {3001, 800, 511}}}},
      {"short clips on both sources",
       {{"system", recording("audio/synth/synth_005.wav"), 0, {1600}},
        {"microphone", recording("audio/synth/synth_015.wav"), 8000, {1600}}}},
  };
  // The sentences in order, the protocol thread's speech events and done in
  // order (the two threads' lines interleave as the timing falls), and how
  // many progress events.
  const auto finals = [](const std::string& out, size_t& progress) {
    std::string sentences, speech;
    progress = 0;
    for (const json& e : parse_events(out)) {
      if (e["type"] == "progress") ++progress;
      else if (e["type"] == "sentence") sentences += e.dump() + "\n";
      else if (e["type"] != "partial" && e["type"] != "ready") speech += e.dump() + "\n";
    }
    return sentences + "--\n" + speech;
  };
  size_t partials = 0;
  for (const auto& rec : recordings) {
    SCOPED_TRACE(rec.name);
    const std::string input = testkit::stream_input(rec.streams);
    const testkit::ChildResult off = testkit::run_service_paced(input);
    const testkit::ChildResult on =
        testkit::run_service_paced(with_init_members(input, {{"partialResults", true}, {"partialIntervalMs", 250}}));
    ASSERT_EQ(off.exit_status, 0) << off.err;
    ASSERT_EQ(on.exit_status, 0) << on.err;
    EXPECT_EQ(testkit::event_rule_violation(on.out, testkit::Ending::kDone), "");
    EXPECT_EQ(on.err, "");
    size_t progress_off = 0, progress_on = 0;
    const std::string finals_off = finals(off.out, progress_off);
    EXPECT_NE(finals_off.find("\"sentence\""), std::string::npos);
    EXPECT_EQ(finals(on.out, progress_on), finals_off);
    EXPECT_EQ(progress_on, progress_off);
    EXPECT_EQ(off.out.find("\"partial\""), std::string::npos);
    partials += testkit::events_of(parse_events(on.out), "partial").size();
  }
  std::printf("partial events with partial results on: %zu\n", partials);
}

}  // namespace

// The checker of the event-stream rules that the fuzzer and the fault tests
// rely on: it must pass real sessions and catch each kind of broken stream.

#include "testkit/event_rules.h"

#include <gtest/gtest.h>

namespace {

using testkit::Ending;
using testkit::event_rule_violation;

// Each constant is one whole line with its line feed, so adding them up gives a stream as the
// service would write it.
const std::string kReady = R"({"protocolVersion":2,"sources":["system"],"type":"ready"})"
                           "\n";
const std::string kStart = R"({"source":"system","startedAtSample":0,"type":"speech-start"})"
                           "\n";
const std::string kEnd = R"({"continues":false,"endedAtSample":9000,"source":"system","type":"speech-end"})"
                         "\n";
// Fits inside the utterance of kStart and kEnd: it runs from 0 to 5000 within 0 to 9000, and its
// finalizedAtSample is the 9000 at which kEnd closes. Changing one of these numbers means checking
// the other two constants.
const std::string kSentence = R"({"continues":false,"endedAtSample":5000,"final":true,"finalizedAtSample":9000,)"
                              R"("source":"system","sourceSequence":0,"startedAtSample":0,"text":" Hi.","type":"sentence"})"
                              "\n";
const std::string kProgress = R"({"perSource":{},"processedThroughSample":0,"type":"progress"})"
                              "\n";
const std::string kDone = R"({"perSource":{"system":{"receivedSamples":9000}},"type":"done"})"
                          "\n";
const std::string kFatal = R"({"code":"fatal","message":"Audio sequence mismatch","type":"error"})"
                           "\n";
// Has the same type as kFatal and differs by its code. It does not close the stream: a fatal error
// may still follow it, but done may not.
const std::string kWorkerError = R"({"code":"inference_failed","message":"Local speech inference failed","type":"error"})"
                                 "\n";

// The streams that stop early are legal too: a fatal error may come before ready, and it may leave
// an utterance open, which done may not.
TEST(EventRules, PassesSessionsThatKeepTheRules) {
  const struct {
    std::string out;
    Ending ending;
  } cases[] = {
      {kReady + kStart + kProgress + kEnd + kProgress + kSentence + kProgress + kDone, Ending::kDone},
      {kFatal, Ending::kFatal},
      {kReady + kStart + kProgress + kFatal, Ending::kFatal},
      {kReady + kStart + kEnd + kWorkerError, Ending::kWorkerFailed},
      {kReady + kWorkerError + kFatal, Ending::kFatal},
  };
  // An empty string is the checker's word for a stream without a violation.
  for (const auto& c : cases) EXPECT_EQ(event_rule_violation(c.out, c.ending), "") << c.out;
}

TEST(EventRules, CatchesEachBrokenRule) {
  // The verdict depends on the ending as well as on the stream: kReady + kProgress appears three
  // times and must give a different report for each ending. In the sentence case the utterance has
  // started but not yet ended, so an open utterance is not enough for a sentence.
  const struct {
    std::string out;
    Ending ending;
    // Only this beginning is compared, so a report may go on with details of its own.
    std::string violation;  // how the report begins
  } cases[] = {
      {kReady + kDone.substr(0, kDone.size() - 1), Ending::kDone, "output does not end with a line feed"},
      {kReady + "{\"type\":\"progress\"\n" + kDone, Ending::kDone, "not a JSON line"},
      {kReady + "[1]\n" + kDone, Ending::kDone, "no string type"},
      {kProgress + kReady + kDone, Ending::kDone, "event before ready"},
      {kReady + kReady + kDone, Ending::kDone, "a second ready"},
      {kReady + kEnd + kDone, Ending::kDone, "speech-start and speech-end out of turn"},
      {kReady + kStart + kStart + kDone, Ending::kDone, "speech-start and speech-end out of turn"},
      {kReady + kStart + kSentence + kEnd + kDone, Ending::kDone, "sentence without its utterance"},
      {kReady + kStart + kProgress + kDone, Ending::kDone, "an utterance of system still open at done"},
      {kReady + kDone + kProgress, Ending::kDone, "a line after the closing event"},
      {kReady + kFatal + kSentence, Ending::kFatal, "a line after the closing event"},
      {kReady + kProgress, Ending::kDone, "no done"},
      {kReady + kProgress, Ending::kFatal, "no fatal error"},
      {kReady + kProgress, Ending::kWorkerFailed, "status 1 without"},
      {kReady + kFatal, Ending::kDone, "fatal error in a session that did not fail"},
      {kReady + kDone, Ending::kFatal, "done in a session that did not succeed"},
      {kReady + kWorkerError + kDone, Ending::kDone, "done after a worker error"},
      {kReady + R"({"code":"fatal","type":"error"})" "\n", Ending::kFatal, "malformed error"},
      {kReady + R"({"code":"oops","message":"x","type":"error"})" "\n", Ending::kFatal, "unknown error code"},
      {kReady + R"({"type":"hello"})" "\n" + kDone, Ending::kDone, "unknown event"},
  };
  for (const auto& c : cases) {
    const std::string found = event_rule_violation(c.out, c.ending);
    // A stream that wrongly passes gives an empty report. Its substr is then empty as well and
    // differs from the expected beginning, so the miss fails the test.
    EXPECT_EQ(found.substr(0, c.violation.size()), c.violation) << c.out;
  }
}

}  // namespace

#include "session/pacer.h"

#include <gtest/gtest.h>

using varden::transcribe::Backlog;
using varden::transcribe::Pacer;
using varden::transcribe::SourceFlow;

namespace {

constexpr uint64_t kStep = 16000;

SourceFlow flow(uint64_t sent, uint64_t acknowledged, std::optional<uint64_t> speech_from = {},
                bool ended = false) {
  return SourceFlow{sent, acknowledged, speech_from, ended};
}

TEST(Pacer, Decisions) {
  const Pacer pacer(800);  // an utterance spans at least 3488 + 12800 samples
  struct Case {
    const char* what;
    std::vector<SourceFlow> sources;
    Backlog backlog;
    bool may_send;
  };
  const Case cases[] = {
      {"start of the session", {flow(0, 0), flow(0, 0)}, {}, true},
      {"one step unanswered", {flow(16000, 0), flow(16000, 0)}, {}, true},
      {"two steps unanswered", {flow(32000, 0), flow(32000, 16000)}, {}, false},
      {"an ended source is not waited for", {flow(320000, 0, {}, true), flow(16000, 0)}, {}, true},
      {"empty queue, long open utterances", {flow(800000, 800000, 400000), flow(800000, 800000, 400000)}, {}, true},
      // Each source may close one utterance in the next step: 10 + 2 <= 12.
      {"queue with room", {flow(160000, 160000), flow(160000, 160000)}, {100000, 10}, true},
      {"too many utterances could wait", {flow(160000, 160000), flow(160000, 160000)}, {100000, 11}, false},
      // With a step unanswered, two per source: 9 + 4 > 12.
      {"unanswered audio could hold more utterances", {flow(176000, 160000), flow(176000, 160000)}, {100000, 9}, false},
      {"unrecognised audio within half the limit", {flow(500000, 500000, 400000), flow(500000, 500000)}, {348000, 1}, true},
      {"unrecognised audio beyond half the limit", {flow(500000, 500000, 400000), flow(500000, 500000)}, {348001, 1}, false},
      {"open utterance counts from its start", {flow(500000, 500000, 200000), flow(500000, 500000)}, {150000, 1}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pacer.may_send(c.sources, c.backlog, kStep), c.may_send) << c.what;
}

TEST(Pacer, ShortSilenceAllowsMoreUtterancesPerStep) {
  // With 800 ms of silence the two steps of a source that may be in flight
  // can close two utterances; with 200 ms (an utterance then spans at least
  // 3488 + 3200 samples) they can close five.
  const std::vector<SourceFlow> sources = {flow(16000, 0), flow(16000, 0)};
  EXPECT_TRUE(Pacer(800).may_send(sources, {100000, 8}, kStep));
  EXPECT_FALSE(Pacer(200).may_send(sources, {100000, 8}, kStep));
}

TEST(Pacer, SmallBlocksStillPipeline) {
  // Tiny messages may run ahead by 2 s, not just two messages.
  EXPECT_TRUE(Pacer(800).may_send({flow(31000, 0)}, {}, 1000));
  EXPECT_FALSE(Pacer(800).may_send({flow(31001, 0)}, {}, 1000));
}

}  // namespace

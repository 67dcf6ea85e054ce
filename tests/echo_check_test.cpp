// The transcript check: which microphone sentences count as echoes, and
// that every other event still reaches the output, in order, once decided.

#include "echo/echo_check.h"

#include <gtest/gtest.h>

using namespace varden::transcribe;
using nlohmann::json;

namespace {

json sentence(const std::string& source, uint64_t start, const std::string& text) {
  return {{"type", "sentence"}, {"source", source}, {"startedAtSample", start},
          {"endedAtSample", start + 16000}, {"text", text}};
}

json progress(uint64_t through) {
  return {{"type", "progress"}, {"processedThroughSample", through}, {"perSource", json::object()}};
}

// The events handed on, as their lines.
std::vector<std::string> lines(const std::vector<EchoCheck::Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.first);
  return out;
}

}  // namespace

TEST(EchoCheck, AnEchoStartsNearASystemSentenceAndRepeatsHalfItsWordsInOrder) {
  struct Case {
    int64_t offset_ms;  // microphone start after the system sentence's start
    std::string system, microphone;
    bool echo;
  };
  const std::vector<Case> cases{
      {80, "call seven two", "call seven two", true},
      {-100, "call seven two", "Call seven, two.", true},   // the earliest, any punctuation
      {500, "call seven two", "call seven two", true},      // the latest
      {-110, "call seven two", "call seven two", false},    // too early
      {510, "call seven two", "call seven two", false},     // too late
      {100, "open the next door", "next door please", true},  // half of the system's words
      {100, "open the next door", "door next", false},      // not in order
      {100, "open the next door", "the", false},            // less than half
      {100, "help", "no help here", true},
      {100, "", "anything", false},                         // nothing to repeat
  };
  for (const Case& c : cases) {
    const uint64_t system_start = 32000;
    const auto mic_start = static_cast<uint64_t>(static_cast<int64_t>(system_start) + c.offset_ms * 16);
    EXPECT_EQ(EchoCheck::repeats(mic_start, c.microphone, system_start, c.system), c.echo)
        << c.offset_ms << " ms, '" << c.system << "' / '" << c.microphone << "'";
  }
}

TEST(EchoCheck, HoldsAMicrophoneSentenceUntilNoSystemSentenceCanMakeItAnEcho) {
  EchoCheck check;
  // The microphone's echo comes before the system sentence it repeats.
  EXPECT_TRUE(check.take("m1", sentence("microphone", 17000, "call seven two")).empty());
  EXPECT_TRUE(check.take("p1", progress(17000)).empty());  // a system sentence may still come
  EXPECT_TRUE(check.take("s1", sentence("system", 16000, "call seven two")).empty());
  // Past its start plus 0.1 s: decided; the echo is left out, the rest
  // goes on in order.
  EXPECT_EQ(lines(check.take("p2", progress(20000))), (std::vector<std::string>{"p1", "s1", "p2"}));
  ASSERT_EQ(check.echoes().size(), 1u);
  EXPECT_EQ(check.echoes()[0].at("startedAtSample"), 17000);

  // The user's own sentence goes on once decided, and nothing waits then.
  EXPECT_TRUE(check.take("m2", sentence("microphone", 60000, "left pause close")).empty());
  EXPECT_EQ(lines(check.take("p3", progress(70000))), (std::vector<std::string>{"m2", "p3"}));
  EXPECT_EQ(lines(check.take("x", {{"type", "speech-start"}})), std::vector<std::string>{"x"});

  // done, or the end of the events, decides everything still held.
  EXPECT_TRUE(check.take("m3", sentence("microphone", 90000, "call go")).empty());
  EXPECT_EQ(lines(check.take("d", {{"type", "done"}})), (std::vector<std::string>{"m3", "d"}));
  EXPECT_TRUE(check.take("m4", sentence("microphone", 99000, "call go")).empty());
  EXPECT_EQ(lines(check.flush()), std::vector<std::string>{"m4"});
  EXPECT_EQ(check.echoes().size(), 1u);
}

namespace {

json system_progress(uint64_t through, uint64_t received, uint64_t pending) {
  json p = progress(through);
  p["perSource"]["system"] = {{"receivedSamples", received}, {"pendingSegments", pending}, {"pendingSamples", pending * 16000}};
  p["perSource"]["microphone"] = {{"receivedSamples", 999999}, {"pendingSegments", 0}, {"pendingSamples", 0}};
  return p;
}

json speech(const char* type, const std::string& source, uint64_t at) {
  return {{"type", type}, {"source", source}, {"startedAtSample", at}};
}

}  // namespace

TEST(EchoCheck, ASystemSourceThatCannotGiveASentenceReleasesAtOnce) {
  // "processedThroughSample" stays at the end of a source that ended (here
  // the system at 40000): what the system source itself shows decides.
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, json>> before;  // system events before the microphone sentence
    bool all_sent;
    json then;
    bool released;
  };
  const uint64_t mic = 200000;  // the held sentence's start, well past the system's end
  const Case cases[] = {
      {"ended, all received, nothing waiting", {}, true, system_progress(40000, 40000, 0), true},
      {"ended, an utterance still in recognition", {}, true, system_progress(40000, 40000, 1), false},
      {"ended, an utterance open", {{"o", speech("speech-start", "system", 30000)}}, true,
       system_progress(40000, 40000, 0), false},
      {"ended, not all received yet", {}, true, system_progress(30000, 30000, 0), false},
      {"still streaming, far ahead and idle", {}, false, system_progress(40000, 400000, 0), true},
      {"still streaming, idle just after it", {}, false, system_progress(40000, mic + 1600 + 1024, 0), false},
      {"still streaming, its open utterance after it", {{"o", speech("speech-start", "system", mic + 2000)}},
       false, system_progress(40000, 400000, 0), true},
      // The service writes speech-end before it queues the utterance: a
      // progress event of its recognition thread in between does not count it.
      {"still streaming, an utterance just closed, not yet counted",
       {{"o", speech("speech-start", "system", mic - 8000)}, {"e", speech("speech-end", "system", mic - 8000)}},
       false, system_progress(40000, 400000, 0), false},
      {"still streaming, an utterance closed and dropped",
       {{"o", speech("speech-start", "system", mic - 8000)}, {"e", speech("speech-end", "system", mic - 8000)}},
       false, system_progress(mic - 7000, 400000, 0), true},
      {"ended, its last utterance closed, not yet counted",
       {{"o", speech("speech-start", "system", 30000)}, {"e", speech("speech-end", "system", 30000)}}, true,
       system_progress(30000, 40000, 0), false},
      {"still streaming, waiting behind a sentence before it",
       {{"s", sentence("system", mic - 60000, "open the door")}}, false, system_progress(40000, 400000, 1),
       false},
  };
  for (const Case& c : cases) {
    EchoCheck check;
    for (const auto& [line, event] : c.before) check.take(line, event);
    EXPECT_TRUE(check.take("m", sentence("microphone", mic, "call seven two")).empty()) << c.what;
    if (c.all_sent) check.system_ended(40000);
    const auto out = lines(check.take("p", c.then));
    const std::vector<std::string> released{"m", "p"};
    EXPECT_EQ(out, c.released ? released : std::vector<std::string>()) << c.what;
  }
}

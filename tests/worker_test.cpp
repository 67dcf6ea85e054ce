#include "recognition/worker.h"

#include <unistd.h>

#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "service/startup.h"
#include "testkit/captured_output.h"
#include "testkit/fixture_model.h"

namespace {

using nlohmann::json;
using varden::Queue;
using varden::Task;

void quiet(ggml_log_level, const char*, void*) {}

// A speech context whose recognition always yields the given tokens.
varden::SpeechContext fixture(const std::vector<std::string>& tokens,
                              const testkit::FixtureConfidence& confidence = {}) {
  whisper_log_set(quiet, nullptr);
  static int n = 0;
  // Test cases run as parallel processes: the name must be unique to this one.
  const std::string path = std::string(VARDEN_TEST_TMP) + "/worker_fixture_" + std::to_string(getpid()) + "_" +
                           std::to_string(n++) + ".bin";
  testkit::write_fixture_model(path, tokens, confidence);
  return varden::load_speech_model(path);
}

Task task(const std::string& source, uint64_t seq, uint64_t start, bool continues = false) {
  Task t;
  t.source = source;
  t.source_sequence = seq;
  t.started_at_sample = start;
  t.ended_at_sample = start + 8000;
  t.finalized_at_sample = start + 12000;
  t.continues = continues;
  t.samples.assign(8480, 0.0f);
  return t;
}

struct ServiceParams {
  varden::Options options{"", "", "en", 500, ""};
  whisper_full_params params = varden::recognition_params(options);
};

TEST(Worker, WritesTheTextAsRecognisedUnlessItIsBlank) {
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    std::vector<std::string> tokens;
    bool sentence;
    std::string text;
  } cases[] = {
      {{}, false, ""},                             // no segments at all
      {{" ", "\t", "\r", "\n"}, false, ""},        // only blank bytes
      {{" ", "."}, true, " ."},                    // untrimmed
      {{"\x0b"}, true, "\x0b"},                    // a vertical tab is text
      {{"\x0c"}, true, "\x0c"},
      {{" h\xC3\xA9llo", " w\xC3\xB6rld"}, true, " h\xC3\xA9llo w\xC3\xB6rld"},
      {{"\xC3", "\xA9"}, true, "\xC3\xA9"},        // a character split over two tokens
      {{"ab", "\xFF", "cd"}, true, "ab" + r + "cd"},  // invalid bytes replaced, session goes on
      {{"x", "\xC3"}, true, "x" + r},
  };
  ServiceParams run;
  for (const auto& c : cases) {
    auto ctx = fixture(c.tokens);
    ASSERT_TRUE(ctx);
    testkit::CapturedOutput output;
    Queue queue;
    queue.add_source("microphone");
    ASSERT_TRUE(queue.push(task("microphone", 3, 16000, true)));
    queue.finish();
    std::atomic<bool> stop{false};
    varden::worker(ctx.get(), run.params, queue, stop);
    EXPECT_FALSE(stop);
    const auto events = output.events();
    ASSERT_EQ(events.size(), c.sentence ? 2u : 1u) << c.text;
    EXPECT_EQ(events.back()["type"], "progress");
    EXPECT_EQ(events.back()["perSource"]["microphone"]["pendingSegments"], 0);
    if (c.sentence) {
      EXPECT_EQ(events[0], (json{{"type", "sentence"}, {"source", "microphone"}, {"sourceSequence", 3},
                                 {"startedAtSample", 16000}, {"endedAtSample", 24000},
                                 {"finalizedAtSample", 28000}, {"text", c.text}, {"final", true},
                                 {"continues", true}}));
    }
  }
}

// Text the library's no-speech rule drops (no-speech token likely at the
// start of the transcript, text unsure) gives no sentence, only the progress
// event; an initial prompt in front changes nothing.
TEST(Worker, TextDroppedAsNoSpeechGivesNoSentence) {
  const struct {
    double no_speech;
    const char* prompt;
    bool sentence;
  } cases[] = {
      {0.9, "", false},
      {0.9, "Earlier words.", false},
      {0.3, "", true},
      {0.3, "Earlier words.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.no_speech) + " '" + c.prompt + "'");
    auto ctx = fixture({" Thank", " you."}, {c.no_speech, -2.0});
    ASSERT_TRUE(ctx);
    ServiceParams run;
    run.options.prompt = c.prompt;
    run.params = varden::recognition_params(run.options);
    testkit::CapturedOutput output;
    Queue queue;
    queue.add_source("system");
    ASSERT_TRUE(queue.push(task("system", 0, 0)));
    queue.finish();
    std::atomic<bool> stop{false};
    varden::worker(ctx.get(), run.params, queue, stop);
    const auto events = output.events();
    ASSERT_EQ(events.size(), c.sentence ? 2u : 1u);
    if (c.sentence) {
      EXPECT_EQ(events[0]["text"], " Thank you.");
    }
    EXPECT_EQ(events.back()["type"], "progress");
  }
}

TEST(Worker, RecognitionFailureWritesOneErrorAndStops) {
  auto ctx = fixture({"hello"});
  ASSERT_TRUE(ctx);
  ServiceParams run;
  run.params.greedy.best_of = 9;  // more decoders than the library allows: whisper_full fails
  testkit::CapturedOutput output;
  Queue queue;
  queue.add_source("system");
  ASSERT_TRUE(queue.push(task("system", 0, 0)));
  ASSERT_TRUE(queue.push(task("system", 1, 20000)));
  std::atomic<bool> stop{false};
  std::thread thread(varden::worker, ctx.get(), run.params, std::ref(queue), std::ref(stop), nullptr);
  {
    // Release the tasks the way the protocol thread does.
    varden::Sources none;
    queue.advance(none);
  }
  thread.join();  // the worker finishes the queue itself and returns
  EXPECT_TRUE(stop);
  const auto events = output.events();
  ASSERT_EQ(events.size(), 2u);  // the advance's progress, then the error; nothing after it
  EXPECT_EQ(events[1].dump(), R"({"code":"inference_failed","message":"Local speech inference failed","type":"error"})");
  Task left;
  EXPECT_TRUE(queue.pop(left));  // the second task was never taken
}

TEST(Worker, StopEndsTheWorkerWithoutWritingAnything) {
  auto ctx = fixture({"hello"});
  ServiceParams run;
  testkit::CapturedOutput output;
  Queue queue;
  queue.add_source("system");
  ASSERT_TRUE(queue.push(task("system", 0, 0)));
  queue.finish();
  std::atomic<bool> stop{true};
  varden::worker(ctx.get(), run.params, queue, stop);
  EXPECT_EQ(output.text(), "");
  Task left;
  EXPECT_TRUE(queue.pop(left));
}

TEST(Worker, ThreadGuardStopsAndJoinsOnlyWhenUnwinding) {
  auto ctx = fixture({"hello"});
  ServiceParams run;
  testkit::CapturedOutput output;
  Queue queue;
  queue.add_source("system");
  std::atomic<bool> stop{false};
  std::thread thread;
  try {
    varden::ThreadGuard guard(queue, thread, stop);
    thread = std::thread(varden::worker, ctx.get(), run.params, std::ref(queue), std::ref(stop), nullptr);
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(stop);
  EXPECT_FALSE(thread.joinable());

  std::atomic<bool> stop2{false};
  std::thread none;
  { varden::ThreadGuard guard(queue, none, stop2); }
  EXPECT_FALSE(stop2);
}

// A provisional-text decode is abandoned at the first graph computation
// after a task becomes ready; the task's sentence follows and the
// abandoned text is never written.
TEST(Worker, TaskReadyDuringAPartialDecodeAbandonsIt) {
  auto ctx = fixture({" call", " seven"});
  ASSERT_TRUE(ctx);
  ServiceParams run;
  testkit::CapturedOutput output;
  Queue queue;
  queue.add_source("system");
  std::atomic<bool> stop{false};
  int asked = 0, asked_after_ready = 0;
  varden::PartialDecoder decoder(ctx.get(), run.params, [&] {
    if (++asked == 1) {
      // The final task arrives while the first graph of the decode runs,
      // and with it the end of the input.
      EXPECT_TRUE(queue.push(task("system", 0, 0)));
      varden::Sources none;
      queue.advance(none);
      queue.finish();
    }
    if (queue.task_waiting()) ++asked_after_ready;
    return queue.task_waiting();
  });
  ASSERT_TRUE(decoder.ok());
  varden::PartialTask job;
  job.source = "system";
  job.started_at_sample = 0;
  job.end_sample = 20000;
  job.samples.assign(20000, 0.0f);
  queue.offer_partial(std::move(job));
  std::thread thread(varden::worker, ctx.get(), run.params, std::ref(queue), std::ref(stop), &decoder);
  thread.join();
  EXPECT_EQ(asked_after_ready, 1);  // no graph computed after the task became ready
  const auto events = output.events();
  ASSERT_EQ(events.size(), 3u);  // the advance's progress, the sentence, its progress
  EXPECT_EQ(events[1]["type"], "sentence");
  EXPECT_EQ(events[1]["text"], " call seven");
}

// Without an abort the same job gives its text, on its own state: the
// sentence recognised after it is what it would be without it.
TEST(Worker, PartialDecodeLeavesTheSentencesStateAlone) {
  auto ctx = fixture({" call", " seven"});
  ASSERT_TRUE(ctx);
  ServiceParams run;
  varden::PartialDecoder decoder(ctx.get(), run.params, [] { return false; });
  varden::PartialTask job;
  job.source = "system";
  job.samples.assign(20000, 0.0f);
  EXPECT_EQ(decoder.decode(job), std::optional<std::string>(" call seven"));
  ASSERT_EQ(whisper_full(ctx.get(), run.params, job.samples.data(), 16000), 0);
  EXPECT_EQ(decoder.decode(job), std::optional<std::string>(" call seven"));
  EXPECT_EQ(varden::assemble_text(ctx.get()), " call seven");
  // Cheaper than a sentence: the encoder sized to the audio, a token cap.
  const whisper_full_params p = decoder.params_for(20000);
  EXPECT_LT(p.audio_ctx, whisper_n_audio_ctx(ctx.get()));
  EXPECT_GE(p.audio_ctx, 20000 / 320);
  EXPECT_GT(p.max_tokens, 0);
}

// Noise never becomes provisional text: a likely no-speech token, or a
// decoder caught in a loop.
TEST(Worker, PartialTextThatIsNoiseIsDropped) {
  ServiceParams run;
  varden::PartialTask job;
  job.source = "system";
  job.samples.assign(20000, 0.0f);
  {
    auto ctx = fixture({" Thank", " you."}, {0.8, -0.1});  // sure of its words, but no speech
    varden::PartialDecoder decoder(ctx.get(), run.params, [] { return false; });
    EXPECT_EQ(decoder.decode(job), std::nullopt);
  }
  {
    auto ctx = fixture({" go", " go", " go", " go", " go"});
    varden::PartialDecoder decoder(ctx.get(), run.params, [] { return false; });
    EXPECT_EQ(decoder.decode(job), std::nullopt);
  }
}

}  // namespace

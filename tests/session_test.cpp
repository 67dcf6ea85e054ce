// The session's messages and checks, through the real binary.

#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "testkit/child.h"
#include "testkit/fixture_model.h"
#include "testkit/processors.h"
#include "testkit/wav.h"
#include "whisper.h"

namespace {

using nlohmann::json;
using testkit::audio_line;
using testkit::end_line;
using testkit::events_of;
using testkit::fatal_line;
using testkit::init_line;
using testkit::parse_events;
using testkit::run_service;

const std::vector<int16_t> kSilence(1000, 0);

json init_message() {
  return json::parse(init_line({"microphone"}));
}

std::string line(const json& message) { return message.dump() + "\n"; }

std::string library_error(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// The last line of the output.
std::string last_line(const std::string& out) {
  const size_t end = out.size() - 1;
  const size_t begin = out.rfind('\n', end - 1);
  return out.substr(begin == std::string::npos ? 0 : begin + 1);
}

TEST(Session, InitChecksInOrder) {
  const std::string mismatch = "Local speech protocol version or format mismatch";
  const json probe = json::object();
  const struct {
    std::function<void(json&)> change;
    std::string error;
  } cases[] = {
      {[](json& m) { m["protocolVersion"] = 1; }, mismatch},
      {[](json& m) { m.erase("protocolVersion"); },
       library_error([&] { (void)probe.at("protocolVersion"); })},
      {[](json& m) { m["sampleRate"] = 44100; }, mismatch},
      {[](json& m) { m["channels"] = 2; }, mismatch},
      {[](json& m) { m["channels"] = 1.0; }, "Invalid integer: channels"},
      {[](json& m) { m["sampleFormat"] = "PCM16"; }, mismatch},
      {[](json& m) { m["sampleFormat"] = 16; }, mismatch},
      {[](json& m) { m.erase("sampleFormat"); }, library_error([&] { (void)probe.at("sampleFormat"); })},
      {[](json& m) { m["sessionId"] = ""; }, "Invalid session id"},
      {[](json& m) { m["sessionId"] = std::string(161, 's'); }, "Invalid session id"},
      {[](json& m) { m["sessionId"] = 7; }, library_error([] { (void)json(7).get<std::string>(); })},
      {[](json& m) { m["sources"] = json::array(); }, "Invalid sources"},
      {[](json& m) { m["sources"] = {"system", "microphone", "system"}; }, "Invalid sources"},
      {[](json& m) { m["sources"] = {"system", "system"}; }, "Invalid or duplicate source"},
      {[](json& m) { m["sources"] = {"speaker"}; }, "Invalid or duplicate source"},
      {[](json& m) { m["sources"] = {"System"}; }, "Invalid or duplicate source"},
      {[](json& m) { m["sources"] = {1}; }, library_error([] { (void)json(1).get<std::string>(); })},
      {[](json& m) { m["sources"] = "system"; },
       library_error([] { (void)json("system").get<std::vector<std::string>>(); })},
      // The earlier rule wins when several are broken.
      {[](json& m) { m["protocolVersion"] = 3; m["sessionId"] = ""; }, mismatch},
      {[](json& m) { m["sessionId"] = ""; m["sources"] = json::array(); }, "Invalid session id"},
  };
  for (const auto& c : cases) {
    json m = init_message();
    c.change(m);
    const auto r = run_service(line(m));
    EXPECT_EQ(r.out, fatal_line(c.error)) << m.dump();
    EXPECT_EQ(r.exit_status, 1);
  }
  json m = init_message();
  m["sessionId"] = std::string(160, 's');
  m["extra"] = {1, 2};
  EXPECT_EQ(run_service(line(m)).out,
            R"({"protocolVersion":2,"sources":["microphone"],"type":"ready"})" "\n" +
                fatal_line("Input ended without end-source"));
}

TEST(Session, UnloadableDetectorFailsInitWithoutReady) {
  const auto r = testkit::run_child(VARDEN_ASR_BINARY,
                                    {testkit::speech_model(), "no-such-vad.bin", "en", "500", ""},
                                    init_line({"system"}));
  EXPECT_EQ(r.out, fatal_line("Could not load local VAD model"));
  EXPECT_EQ(r.exit_status, 1);
}

TEST(Session, MessageOrderErrors) {
  const std::string init = init_line({"microphone"});
  const std::string audio0 = audio_line("microphone", 0, 0, kSilence);
  const struct {
    std::string name, input, error;
  } cases[] = {
      {"empty input", "", "Missing init"},
      {"audio first", audio0, "Audio before init"},
      {"end-source first", end_line("microphone", 0), "Audio before init"},
      {"audio before init with unknown source", audio_line("system", 0, 0, kSilence), "Audio before init"},
      {"second init", init + init, "Already initialized"},
      {"unknown source", init + audio_line("system", 0, 0, kSilence), "Unknown source"},
      {"source not a string", init + R"({"type":"audio","source":1})" "\n",
       library_error([] { (void)json(1).get<std::string>(); })},
      {"audio after end", init + end_line("microphone", 0) + audio0, "Source already ended"},
      {"end twice", init + end_line("microphone", 0) + end_line("microphone", 0), "Source already ended"},
      {"wrong count", init + audio0 + end_line("microphone", 999), "Source sample acknowledgement mismatch"},
      {"init only", init, "Input ended without end-source"},
      {"one of two ended", init_line({"microphone", "system"}) + end_line("system", 0),
       "Input ended without end-source"},
  };
  for (const auto& c : cases) {
    const auto r = run_service(c.input);
    EXPECT_EQ(last_line(r.out), fatal_line(c.error)) << c.name;
    EXPECT_EQ(r.exit_status, 1) << c.name;
  }
}

TEST(Session, AudioChecksInOrder) {
  const std::string init = init_line({"microphone"});
  const json good = json::parse(audio_line("microphone", 0, 0, {1}));  // pcm "AQA="
  const struct {
    std::function<void(json&)> change;
    std::string error;
  } cases[] = {
      {[](json& m) { m["sequence"] = 1; }, "Audio sequence mismatch"},
      {[](json& m) { m["sequence"] = 1; m["sampleCount"] = 0; }, "Audio sequence mismatch"},
      {[](json& m) { m["sampleCount"] = 0; }, "Invalid sample count"},
      {[](json& m) { m["sampleCount"] = 16001; }, "Integer too large: sampleCount"},
      {[](json& m) { m["startSample"] = 9007199254740991ULL; }, "Invalid sample count"},
      {[](json& m) { m["startSample"] = 9007199254740992ULL; }, "Integer too large: startSample"},
      {[](json& m) { m["pcm"] = ""; }, "Invalid base64 size"},
      {[](json& m) { m["pcm"] = "AQA"; }, "Invalid base64 size"},
      {[](json& m) { m["pcm"] = std::string(44004, 'A'); m["sampleCount"] = 16000; }, "Invalid base64 size"},
      {[](json& m) { m["pcm"] = "AQ=A"; }, "Invalid base64 encoding"},
      {[](json& m) { m["pcm"] = "AQB="; }, "Invalid base64 encoding"},  // bits under the padding
      {[](json& m) { m["pcm"] = "AQ=="; }, "PCM size mismatch"},
      {[](json& m) { m["pcm"] = "AQID"; }, "PCM size mismatch"},
      {[](json& m) { m["sampleCount"] = 2; }, "PCM size mismatch"},
      {[](json& m) { m["pcm"] = 5; }, library_error([] { (void)json(5).get<std::string>(); })},
      {[](json& m) { m.erase("startSample"); }, library_error([] { (void)json::object().at("startSample"); })},
  };
  for (const auto& c : cases) {
    json m = good;
    c.change(m);
    const auto r = run_service(init + line(m));
    EXPECT_EQ(last_line(r.out), fatal_line(c.error)) << m.dump().substr(0, 200);
  }
  // The block that ends exactly at the largest position is accepted.
  json edge = good;
  edge["startSample"] = 9007199254740990ULL;
  const auto r = run_service(init + line(edge) + end_line("microphone", 1));
  EXPECT_EQ(r.exit_status, 0) << r.out;
  // Continuity from the second block on, wherever the first one starts.
  const std::string first = audio_line("microphone", 0, 1000000, kSilence);
  EXPECT_EQ(last_line(run_service(init + first + audio_line("microphone", 1, 1000999, kSilence)).out),
            fatal_line("Non-continuous audio"));
  EXPECT_EQ(last_line(run_service(init + first + audio_line("microphone", 1, 1001001, kSilence)).out),
            fatal_line("Non-continuous audio"));
  const auto ok = run_service(init + first + audio_line("microphone", 1, 1001000, kSilence) +
                              audio_line("microphone", 2, 1002000, kSilence) + end_line("microphone", 3000));
  EXPECT_EQ(ok.exit_status, 0) << ok.out;
}

TEST(Session, TwoSourcesProgressAfterEveryMessageAndDoneLast) {
  const std::string input = init_line({"system", "microphone"}) +
                            audio_line("microphone", 0, 1000000, std::vector<int16_t>(700, 0)) +
                            audio_line("system", 0, 2000000, std::vector<int16_t>(16000, 0)) +
                            audio_line("microphone", 1, 1000700, std::vector<int16_t>(400, 0)) +
                            end_line("microphone", 1100) + end_line("system", 16000);
  const auto r = run_service(input);
  ASSERT_EQ(r.exit_status, 0) << r.out;
  const auto events = parse_events(r.out);
  ASSERT_EQ(events.size(), 7u) << r.out;
  EXPECT_EQ(events[0].dump(), R"({"protocolVersion":2,"sources":["system","microphone"],"type":"ready"})");
  for (size_t i = 1; i <= 5; ++i) EXPECT_EQ(events[i]["type"], "progress") << i;
  // Keys in byte order on the wire: "microphone" before "system".
  EXPECT_LT(r.out.find("\"microphone\":{"), r.out.find("\"system\":{"));
  EXPECT_EQ(events[1]["perSource"]["microphone"]["receivedSamples"], 700);
  EXPECT_EQ(events[1]["perSource"]["system"]["receivedSamples"], 0);
  // The 700-sample block runs one window, the 400-sample one the next; the
  // settled position trails by the pre-roll window of an idle source.
  EXPECT_EQ(events[1]["processedThroughSample"], 0);  // system has not delivered anything
  EXPECT_EQ(events[2]["processedThroughSample"], 1000000);
  EXPECT_EQ(events[3]["processedThroughSample"], 1000512);
  EXPECT_EQ(events[4]["processedThroughSample"], 1001100);  // microphone ended at its last sample
  EXPECT_EQ(events[5]["processedThroughSample"], 1001100);  // both ended: the smaller end
  EXPECT_EQ(events[6].dump(),
            R"({"perSource":{"microphone":{"receivedSamples":1100},"system":{"receivedSamples":16000}},"type":"done"})");
}

TEST(Session, SilentSourceEndsWithZeroAndNothingIsSpoken) {
  const auto r = run_service(init_line({"system"}) + end_line("system", 0));
  EXPECT_EQ(r.out, R"({"protocolVersion":2,"sources":["system"],"type":"ready"})" "\n"
                   R"({"perSource":{"system":{"pendingSamples":0,"pendingSegments":0,"receivedSamples":0}},"processedThroughSample":0,"type":"progress"})" "\n"
                   R"({"perSource":{"system":{"receivedSamples":0}},"type":"done"})" "\n");
  EXPECT_EQ(r.exit_status, 0);
}

TEST(Session, LinesAfterEveryEndedSourceAreStillChecked) {
  const auto r = run_service(init_line({"system"}) + end_line("system", 0) + "{\"type\":\"nope\"}\n");
  EXPECT_EQ(last_line(r.out), fatal_line("Unknown protocol message"));
  EXPECT_TRUE(events_of(parse_events(r.out), "done").empty());
}

// Recognition drops text that the model gives as unsure while it finds no
// speech likely at the start of the transcript (after the initial prompt,
// when there is one): the utterance is cut and ended but gives no sentence.
// The same unsure text with no speech unlikely is reported.
TEST(Session, UnsureTextLikelyNotSpeechGivesNoSentence) {
  const std::string input = testkit::session_input({{"microphone", testkit::read_wav(testkit::shared_path("audio/jfk.wav"))}});
  for (const double no_speech : {0.9, 0.3}) {
    const std::string model = std::string(VARDEN_TEST_TMP) + "/session_no_speech_" + std::to_string(getpid()) + ".bin";
    testkit::write_fixture_model(model, {" Thank", " you."}, {no_speech, -2.0});
    for (const std::string prompt : {"", "Earlier words."}) {
      SCOPED_TRACE(std::to_string(no_speech) + " '" + prompt + "'");
      const auto r = testkit::run_child(VARDEN_ASR_BINARY, {model, testkit::vad_model(), "en", "500", prompt}, input);
      ASSERT_EQ(r.exit_status, 0) << r.err;
      const auto events = parse_events(r.out);
      const auto ends = events_of(events, "speech-end");
      const auto sentences = events_of(events, "sentence");
      ASSERT_FALSE(ends.empty());
      if (no_speech > 0.6) {
        EXPECT_TRUE(sentences.empty()) << r.out;
      } else {
        EXPECT_EQ(sentences.size(), ends.size());
        for (const auto& s : sentences) EXPECT_EQ(s["text"], " Thank you.");
      }
      EXPECT_EQ(events.back()["type"], "done");
    }
  }
}

// Confined to one processor, the service takes one recognition and one
// detector thread, and its threads take turns with the protocol thread. With
// four and two threads that kept spinning at every barrier for one that
// cannot run, a session took some 60 times as long as unconfined. The bound
// is relative to the same session run unconfined, and the text must not
// change.
TEST(Session, OnOneProcessorASessionTakesTurnsAndSaysTheSame) {
  const std::string input =
      testkit::session_input({{"microphone", testkit::read_wav(testkit::shared_path("audio/jfk.wav"))}});
  const auto timed_run = [&input](testkit::ChildResult& r) {
    const auto t0 = std::chrono::steady_clock::now();
    r = run_service(input);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  const auto texts = [](const testkit::ChildResult& r) {
    std::vector<std::string> t;
    for (const auto& s : events_of(parse_events(r.out), "sentence")) t.push_back(s["text"]);
    return t;
  };
  testkit::ChildResult free_result;
  const double free_run = timed_run(free_result);
  ASSERT_EQ(free_result.exit_status, 0) << free_result.err;
  ASSERT_FALSE(texts(free_result).empty());

  const int cpu = testkit::first_allowed_processor();
  ASSERT_GE(cpu, 0) << "cannot read the affinity mask";
  testkit::ChildResult confined_result;
  double seconds = -1;
  // The child inherits the processors of the thread that starts it.
  std::thread confined([&] {
    if (testkit::confine_to_processor(cpu)) seconds = timed_run(confined_result);
  });
  confined.join();
  ASSERT_GE(seconds, 0) << "could not confine a thread to processor " << cpu;
  ASSERT_EQ(confined_result.exit_status, 0) << confined_result.err;
  EXPECT_EQ(texts(confined_result), texts(free_result));
  EXPECT_LT(seconds, 1.0 + 12 * free_run) << "unconfined: " << free_run << " s";
}

// The service no longer runs more threads than it has processors, but other
// programs or a second session can still take the processors from under its
// threads. Recognition with four threads, all confined to one processor, must
// then cost about what one thread costs there: each waiter at a barrier gives
// the processor up after a short spin. Spinning on until its time slice ran
// out made it some 30 to 60 times as long. Both texts must be the same.
TEST(Session, FourRecognitionThreadsOnOneProcessorTakeTurnsAtEachBarrier) {
  whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
  whisper_context_params cparams = whisper_context_default_params();
  cparams.use_gpu = false;
  whisper_context* ctx = whisper_init_from_file_with_params(testkit::speech_model().c_str(), cparams);
  ASSERT_NE(ctx, nullptr);
  const std::vector<float> samples = testkit::to_float(testkit::read_wav(testkit::shared_path("audio/jfk.wav")));
  const int cpu = testkit::first_allowed_processor();
  ASSERT_GE(cpu, 0) << "cannot read the affinity mask";

  struct Run {
    double seconds = -1;
    std::string text;
  } one, four;
  // The library's compute threads inherit the processors of the thread that
  // starts them, the one that calls it.
  std::thread confined([&] {
    if (!testkit::confine_to_processor(cpu)) return;
    for (Run* r : {&one, &four}) {
      whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
      p.n_threads = r == &one ? 1 : 4;
      p.language = "en";
      p.no_timestamps = true;
      p.print_progress = false;
      const auto t0 = std::chrono::steady_clock::now();
      if (whisper_full(ctx, p, samples.data(), static_cast<int>(samples.size())) != 0) return;
      r->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      for (int i = 0; i < whisper_full_n_segments(ctx); ++i) r->text += whisper_full_get_segment_text(ctx, i);
    }
  });
  confined.join();
  whisper_free(ctx);
  whisper_log_set(nullptr, nullptr);
  ASSERT_GE(one.seconds, 0) << "could not confine a thread to processor " << cpu << ", or recognition failed";
  ASSERT_GE(four.seconds, 0) << "recognition with four threads failed";
  EXPECT_FALSE(one.text.empty());
  EXPECT_EQ(four.text, one.text);
  EXPECT_LT(four.seconds, 5 * one.seconds) << "one thread: " << one.seconds << " s";
}

}  // namespace

// The same session driven in-process from memory, with scripted detector
// probabilities and a fixture model, to reach the end-of-stream and worker
// failure paths exactly.

#include <unistd.h>

#include <sstream>

#include "service/session.h"
#include "service/startup.h"
#include "testkit/captured_output.h"
#include "testkit/fixture_model.h"
#include "testkit/scripted_detector.h"

namespace {

void quiet(ggml_log_level, const char*, void*) {}

struct InProcess {
  explicit InProcess(std::vector<float> script, bool failing_recognition = false) {
    whisper_log_set(quiet, nullptr);
    const std::string path = std::string(VARDEN_TEST_TMP) + "/session_fixture_" + std::to_string(getpid()) + ".bin";
    testkit::write_fixture_model(path, {" hi"});
    context = varden::load_speech_model(path);
    params = varden::recognition_params(options);
    if (failing_recognition) params.greedy.best_of = 9;
    session = std::make_unique<varden::Session>(
        context.get(), params, varden::segmentation_settings(500, whisper_vad_default_params()),
        [this, script] {
          auto d = std::make_unique<testkit::ScriptedDetector>(script, log);
          return d;
        });
  }
  // Runs lines through the protocol loop; returns the exit status or the failure.
  std::string run(const std::string& input) {
    std::istringstream in(input);
    varden::LineReader reader(in);
    try {
      return std::to_string(varden::run_session(reader, *session));
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  testkit::CapturedOutput output;
  std::shared_ptr<testkit::ScriptedDetector::Log> log = std::make_shared<testkit::ScriptedDetector::Log>();
  varden::Options options{"", "", "en", 500, ""};
  varden::SpeechContext context;
  whisper_full_params params{};
  std::unique_ptr<varden::Session> session;
};

std::vector<json> of_type(const std::vector<json>& events, const std::string& type) {
  return events_of(events, type);
}

TEST(SessionInProcess, StreamEndingInSpeechClosesAtTheLastSample) {
  // Window 0 quiet, then speech to the end: 10 whole windows and 100 samples.
  InProcess s({0.1f, 0.9f});
  const auto input = init_line({"microphone"}) +
                     audio_line("microphone", 0, 0, std::vector<int16_t>(10 * 512 + 100, 1)) +
                     end_line("microphone", 10 * 512 + 100);
  EXPECT_EQ(s.run(input), "0");
  EXPECT_EQ(s.log->sizes, std::vector<int>(11, 512));  // the partial window is padded for the detector
  const auto events = s.output.events();
  const auto ends = of_type(events, "speech-end");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0]["endedAtSample"], 5220);
  EXPECT_EQ(ends[0]["continues"], false);
  const auto sentences = of_type(events, "sentence");
  ASSERT_EQ(sentences.size(), 1u);
  EXPECT_EQ(sentences[0]["startedAtSample"], 0);
  EXPECT_EQ(sentences[0]["endedAtSample"], 5220);
  EXPECT_EQ(sentences[0]["finalizedAtSample"], 5220);
  EXPECT_EQ(sentences[0]["text"], " hi");
  EXPECT_EQ(events.back()["type"], "done");
}

TEST(SessionInProcess, LastPartialWindowThatCompletesTheQuietRunClosesOnce) {
  // Speech, then quiet: the 16th quiet window is the partial one at end-source.
  std::vector<float> script{0.1f};
  script.insert(script.end(), 10, 0.9f);
  script.insert(script.end(), 16, 0.1f);
  InProcess s(script);
  const int samples = 26 * 512 + 10;
  EXPECT_EQ(s.run(init_line({"microphone"}) + audio_line("microphone", 0, 0, std::vector<int16_t>(samples, 1)) +
                  end_line("microphone", samples)),
            "0");
  const auto ends = of_type(s.output.events(), "speech-end");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0]["endedAtSample"], samples);
}

TEST(SessionInProcess, UtteranceOpeningOnTheLastPartialWindowIsTooShort) {
  InProcess s({0.1f, 0.1f, 0.9f});
  const int samples = 2 * 512 + 300;
  EXPECT_EQ(s.run(init_line({"microphone"}) + audio_line("microphone", 0, 0, std::vector<int16_t>(samples, 1)) +
                  end_line("microphone", samples)),
            "0");
  const auto events = s.output.events();
  ASSERT_EQ(of_type(events, "speech-start").size(), 1u);
  EXPECT_EQ(of_type(events, "speech-start")[0]["startedAtSample"], 512);
  ASSERT_EQ(of_type(events, "speech-end").size(), 1u);
  EXPECT_EQ(of_type(events, "speech-end")[0]["endedAtSample"], samples);
  EXPECT_TRUE(of_type(events, "sentence").empty());
}

TEST(SessionInProcess, WholeWindowsLeaveNoPartialWindow) {
  InProcess s({0.1f});
  EXPECT_EQ(s.run(init_line({"system"}) + audio_line("system", 0, 0, std::vector<int16_t>(1024, 1)) +
                  end_line("system", 1024)),
            "0");
  EXPECT_EQ(s.log->windows, 2);
}

TEST(SessionInProcess, WorkerFailureEndsTheSessionAtTheNextLineOrAtTheEnd) {
  const std::vector<float> script{0.1f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.1f};
  const std::vector<int16_t> audio(30 * 512, 1);
  const std::vector<std::string> lines{init_line({"microphone", "system"}), audio_line("microphone", 0, 0, audio),
                                       end_line("microphone", audio.size()), end_line("system", 0)};
  {
    // Input ends: the join finds the failure; exit status 1 and no done.
    InProcess s(script, /*failing_recognition=*/true);
    EXPECT_EQ(s.run(lines[0] + lines[1] + lines[2] + lines[3]), "1");
    const auto events = s.output.events();
    ASSERT_EQ(of_type(events, "error").size(), 1u);
    EXPECT_EQ(events.back()["code"], "inference_failed");
  }
  {
    // Another line arrives: whatever it holds, the session ends with a fatal error.
    InProcess s(script, /*failing_recognition=*/true);
    for (const auto& l : lines) s.session->handle_line(std::string_view(l).substr(0, l.size() - 1));
    // However long the worker takes to fail (a hang ends at the test's deadline).
    while (!s.session->stopped()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(s.run(end_line("microphone", 0)), "Local speech inference failed");
    EXPECT_EQ(of_type(s.output.events(), "error").size(), 1u);
  }
}

}  // namespace

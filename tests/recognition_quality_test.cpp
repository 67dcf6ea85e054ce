// Recognition quality end to end: the shared synthetic recordings streamed
// through the service with the shared models must read as their transcripts
// say, but for a few words in a hundred; silence and low noise must give no
// sentence.
//
// This is what catches audio handed to recognition wrongly (a window late, a
// trim in the wrong place, samples scaled or clipped): the texts' agreement
// with the library on the same stretches cannot, as the library is then
// handed the same wrong audio.

#include <cmath>
#include <cstdio>
#include <future>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recognition/queue.h"
#include "recognition/worker.h"
#include "service/output.h"
#include "service/startup.h"
#include "testkit/captured_output.h"
#include "testkit/child.h"
#include "testkit/paced_service.h"
#include "testkit/stream.h"
#include "testkit/transcripts.h"
#include "testkit/wav.h"
#include "testkit/word_errors.h"

namespace {

using nlohmann::json;
using testkit::events_of;
using testkit::parse_events;
using testkit::Stream;
using testkit::WordErrors;

// The model reads the short clips of the set without a word wrong (0 of 58)
// and the long recordings streamed through the service with 2 of 274 wrong,
// both in the one utterance where two phrases 470 ms apart fall together.
// Handed over one window late, the long recordings come out with 2.2 % of
// their words wrong, two windows late 5.5 %, clipped at a tenth of full
// scale 17 %. With silence lengths longer than the recordings' pauses, more
// phrases fall into one utterance and the model starts to repeat words
// (models/README.md), so the silence length stays at 500 ms.
constexpr double kMaxWordErrorRate = 0.03;

std::vector<int16_t> synth(const std::string& file) {
  return testkit::read_wav(testkit::shared_path("audio/synth/" + file));
}

TEST(RecognitionQuality, LongRecordingsStreamedThroughTheServiceReadAsTheirTranscripts) {
  constexpr int kSilenceMs = 500;
  // Two sessions at once: two sources interleaved, and one source starting
  // off the window grid, each in blocks of changing sizes.
  struct Session {
    std::map<std::string, std::string> files;  // source -> recording
    std::vector<Stream> streams;
  };
  std::vector<Session> sessions(2);
  sessions[0].files = {{"system", "synth_long00.wav"}, {"microphone", "synth_long01.wav"}};
  sessions[0].streams = {{"system", synth("synth_long00.wav"), 0, {4000, 777, 16000}},
                         {"microphone", synth("synth_long01.wav"), 0, {1600, 9000, 3333}}};
  sessions[1].files = {{"microphone", "synth_long02.wav"}};
  sessions[1].streams = {{"microphone", synth("synth_long02.wav"), 123457, {3001, 16000, 511}}};

  std::vector<std::future<testkit::ChildResult>> runs;
  for (const Session& s : sessions) {
    runs.push_back(std::async(std::launch::async, [&s] {
      return testkit::run_service_paced(testkit::stream_input(s.streams), kSilenceMs);
    }));
  }

  WordErrors total;
  std::printf("word errors against the transcripts, silence %d ms:\n", kSilenceMs);
  for (size_t k = 0; k < sessions.size(); ++k) {
    const testkit::ChildResult r = runs[k].get();
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const std::vector<json> events = parse_events(r.out);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["type"], "done");
    EXPECT_TRUE(events_of(events, "error").empty());
    std::map<std::string, std::string> said;
    for (const json& e : events_of(events, "sentence")) said[e["source"]] += e["text"].get<std::string>();
    for (const auto& [source, file] : sessions[k].files) {
      const WordErrors e = WordErrors::of(testkit::transcript(file), said[source]);
      std::printf("  %-18s %-11s %3zu of %3zu words wrong\n", file.c_str(), source.c_str(), e.errors,
                  e.reference_words);
      total += e;
    }
  }
  std::printf("  all: %.1f %%, limit %.1f %%\n", 100 * total.rate(), 100 * kMaxWordErrorRate);
  EXPECT_GT(total.reference_words, 250u);
  EXPECT_LT(total.rate(), kMaxWordErrorRate);
}

// Quiet audio a desktop's sources deliver between words.
std::vector<int16_t> quiet(const std::string& kind, size_t n) {
  std::vector<int16_t> out(n, 0);
  std::mt19937 random(7);
  std::normal_distribution<double> noise(0.0, 100.0);  // about -50 dB of full scale
  for (size_t i = 0; i < n; ++i) {
    const double t = double(i) / 16000;
    if (kind == "white noise") out[i] = static_cast<int16_t>(std::lround(noise(random)));
    if (kind == "mains hum") {
      out[i] = static_cast<int16_t>(std::lround(300 * std::sin(2 * M_PI * 50 * t) + 100 * std::sin(2 * M_PI * 150 * t)));
    }
  }
  return out;
}

TEST(RecognitionQuality, SilenceAndLowNoiseGiveNoSentence) {
  const char* kinds[] = {"silence", "white noise", "mains hum"};

  // Through the service: a source of silence and then hum, one of noise.
  std::vector<int16_t> system = quiet("silence", 4 * 16000), hum = quiet("mains hum", 4 * 16000);
  system.insert(system.end(), hum.begin(), hum.end());
  const testkit::ChildResult r = testkit::run_service(
      testkit::session_input({{"system", system}, {"microphone", quiet("white noise", 8 * 16000)}}));
  EXPECT_EQ(r.exit_status, 0) << r.err;
  const std::vector<json> events = parse_events(r.out);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["type"], "done");
  EXPECT_TRUE(events_of(events, "sentence").empty()) << r.out;

  // The detector keeps such audio from recognition. Handed over as
  // utterances all the same, short and up to the longest, it must still
  // yield no text: the worker recognises each and writes only its progress.
  whisper_log_set(varden::log_error, nullptr);
  const varden::Options options{"", "", "en", 500, ""};
  const varden::SpeechContext context = varden::load_speech_model(testkit::speech_model());
  ASSERT_TRUE(context);
  for (const char* kind : kinds) {
    SCOPED_TRACE(kind);
    testkit::CapturedOutput output;
    varden::Queue queue;
    queue.add_source("microphone");
    uint64_t sequence = 0;
    for (size_t n : {4000, 3 * 16000, 400384}) {
      varden::Task task;
      task.source = "microphone";
      task.source_sequence = sequence++;
      task.ended_at_sample = task.finalized_at_sample = n;
      task.samples = testkit::to_float(quiet(kind, n));
      ASSERT_TRUE(queue.push(std::move(task)));
    }
    queue.finish();
    std::atomic<bool> stop{false};
    varden::worker(context.get(), varden::recognition_params(options), queue, stop);
    EXPECT_FALSE(stop);
    const std::vector<json> written = output.events();
    EXPECT_EQ(written.size(), 3u);
    EXPECT_EQ(events_of(written, "progress").size(), written.size()) << output.text();
  }
}

}  // namespace

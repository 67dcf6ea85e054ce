// The speech library's voice-activity detector used as a stream: detection
// without resetting the recurrent state, the separate reset, and the state of
// a new context, on the real detector model and real speech; probabilities
// compared bit for bit with the unmodified library's, computed on this
// machine; windows that repeat the one before; a window whose evaluation
// fails; the threads a context keeps.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "recognition/queue.h"
#include "segmentation/detector.h"
#include "segmentation/segmenter.h"
#include "segmentation/settings.h"
#include "segmentation/source.h"
#include "testkit/captured_output.h"
#include "testkit/child.h"
#include "testkit/processors.h"
#include "testkit/wav.h"
#include "whisper.h"

namespace {

constexpr int window = 512;

struct VadFree {
  void operator()(whisper_vad_context* ctx) const { whisper_vad_free(ctx); }
};
using Vad = std::unique_ptr<whisper_vad_context, VadFree>;

// A detector context as the service makes one: default settings, 2 threads, no GPU.
Vad make_vad(int threads = 2) {
  whisper_vad_context_params params = whisper_vad_default_context_params();
  params.n_threads = threads;
  params.use_gpu = false;
  Vad vad(whisper_vad_init_from_file_with_params(testkit::vad_model().c_str(), params));
  EXPECT_NE(vad, nullptr);
  return vad;
}

std::vector<float> probs(whisper_vad_context* vad) {
  const float* p = whisper_vad_probs(vad);
  return std::vector<float>(p, p + whisper_vad_n_probs(vad));
}

// Detects without reset on samples [from, from + n) of the recording.
std::vector<float> stream(whisper_vad_context* vad, const std::vector<float>& samples, size_t from, size_t n) {
  EXPECT_TRUE(whisper_vad_detect_speech_no_reset(vad, samples.data() + from, int(n)));
  return probs(vad);
}

class VadStreamTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    speech = new std::vector<float>(testkit::to_float(testkit::read_wav(testkit::shared_path("audio/jfk.wav"))));
  }
  static void TearDownTestSuite() {
    delete speech;
    whisper_log_set(nullptr, nullptr);
  }
  static std::vector<float>* speech;
  const std::vector<float>& jfk() const { return *speech; }
};
std::vector<float>* VadStreamTest::speech = nullptr;

TEST_F(VadStreamTest, CallsWithoutResetContinueOneAnother) {
  const size_t n = 60 * window;  // from the start of the recording into its first words
  Vad whole = make_vad();
  const std::vector<float> expected = stream(whole.get(), jfk(), 0, n);
  ASSERT_EQ(expected.size(), 60u);

  // The service's way: one call per window. And two calls of several windows.
  for (const size_t part : {size_t(window), size_t(23 * window)}) {
    SCOPED_TRACE(part);
    Vad vad = make_vad();
    std::vector<float> got;
    for (size_t at = 0; at < n; at += part) {
      const std::vector<float> p = stream(vad.get(), jfk(), at, std::min(part, n - at));
      EXPECT_EQ(p.size(), std::min(part, n - at) / window);
      got.insert(got.end(), p.begin(), p.end());
    }
    EXPECT_EQ(got, expected);
  }
  // The state matters: the speech is recognised as such at some point, and a
  // window streamed after others differs from the same window on a new context.
  EXPECT_GT(*std::max_element(expected.begin(), expected.end()), 0.5f);
  Vad fresh = make_vad();
  EXPECT_NE(stream(fresh.get(), jfk(), 59 * window, window).front(), expected.back());
}

TEST_F(VadStreamTest, DetectionIsResetThenDetectionWithoutReset) {
  const size_t history = 40 * window, n = 20 * window;
  Vad a = make_vad(), b = make_vad(), c = make_vad();
  for (whisper_vad_context* vad : {a.get(), b.get(), c.get()}) stream(vad, jfk(), 0, history);

  ASSERT_TRUE(whisper_vad_detect_speech(a.get(), jfk().data() + history, int(n)));
  const std::vector<float> detected = probs(a.get());
  whisper_vad_reset_state(b.get());
  const std::vector<float> reset_then_stream = stream(b.get(), jfk(), history, n);
  const std::vector<float> streamed_on = stream(c.get(), jfk(), history, n);

  EXPECT_EQ(detected, reset_then_stream);
  EXPECT_NE(detected, streamed_on);
  // A reset changes nothing but the state: the probabilities stay readable.
  whisper_vad_reset_state(b.get());
  EXPECT_EQ(probs(b.get()), reset_then_stream);
}

TEST_F(VadStreamTest, AfterResetAWindowScoresAsOnANewContext) {
  Vad used = make_vad();
  stream(used.get(), jfk(), 0, 80 * window);
  for (const size_t w : {size_t(10), size_t(50), size_t(90), size_t(150)}) {
    SCOPED_TRACE(w);
    whisper_vad_reset_state(used.get());
    Vad fresh = make_vad();
    EXPECT_EQ(stream(used.get(), jfk(), w * window, window), stream(fresh.get(), jfk(), w * window, window));
  }
}

TEST_F(VadStreamTest, PartialWindowsAndEmptyCalls) {
  // 700 samples: a whole window, then 188 samples padded with 324 zeros.
  Vad vad = make_vad(), padded = make_vad();
  const std::vector<float> p = stream(vad.get(), jfk(), 40 * window, 700);
  std::vector<float> two_windows(jfk().begin() + 40 * window, jfk().begin() + 40 * window + 2 * window);
  std::fill(two_windows.begin() + 700, two_windows.end(), 0.0f);
  EXPECT_EQ(p, stream(padded.get(), two_windows, 0, two_windows.size()));
  ASSERT_EQ(p.size(), 2u);

  // A count of zero evaluates nothing and leaves no probabilities.
  EXPECT_TRUE(whisper_vad_detect_speech_no_reset(vad.get(), jfk().data(), 0));
  EXPECT_EQ(whisper_vad_n_probs(vad.get()), 0);
  // ... nor does it touch the state.
  EXPECT_EQ(stream(vad.get(), jfk(), 42 * window, window), stream(padded.get(), jfk(), 42 * window, window));
}

// The library allocates the buffer of the recurrent state without clearing it;
// our build clears it when the context is made. Contexts are made after the
// heap was filled with non-zero values and after other contexts ran speech, so
// an uncleared state buffer is likely to start from garbage.
TEST_F(VadStreamTest, NewContextStartsFromTheZeroState) {
  const size_t w = 45 * window;  // a window within speech
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    for (const size_t size : {256, 512, 1024, 1088, 2048, 4096}) {
      std::vector<void*> blocks;
      for (int i = 0; i < 8; ++i) {
        void* block = std::malloc(size);
        std::vector<float> fill(size / sizeof(float), 0.75f + 0.01f * i);
        std::memcpy(block, fill.data(), fill.size() * sizeof(float));
        blocks.push_back(block);
      }
      for (void* block : blocks) std::free(block);
    }
    Vad vad = make_vad();
    const std::vector<float> first = stream(vad.get(), jfk(), w, window);
    whisper_vad_reset_state(vad.get());
    EXPECT_EQ(first, stream(vad.get(), jfk(), w, window));
    stream(vad.get(), jfk(), 30 * window, 10 * window);  // leaves a used state behind when freed
  }
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// Probabilities of whole recordings, bit for bit.
//
// Two recordings are streamed window by window through the service's
// segmentation (with its resets at every close), and one is given to the
// library's whole-file call. Every call our build's detector receives is
// written down with the samples it was given, and the same calls are replayed
// on the unmodified library (tests/vad_reference, built from the pinned tree
// without our patches, with the same compiler and tensor library settings and
// so the same vector instructions): every probability must have the same bits.

std::string hex_bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", u);
  return buf;
}

using Log = std::vector<std::string>;  // one line per probability ("%08x") or "reset"

// What one detector context was asked and what it answered: the samples it
// was given, the calls as the reference program's script (positions in
// `fed`), and every probability and reset.
struct Recorded {
  std::vector<float> fed;
  std::vector<std::string> script;
  Log log;
};

// The library's detector as the segmentation sees it, writing down every call.
class RecordingDetector final : public varden::Detector {
 public:
  RecordingDetector(Vad vad, Recorded& rec) : vad_(std::move(vad)), rec_(rec) {}
  bool detect(const float* samples, int n) override {
    if (!whisper_vad_detect_speech_no_reset(vad_.get(), samples, n)) return false;
    rec_.script.push_back("detect " + std::to_string(rec_.fed.size()) + " " + std::to_string(n));
    rec_.fed.insert(rec_.fed.end(), samples, samples + n);
    for (int i = 0; i < n_probs(); ++i) rec_.log.push_back(hex_bits(probs()[i]));
    return true;
  }
  int n_probs() const override { return whisper_vad_n_probs(vad_.get()); }
  const float* probs() const override { return whisper_vad_probs(vad_.get()); }
  void reset() override {
    whisper_vad_reset_state(vad_.get());
    rec_.script.push_back("reset");
    rec_.log.push_back("reset");
  }

 private:
  Vad vad_;
  Recorded& rec_;
};

// One recording streamed through the service's segmentation, a window at a
// time, then ended as end-source ends a source. No utterance is long enough
// to be queued, so no recognition is needed; the detector is reset at every
// close all the same.
class SegmentedStream {
 public:
  SegmentedStream(const std::vector<float>& audio, Recorded& rec)
      : audio_(audio), settings_(quiet_settings()), segmenter_(settings_, queue_),
        source_("system", std::make_unique<RecordingDetector>(make_vad(), rec)) {}

  // Feeds the next window (the last one may be short); false once the stream has ended.
  bool step() {
    if (ended_) return false;
    const size_t window = static_cast<size_t>(settings_.window_samples);
    const size_t n = std::min(window, audio_.size() - at_);
    if (n > 0) segmenter_.feed_window(source_, audio_.data() + at_, static_cast<int>(n), at_);
    at_ += n;
    if (at_ == audio_.size()) {
      if (source_.in_speech) segmenter_.finish_segment(source_, at_, false);
      ended_ = true;
    }
    return !ended_;
  }

 private:
  static varden::SegmentationSettings quiet_settings() {
    varden::SegmentationSettings s = varden::segmentation_settings(500, whisper_vad_default_params());
    s.min_speech_samples = INT32_MAX;
    return s;
  }
  const std::vector<float>& audio_;
  varden::SegmentationSettings settings_;
  varden::Queue queue_;
  varden::Segmenter segmenter_;
  varden::Source source_;
  size_t at_ = 0;
  bool ended_ = false;
};

Recorded segmented(const std::vector<float>& audio) {
  Recorded rec;
  SegmentedStream stream(audio, rec);
  while (stream.step()) {
  }
  return rec;
}

Recorded whole_file(const std::vector<float>& audio) {
  Recorded rec;
  Vad vad = make_vad();
  EXPECT_TRUE(whisper_vad_detect_speech(vad.get(), audio.data(), static_cast<int>(audio.size())));
  rec.fed = audio;
  rec.script.push_back("whole 0 " + std::to_string(audio.size()));
  for (float p : probs(vad.get())) rec.log.push_back(hex_bits(p));
  return rec;
}

// The part of the speech library's system information that names the
// processor backend's vector instructions ("CPU : SSE3 = 1 | ..."): what the
// bits of a probability depend on.
std::string cpu_features(const std::string& system_info) {
  const size_t at = system_info.find("CPU : ");
  return at == std::string::npos ? system_info : system_info.substr(at);
}

// The same calls on the unmodified library: its log, with the processor
// features it computed with.
struct Reference {
  std::string cpu;
  Log log;
};

Reference replay(const Recorded& rec, const std::string& name) {
  static int count = 0;
  const std::string audio_path = std::string(VARDEN_TEST_TMP) + "/vad-reference-" + std::to_string(getpid()) +
                                 "-" + std::to_string(count++) + ".f32";
  {
    std::ofstream out(audio_path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(rec.fed.data()), std::streamsize(rec.fed.size() * sizeof(float)));
    if (!out) throw std::runtime_error("cannot write " + audio_path);
  }
  std::string script = "system\naudio " + audio_path + "\ncontext\n";
  for (const std::string& line : rec.script) script += line + "\n";
  const testkit::ChildResult r = testkit::run_child(VARDEN_VAD_REFERENCE, {testkit::vad_model()}, script);
  std::remove(audio_path.c_str());
  EXPECT_EQ(r.exit_status, 0) << name << ": " << r.err;
  Reference ref;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("system ", 0) == 0) {
      ref.cpu = cpu_features(line.substr(7));
    } else {
      ref.log.push_back(line);
    }
  }
  return ref;
}

class VadProbsTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    output_ = new testkit::CapturedOutput;  // the segmentation's events
    jfk_ = new std::vector<float>(testkit::to_float(testkit::read_wav(testkit::shared_path("audio/jfk.wav"))));
    synth_ = new std::vector<float>(
        testkit::to_float(testkit::read_wav(testkit::shared_path("audio/synth/synth_long00.wav"))));
  }
  static void TearDownTestSuite() {
    delete jfk_;
    delete synth_;
    delete output_;
    whisper_log_set(nullptr, nullptr);
  }

  // Our build's log of a recording must be the unmodified library's, bit for
  // bit, computed with the same vector instructions.
  static void expect_as_reference(const std::string& name, const Recorded& rec) {
    const Reference ref = replay(rec, name);
    const std::string ours = cpu_features(whisper_print_system_info());
    ASSERT_EQ(ref.cpu, ours) << name << ": the reference computed with other vector instructions";
    ASSERT_EQ(rec.log.size(), ref.log.size()) << name;
    for (size_t i = 0; i < ref.log.size(); ++i) {
      ASSERT_EQ(rec.log[i], ref.log[i]) << name << ", line " << i;
    }
    std::printf("[ NOTE     ] %s: %zu lines, bit for bit as the unmodified library on %s\n", name.c_str(),
                ref.log.size(), ours.c_str());
  }

  static testkit::CapturedOutput* output_;
  static std::vector<float>* jfk_;
  static std::vector<float>* synth_;
};
testkit::CapturedOutput* VadProbsTest::output_ = nullptr;
std::vector<float>* VadProbsTest::jfk_ = nullptr;
std::vector<float>* VadProbsTest::synth_ = nullptr;

TEST_F(VadProbsTest, RecordingsGiveTheUnmodifiedLibrarysProbabilities) {
  const std::map<std::string, Recorded> recs = {
      {"segmented jfk.wav", segmented(*jfk_)},
      {"segmented synth/synth_long00.wav", segmented(*synth_)},
      {"whole-file jfk.wav", whole_file(*jfk_)},
  };
  // The recordings hold speech and closes: the state runs on and is reset.
  for (const char* name : {"segmented jfk.wav", "segmented synth/synth_long00.wav"}) {
    const Log& log = recs.at(name).log;
    EXPECT_GE(std::count(log.begin(), log.end(), "reset"), 1) << name;
  }
  for (const auto& [name, rec] : recs) expect_as_reference(name, rec);
}

TEST_F(VadProbsTest, TwoDetectorsTakingTurnsGiveWhatEachGivesAlone) {
  Recorded jfk_rec, synth_rec;
  {
    SegmentedStream a(*jfk_, jfk_rec), b(*synth_, synth_rec);
    bool more_a = true, more_b = true;
    while (more_a || more_b) {
      if (more_a) more_a = a.step();
      if (more_b) more_b = b.step();
    }
  }
  EXPECT_EQ(jfk_rec.log, segmented(*jfk_).log);
  EXPECT_EQ(synth_rec.log, segmented(*synth_).log);
  expect_as_reference("segmented jfk.wav, taking turns", jfk_rec);
  expect_as_reference("segmented synth/synth_long00.wav, taking turns", synth_rec);
}

// ---------------------------------------------------------------------------
// Windows that repeat: digital silence, one window again and again. A window
// equal to the one before is evaluated from the nodes after its own, with the
// state as it stands.

// Calls made directly on a context, written down for the reference.
struct Script {
  Vad vad = make_vad();
  Recorded rec;
  void detect(const std::vector<float>& samples) {
    ASSERT_TRUE(whisper_vad_detect_speech_no_reset(vad.get(), samples.data(), int(samples.size())));
    rec.script.push_back("detect " + std::to_string(rec.fed.size()) + " " + std::to_string(samples.size()));
    rec.fed.insert(rec.fed.end(), samples.begin(), samples.end());
    for (float p : probs(vad.get())) rec.log.push_back(hex_bits(p));
  }
  void reset() {
    whisper_vad_reset_state(vad.get());
    rec.script.push_back("reset");
    rec.log.push_back("reset");
  }
};

std::vector<float> repeated(const std::vector<float>& w, int times) {
  std::vector<float> out;
  for (int i = 0; i < times; ++i) out.insert(out.end(), w.begin(), w.end());
  return out;
}

TEST_F(VadProbsTest, RepeatedWindowsGiveTheUnmodifiedLibrarysProbabilities) {
  const std::vector<float> zeros(window, 0.0f);
  const std::vector<float> word(jfk_->begin() + 45 * window, jfk_->begin() + 46 * window);
  // A zero window with one bit of one sample set: 2.0f.
  std::vector<float> one_bit = zeros;
  const uint32_t bits = 0x40000000;
  std::memcpy(&one_bit[200], &bits, sizeof bits);
  const std::vector<float> speech(jfk_->begin(), jfk_->begin() + 100 * window);

  std::map<std::string, Recorded> recs;
  {
    Script s;  // silence after speech, a window at a time and in one call, then speech again
    s.detect(speech);
    for (int i = 0; i < 200; ++i) s.detect(zeros);
    s.detect(repeated(zeros, 50));
    s.detect(speech);
    recs["zeros after speech"] = s.rec;
  }
  {
    Script s;  // the same speech window over and over, the state moving on
    for (int i = 0; i < 30; ++i) s.detect(word);
    s.detect(repeated(word, 30));
    recs["a repeating speech window"] = s.rec;
  }
  {
    Script s;  // the same window with another state: after a reset, after other windows
    s.detect(speech);
    s.detect(word);
    s.reset();
    s.detect(word);
    s.detect(zeros);
    s.detect(word);
    s.detect(word);
    recs["one window, other states"] = s.rec;
  }
  {
    Script s;  // windows one bit apart, taking turns; a short window padded with zeros
    s.detect(speech);
    for (int i = 0; i < 10; ++i) s.detect(i % 3 == 2 ? one_bit : zeros);
    s.detect(std::vector<float>(300, 0.0f));
    s.detect(zeros);
    recs["windows one bit apart"] = s.rec;
  }
  for (const auto& [name, rec] : recs) expect_as_reference(name, rec);
}

// Aborts the evaluation once it has been called `after` times.
struct AbortAfter {
  int calls = 0;
  int after = INT_MAX;
  static bool callback(void* data) {
    auto* self = static_cast<AbortAfter*>(data);
    return ++self->calls > self->after;
  }
};

// How many graph nodes evaluating `samples` (one window) runs, counted by
// an abort callback that never aborts.
int nodes_run(whisper_vad_context* vad, const std::vector<float>& samples) {
  AbortAfter count;
  whisper_vad_set_abort_callback(vad, AbortAfter::callback, &count);
  EXPECT_TRUE(whisper_vad_detect_speech_no_reset(vad, samples.data(), int(samples.size())));
  whisper_vad_set_abort_callback(vad, nullptr, nullptr);
  return count.calls;
}

TEST_F(VadStreamTest, ARepeatedWindowRunsOnlyWhatDependsOnTheState) {
  const std::vector<float> zeros(window, 0.0f);
  const std::vector<float> word(jfk().begin() + 45 * window, jfk().begin() + 46 * window);
  Vad vad = make_vad();
  const int whole = nodes_run(vad.get(), zeros);
  const int rest = nodes_run(vad.get(), zeros);
  EXPECT_GT(rest, 0);
  EXPECT_LT(2 * rest, whole);
  whisper_vad_reset_state(vad.get());
  EXPECT_EQ(nodes_run(vad.get(), zeros), rest);  // a reset changes the state, not the window
  EXPECT_EQ(nodes_run(vad.get(), word), whole);
  EXPECT_EQ(nodes_run(vad.get(), zeros), whole);
}

TEST_F(VadStreamTest, AfterAFailedWindowTheWindowBeforeItIsEvaluatedWhole) {
  const std::vector<float> zeros(window, 0.0f);
  const std::vector<float> word(jfk().begin() + 45 * window, jfk().begin() + 46 * window);
  Vad twin = make_vad();
  stream(twin.get(), jfk(), 0, 40 * window);
  stream(twin.get(), zeros, 0, window);
  const std::vector<float> expected = stream(twin.get(), zeros, 0, window);

  // The speech window fails early, within its own nodes, which then hold
  // neither its results nor the zero window's; or a repeat fails.
  for (const bool repeat_fails : {false, true}) {
    SCOPED_TRACE(repeat_fails);
    Vad vad = make_vad();
    stream(vad.get(), jfk(), 0, 40 * window);
    stream(vad.get(), zeros, 0, window);
    AbortAfter abort;
    abort.after = 3;
    whisper_vad_set_abort_callback(vad.get(), AbortAfter::callback, &abort);
    EXPECT_FALSE(whisper_vad_detect_speech_no_reset(vad.get(), (repeat_fails ? zeros : word).data(), window));
    whisper_vad_set_abort_callback(vad.get(), nullptr, nullptr);
    EXPECT_EQ(stream(vad.get(), zeros, 0, window), expected);
  }
}

// ---------------------------------------------------------------------------
// A window whose evaluation fails.

TEST_F(VadStreamTest, AFailedWindowFailsTheCallAndLeavesTheStateAsItWas) {
  const size_t history = 40 * window;
  // What the three windows after the history give when nothing fails.
  Vad twin = make_vad();
  stream(twin.get(), jfk(), 0, history);
  const std::vector<float> expected = stream(twin.get(), jfk(), history, 3 * window);

  // Callback calls in one window's evaluation, counted by one that never aborts.
  AbortAfter count;
  {
    Vad counted = make_vad();
    whisper_vad_set_abort_callback(counted.get(), AbortAfter::callback, &count);
    stream(counted.get(), jfk(), 0, window);
  }
  const int per_window = count.calls;
  ASSERT_GT(per_window, 2);

  whisper_vad_context* vad = make_vad().release();
  varden::Source source("system", std::make_unique<varden::WhisperDetector>(vad));
  ASSERT_TRUE(source.vad->detect(jfk().data(), int(history)));

  // Half-way through the first window of a call, and half-way through the
  // second of three, when the first one has already moved the state on.
  for (const int after : {per_window / 2, per_window + per_window / 2}) {
    SCOPED_TRACE(after);
    AbortAfter abort;
    abort.after = after;
    whisper_vad_set_abort_callback(vad, AbortAfter::callback, &abort);
    EXPECT_FALSE(source.vad->detect(jfk().data() + history, 3 * window));
    EXPECT_GT(abort.calls, after);
  }

  // The service's segmentation ends with its detector failure, and writes nothing.
  {
    testkit::CapturedOutput output;
    varden::Queue queue;
    varden::Segmenter segmenter(varden::segmentation_settings(500, whisper_vad_default_params()), queue);
    AbortAfter abort;
    abort.after = 0;
    whisper_vad_set_abort_callback(vad, AbortAfter::callback, &abort);
    try {
      segmenter.feed_window(source, jfk().data() + history, window, history);
      ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Voice activity detection failed");
    }
    EXPECT_EQ(output.text(), "");
    EXPECT_EQ(source.processed_through, 0u);
  }

  // Without the callback the stream goes on as if the failed calls never happened.
  whisper_vad_set_abort_callback(vad, nullptr, nullptr);
  ASSERT_TRUE(source.vad->detect(jfk().data() + history, 3 * window));
  EXPECT_EQ(std::vector<float>(source.vad->probs(), source.vad->probs() + source.vad->n_probs()), expected);
}

// ---------------------------------------------------------------------------
// Threads.

// Whether the thread of /proc/self/task/`tid` has begun to exit. A thread
// that pthread_join has returned for keeps its entry there for a moment
// after, while the kernel finishes its exit; by then it has long been marked
// exiting (PF_EXITING in the flags of its stat line), or it is a zombie.
bool exiting(const char* tid) {
  const std::string path = std::string("/proc/self/task/") + tid + "/stat";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;  // gone since the directory was read
  char buf[1024];
  const ssize_t got = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (got <= 0) return true;
  buf[got] = '\0';
  // After the name in parentheses: state, ppid, pgrp, session, tty_nr, tpgid, flags.
  const char* after = std::strrchr(buf, ')');
  char state = 0;
  unsigned long flags = 0;
  if (after == nullptr || std::sscanf(after + 1, " %c %*d %*d %*d %*d %*d %lu", &state, &flags) != 2) return false;
  constexpr unsigned long pf_exiting = 0x4;
  return state == 'Z' || state == 'X' || (flags & pf_exiting) != 0;
}

// The threads of this process that are not on their way out.
size_t thread_count() {
  size_t n = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  while (dirent* e = readdir(dir)) n += e->d_name[0] != '.' && !exiting(e->d_name);
  closedir(dir);
  return n;
}

double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// A context evaluates its windows on the calling thread: made with 2
// threads, as the service makes it, it starts none of its own, in use or
// idle, and making and freeing many leaves none behind.
TEST_F(VadStreamTest, AContextRunsItsWindowsOnTheCallingThread) {
  if (thread_count() == 0) GTEST_SKIP() << "no /proc/self/task";
  // One context made, used and freed first, so that threads a runtime starts
  // once and keeps (ThreadSanitizer's own) are counted in `before`.
  stream(make_vad().get(), jfk(), 40 * window, window);
  const size_t before = thread_count();
  {
    std::vector<Vad> vads;
    for (int i = 0; i < 6; ++i) {
      vads.push_back(make_vad());
      stream(vads.back().get(), jfk(), size_t(40 + i) * window, window);
    }
    EXPECT_EQ(thread_count(), before);
    for (Vad& v : vads) stream(v.get(), jfk(), 50 * window, 2 * window);
    EXPECT_EQ(thread_count(), before);
  }
  EXPECT_EQ(thread_count(), before);

  // Many contexts made, used and freed one after the other.
  const std::vector<float> first = stream(make_vad().get(), jfk(), 45 * window, window);
  for (int i = 0; i < 40; ++i) {
    Vad vad = make_vad();
    ASSERT_EQ(stream(vad.get(), jfk(), 45 * window, window), first) << i;
  }
  EXPECT_EQ(thread_count(), before);
}

// Confined to one processor, a context's two threads must take turns: a
// thread spinning at a barrier for the other would keep the only processor
// until its time slice ran out, at every node of every window, and a live
// stream would fall far behind (a second of audio took 6.7 s that way, 15 ms
// free). What is compared is processor time, which waiting for a processor
// that other programs use does not add to: against a one-thread context on
// the same processor, which has nobody to wait for, the brief spin at each
// barrier costs some 15 times as much (measured), a spin to the end of the
// time slice hundreds of times. The best of three rounds of each.
TEST_F(VadStreamTest, OnOneProcessorAContextKeepsUpWithLiveAudio) {
  const auto second_of_audio = [this](int threads) {
    Vad vad = make_vad(threads);
    const double t0 = process_cpu_seconds();
    for (size_t k = 0; k < 16000 / window; ++k) stream(vad.get(), jfk(), k * window, window);
    return process_cpu_seconds() - t0;
  };

  const int cpu = testkit::first_allowed_processor();
  ASSERT_GE(cpu, 0) << "cannot read the affinity mask";
  double alone = 1e9, two = 1e9;
  bool confined_ok = false;
  // A thread of its own, so that only it and the helper the context makes
  // (which inherits its affinity) are confined.
  std::thread confined([&] {
    if (!testkit::confine_to_processor(cpu)) return;
    confined_ok = true;
    for (int round = 0; round < 3; ++round) {
      alone = std::min(alone, second_of_audio(1));
      two = std::min(two, second_of_audio(2));
    }
  });
  confined.join();
  ASSERT_TRUE(confined_ok) << "could not confine a thread to processor " << cpu;
  std::printf("processor time for a second of audio on one processor: two threads %.4f s, one %.4f s\n",
              two, alone);
  EXPECT_LT(two, 100 * alone);
}

// Fed live, one window at a time with a pause before each (as a capture
// delivers them), a context made with the service's 2 threads costs the
// processor no more than one made with 1: no helper thread to wake for
// every window and meet at every node (which cost 2 to 5 times as much).
// Processor time of the same windows on the same machine, the best of three
// rounds of each, so the verdict does not depend on the machine's speed.
TEST_F(VadStreamTest, FedLiveTwoThreadsCostWhatOneThreadCosts) {
  const auto fed_live = [this](int threads) {
    Vad vad = make_vad(threads);
    stream(vad.get(), jfk(), 0, window);
    double best = 1e9;
    for (int round = 0; round < 3; ++round) {
      const double t0 = process_cpu_seconds();
      for (size_t k = 1; k <= 32; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        stream(vad.get(), jfk(), k * window, window);
      }
      best = std::min(best, process_cpu_seconds() - t0);
    }
    return best;
  };
  const double one = fed_live(1), two = fed_live(2);
  std::printf("processor time for 32 windows fed live: two threads %.4f s, one %.4f s\n", two, one);
  EXPECT_LT(two, 1.5 * one);
}

// The bound is a share of the time that passed, measured, not of the time
// asked for: a busy machine may let the test sleep much longer.
TEST_F(VadStreamTest, AnIdleContextTakesNoProcessorTime) {
  Vad vad = make_vad();
  stream(vad.get(), jfk(), 40 * window, window);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const double cpu0 = process_cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double cpu = process_cpu_seconds() - cpu0;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // One polling thread would take most of a processor, two of them more.
  EXPECT_LT(cpu, 0.05 * wall) << cpu << " s of processor time in " << wall << " s";
}

}  // namespace

// The speech library's voice-activity detector used as a stream: detection
// without resetting the recurrent state, the separate reset, and the state of
// a new context, on the real detector model and real speech.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "testkit/child.h"
#include "testkit/wav.h"
#include "whisper.h"

namespace {

constexpr int window = 512;

struct VadFree {
  void operator()(whisper_vad_context* ctx) const { whisper_vad_free(ctx); }
};
using Vad = std::unique_ptr<whisper_vad_context, VadFree>;

// A detector context as the service makes one: default settings, 2 threads, no GPU.
Vad make_vad() {
  whisper_vad_context_params params = whisper_vad_default_context_params();
  params.n_threads = 2;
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

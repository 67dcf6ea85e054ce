// The encoder accelerator inside the speech library: the hooks at state creation,
// in the encode step and at release, driven through the library's own API with
// the small English model, real speech and the test dispatch library.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "dispatch/encoder_dir.h"
#include "testkit/child.h"
#include "testkit/wav.h"
#include "whisper.h"

namespace {

using dispatch::EncoderDir;
using Calls = std::vector<std::string>;

// The small model's encoder: 80 mel bands, an audio context of 1500, state of 96.
constexpr int n_mels = 80, n_ctx = 1500, n_state = 96;
const std::string mel_call = "set_input melspec " + std::to_string(n_mels * 2 * n_ctx);
const std::string out_call = "get_output enc_out " + std::to_string(n_state * n_ctx);

std::vector<std::string> log_lines;

void keep_log(ggml_log_level level, const char* text, void*) {
  log_lines.push_back(std::string(level == GGML_LOG_LEVEL_ERROR ? "E " : "I ") + text);
}

bool logged(const std::string& line) {
  for (const std::string& l : log_lines)
    if (l == line) return true;
  return false;
}

bool logged_part(const std::string& part) {
  for (const std::string& l : log_lines)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

struct Loaded {
  whisper_context* ctx;
  std::string err;  // written to standard error during loading
};

Loaded load() {
  log_lines.clear();
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = false;
  testing::internal::CaptureStderr();
  whisper_context* ctx = whisper_init_from_file_with_params(testkit::speech_model().c_str(), params);
  return {ctx, testing::internal::GetCapturedStderr()};
}

struct Recognised {
  int status;
  std::string text;
  int encode_steps;  // as counted by the library
  std::string err;
  std::vector<std::string> log;  // the library's log lines during recognition
};

Recognised recognise(whisper_context* ctx, const std::vector<float>& samples, int audio_ctx = 0) {
  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.n_threads = 4;
  params.language = "en";
  params.audio_ctx = audio_ctx;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  params.print_special = false;
  testing::internal::CaptureStderr();
  log_lines.clear();
  Recognised r{whisper_full(ctx, params, samples.data(), int(samples.size())), "", 0, "", {}};
  r.err = testing::internal::GetCapturedStderr();
  r.log = log_lines;
  for (int i = 0; i < whisper_full_n_segments(ctx); ++i) r.text += whisper_full_get_segment_text(ctx, i);

  log_lines.clear();
  whisper_print_timings(ctx);
  for (const std::string& l : log_lines) {
    const size_t at = l.find("encode time");
    if (at != std::string::npos) r.encode_steps = std::atoi(l.c_str() + l.find('/', at) + 1);
  }
  whisper_reset_timings(ctx);
  return r;
}

const std::vector<float>& jfk() {
  static const std::vector<float> samples = testkit::to_float(testkit::read_wav(testkit::shared_path("audio/jfk.wav")));
  return samples;
}

// A clip of the synthetic speech the small model knows ("no open start next
// no"): its own encoder reads words in it, where a real voice gives it words by
// chance or none.
const std::vector<float>& known_speech() {
  static const std::vector<float> samples =
      testkit::to_float(testkit::read_wav(testkit::shared_path("audio/synth/synth_005.wav")));
  return samples;
}

std::string fixed_output(uint32_t seed) { return dispatch::fixed_output(size_t(n_state) * n_ctx, seed); }

class TesselEngineTest : public testing::Test {
 protected:
  void SetUp() override {
    whisper_log_set(keep_log, nullptr);
    dir.complete(n_mels, n_ctx, n_state);
  }
  void TearDown() override {
    for (const char* key : {"TESSEL_ENCODER", "TESSEL_DYLIB", "TEST_DISPATCH_LOG"}) unsetenv(key);
    whisper_log_set(nullptr, nullptr);
  }

  EncoderDir dir{std::string("tessel_engine_") + testing::UnitTest::GetInstance()->current_test_info()->name()};
};

TEST_F(TesselEngineTest, WithoutTesselEncoderTheLibraryRunsItsOwnEncoder) {
  dir.set_env();
  unsetenv("TESSEL_ENCODER");
  setenv("TESSEL_DYLIB", (dir.path() + "/not-a-library").c_str(), 1);
  Loaded l = load();
  ASSERT_NE(l.ctx, nullptr);
  EXPECT_EQ(l.err.find("tessel:"), std::string::npos) << l.err;
  EXPECT_TRUE(logged_part("compute buffer (encode)"));
  EXPECT_FALSE(logged_part("Tessel"));

  const Recognised r = recognise(l.ctx, known_speech());
  whisper_free(l.ctx);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.text.find_first_not_of(' '), std::string::npos);
  EXPECT_EQ(r.err.find("tessel:"), std::string::npos) << r.err;
  EXPECT_EQ(dir.calls(), Calls{});  // the dispatch library was never loaded
}

TEST_F(TesselEngineTest, EveryEncodeStepRunsTheProgram) {
  dir.write("output.f16", fixed_output(1));
  dir.set_env();
  Loaded l = load();
  ASSERT_NE(l.ctx, nullptr) << l.err;
  EXPECT_EQ(l.err, "tessel: encoder ready (mel=melspec pos=pos_emb out=enc_out)\n");
  EXPECT_TRUE(logged("I whisper_init_state: loading Tessel encoder from '" + dir.path() + "'\n"));
  EXPECT_TRUE(logged("I whisper_init_state: compiling for the ANE (one time) ...\n"));
  EXPECT_TRUE(logged("I whisper_init_state: Tessel encoder loaded\n"));
  // The encoder graph gets no scheduler and no compute buffer.
  EXPECT_FALSE(logged_part("compute buffer (encode)"));
  EXPECT_TRUE(logged_part("compute buffer (conv)"));

  const std::string d = dir.path();
  const Calls at_start = {
      "load",
      "compile model=" + d + "/model.mil cache=" + d + "/cache units=4 inputs=2 melspec:480000 pos_emb:288000"
          " outputs=1 enc_out:288000",
      "set_input pos_emb 144000",
  };
  EXPECT_EQ(dir.calls(), at_start);

  // Two recognitions: each encode step sets the mel input, runs and reads the
  // output once; nothing is compiled or bound again.
  Calls expected = at_start;
  for (const auto& samples : {jfk(), std::vector<float>(jfk().begin(), jfk().begin() + 16000 * 4)}) {
    const Recognised r = recognise(l.ctx, samples);
    EXPECT_EQ(r.status, 0);
    EXPECT_GE(r.encode_steps, 1);
    for (int i = 0; i < r.encode_steps; ++i) expected.insert(expected.end(), {mel_call, "execute", out_call});
    EXPECT_EQ(dir.calls(), expected);
  }

  whisper_free(l.ctx);
  expected.insert(expected.end(), {"release", "unload"});
  EXPECT_EQ(dir.calls(), expected);
}

TEST_F(TesselEngineTest, RecognitionDecodesTheProgramOutput) {
  Loaded own = load();
  ASSERT_NE(own.ctx, nullptr);
  const Recognised baseline = recognise(own.ctx, known_speech());
  whisper_free(own.ctx);
  ASSERT_EQ(baseline.status, 0);

  dir.write("output.f16", fixed_output(7));
  dir.set_env();
  std::vector<std::string> texts;
  for (int run = 0; run < 2; ++run) {
    Loaded l = load();
    ASSERT_NE(l.ctx, nullptr) << l.err;
    const Recognised r = recognise(l.ctx, known_speech());
    whisper_free(l.ctx);
    EXPECT_EQ(r.status, 0);
    texts.push_back(r.text);
  }
  EXPECT_EQ(texts[0], texts[1]);
  EXPECT_NE(texts[0], baseline.text);
}

TEST_F(TesselEngineTest, StartUpFailureFailsContextCreation) {
  struct Case {
    std::string name;
    std::function<void(EncoderDir&)> setup;
    std::string err;
    Calls calls;
  };
  const std::vector<Case> cases = {
      {"TESSEL_DYLIB unset", [](EncoderDir&) { unsetenv("TESSEL_DYLIB"); },
       "tessel: set TESSEL_DYLIB to libane_e5rt_dispatch.dylib\n", {}},
      {"ports.txt with two entries", [](EncoderDir& d) { d.write("ports.txt", "melspec 240000\npos_emb 144000\n"); },
       "", {"load", "unload"}},
      // One value more than the encoder output tensor holds: refused, never written.
      {"output larger than the encoder output",
       [](EncoderDir& d) { d.ports(n_mels * 2 * n_ctx, n_state * n_ctx, n_state * n_ctx + 1); },
       "tessel: encoder ready (mel=melspec pos=pos_emb out=enc_out)\n"
       "tessel: output size 144001 > encoder output 144000\n",
       {"set_input pos_emb 144000", "release", "unload"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EncoderDir d(std::string("tessel_engine_start"));
    d.complete(n_mels, n_ctx, n_state);
    d.set_env();
    c.setup(d);
    Loaded l = load();
    EXPECT_EQ(l.ctx, nullptr);
    whisper_free(l.ctx);
    EXPECT_EQ(l.err, c.err);
    EXPECT_TRUE(logged("E whisper_init_state: failed to load Tessel encoder from '" + d.path() + "'\n"));
    Calls calls = d.calls();
    if (calls.size() > 2 && calls[1].rfind("compile ", 0) == 0) calls.erase(calls.begin(), calls.begin() + 2);
    EXPECT_EQ(calls, c.calls);
  }
}

// A window the program cannot take fails recognition instead of decoding
// whatever the encoder output tensor held before.
TEST_F(TesselEngineTest, EncodeStepThatCannotRunFailsRecognition) {
  struct Case {
    std::string name;
    uint64_t mel, out;  // program port sizes
    std::string err;
  };
  const std::vector<Case> cases = {
      {"mel of another size", uint64_t(n_mels) * 2 * n_ctx, uint64_t(n_state) * n_ctx / 2,
       "tessel: mel size 120000 != 240000\n"},
      // Sized for the full context, the output would overrun the halved tensor.
      {"output larger than the halved context", uint64_t(n_mels) * n_ctx, uint64_t(n_state) * n_ctx, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EncoderDir d("tessel_engine_encode");
    d.ports(c.mel, uint64_t(n_state) * n_ctx, c.out);
    d.pos(size_t(n_state) * n_ctx);
    d.set_env();
    Loaded l = load();
    ASSERT_NE(l.ctx, nullptr) << l.err;
    const Recognised r = recognise(l.ctx, jfk(), n_ctx / 2);
    whisper_free(l.ctx);
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.err, c.err);
    EXPECT_NE(std::find(r.log.begin(), r.log.end(), "E whisper_encode_internal: Tessel encoder failed\n"), r.log.end());
    const Calls calls = d.calls();
    ASSERT_EQ(calls.size(), 5u);  // load, compile, positions, then only release and unload
    EXPECT_EQ(Calls(calls.begin() + 3, calls.end()), (Calls{"release", "unload"}));
  }
}

}  // namespace

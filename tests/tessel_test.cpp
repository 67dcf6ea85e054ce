// The encoder accelerator module on its own: start-up, encode steps and release,
// run against the test dispatch library in this process.

#include "tessel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "dispatch/encoder_dir.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "testkit/gpu.h"

namespace {

using dispatch::EncoderDir;
using Calls = std::vector<std::string>;

struct Started {
  whisper_tessel_context* ctx;
  std::string err;  // what start-up wrote to standard error
};

Started start(const std::string& dir) {
  testing::internal::CaptureStderr();
  whisper_tessel_context* ctx = whisper_tessel_init(dir.c_str());
  return {ctx, testing::internal::GetCapturedStderr()};
}

std::string test_name() { return testing::UnitTest::GetInstance()->current_test_info()->name(); }

// The exact value of a binary16 bit pattern, computed independently of the module.
double half_value(uint16_t h) {
  const int sign = h >> 15, exp = (h >> 10) & 0x1f, frac = h & 0x3ff;
  double v;
  if (exp == 0x1f) {
    v = frac ? std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::infinity();
  } else if (exp == 0) {
    v = std::ldexp(frac, -24);
  } else {
    v = std::ldexp(1024 + frac, exp - 25);
  }
  return sign ? -v : v;
}

bool is_half_nan(uint16_t h) { return (h & 0x7c00) == 0x7c00 && (h & 0x3ff) != 0; }

class TesselTest : public testing::Test {
 protected:
  void SetUp() override {
    dir.set_env();
  }
  void TearDown() override {
    for (const char* key : {"TESSEL_ENCODER", "TESSEL_DYLIB", "TEST_DISPATCH_LOG"}) unsetenv(key);
  }

  // The log of calls after the load of the library and the compile call.
  Calls after_start() const {
    Calls calls = dir.calls();
    return calls.size() > 2 ? Calls(calls.begin() + 2, calls.end()) : Calls{};
  }

  EncoderDir dir{"tessel_test_" + test_name()};
};

TEST_F(TesselTest, CompilesOnceBindsPositionsOnceAndRunsEachEncodeStep) {
  dir.ports(8, 4, 6);
  dir.pos(4);
  const Started s = start(dir.path());
  ASSERT_NE(s.ctx, nullptr) << s.err;
  EXPECT_EQ(s.err, "tessel: encoder ready (mel=melspec pos=pos_emb out=enc_out)\n");
  EXPECT_EQ(s.ctx->mel_count, 8u);
  EXPECT_EQ(s.ctx->pos_count, 4u);
  EXPECT_EQ(s.ctx->out_count, 6u);

  std::vector<float> mel(8, 0.5f), out(6, 42.0f);
  EXPECT_TRUE(whisper_tessel_encode(s.ctx, 4, 2, mel.data(), out.data()));
  EXPECT_TRUE(whisper_tessel_encode(s.ctx, 4, 2, mel.data(), out.data()));
  EXPECT_EQ(out, std::vector<float>(6, 0.0f));  // the program's output (zeros) was written
  whisper_tessel_free(s.ctx);
  whisper_tessel_free(nullptr);

  const std::string d = dir.path();
  EXPECT_EQ(dir.calls(), (Calls{
      "load",
      "compile model=" + d + "/model.mil cache=" + d + "/cache units=4 inputs=2 melspec:16 pos_emb:8 outputs=1 enc_out:12",
      "set_input pos_emb 4",
      "set_input melspec 8", "execute", "get_output enc_out 6",
      "set_input melspec 8", "execute", "get_output enc_out 6",
      "release",
      "unload",
  }));
}

TEST_F(TesselTest, MelValuesAreRoundedToNearestEven) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case { float in; uint16_t half; };
  const std::vector<Case> cases = {
      {1.0f, 0x3c00},
      {-2.5f, 0xc100},
      {-0.0f, 0x8000},
      {std::ldexp(1.0f, -14), 0x0400},             // smallest normal
      {1.0f + std::ldexp(1.0f, -11), 0x3c00},      // halfway: down to the even neighbour
      {1.0f + 3 * std::ldexp(1.0f, -11), 0x3c02},  // halfway: up to the even neighbour
      {1.0f + std::ldexp(1.0f, -11) + std::ldexp(1.0f, -20), 0x3c01},  // just past halfway
      {std::ldexp(1.0f, -24), 0x0001},             // smallest subnormal
      {std::ldexp(1.0f, -25), 0x0000},             // halfway between 0 and it: to 0
      {3 * std::ldexp(1.0f, -25), 0x0002},         // halfway between 1 and 2 units: to 2
      {1023 * std::ldexp(1.0f, -24), 0x03ff},      // largest subnormal
      {1e-10f, 0x0000},                            // below the subnormals
      {-1e-10f, 0x8000},
      {65504.0f, 0x7bff},                          // largest finite
      {65519.0f, 0x7bff},                          // below halfway to the next step
      {65520.0f, 0x7c00},                          // halfway: the even neighbour is infinity
      {1e10f, 0x7c00},
      {-1e10f, 0xfc00},
      {inf, 0x7c00},
      {-inf, 0xfc00},
  };
  std::vector<float> mel;
  for (const Case& c : cases) mel.push_back(c.in);
  mel.push_back(nan);
  mel.push_back(-nan);
  const size_t n = mel.size();

  dir.ports(n, 1, n);
  dir.pos(1);
  dir.write("echo", "melspec");  // the program returns its mel input
  dir.write("dump_inputs", "");
  const Started s = start(dir.path());
  ASSERT_NE(s.ctx, nullptr) << s.err;
  std::vector<float> out(n);
  ASSERT_TRUE(whisper_tessel_encode(s.ctx, int64_t(n), 1, mel.data(), out.data()));
  whisper_tessel_free(s.ctx);

  const std::vector<uint16_t> sent = dispatch::read_f16(dir.path() + "/input-melspec.f16");
  ASSERT_EQ(sent.size(), n);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "input " << cases[i].in << " (case " << i << ")");
    EXPECT_EQ(sent[i], cases[i].half);
    // Widening back is exact, sign of zero included.
    EXPECT_EQ(double(out[i]), half_value(cases[i].half));
    EXPECT_EQ(std::signbit(out[i]), bool(cases[i].half & 0x8000));
  }
  EXPECT_TRUE(is_half_nan(sent[n - 2]));
  EXPECT_TRUE(is_half_nan(sent[n - 1]));
  EXPECT_TRUE(std::isnan(out[n - 2]));
  EXPECT_TRUE(std::isnan(out[n - 1]));
}

TEST_F(TesselTest, OutputValuesAreWidenedExactly) {
  const std::vector<uint16_t> halves = {0x0000, 0x8000, 0x0001, 0x8001, 0x03ff, 0x0400, 0x3555, 0x3c00,
                                        0xc4d2, 0x7bff, 0xfbff, 0x7c00, 0xfc00, 0x7e00, 0xfe01, 0x7c01};
  const size_t n = halves.size();
  dir.ports(4, 1, n);
  dir.pos(1);
  dir.write("output.f16", dispatch::f16_bytes(halves));
  const Started s = start(dir.path());
  ASSERT_NE(s.ctx, nullptr) << s.err;
  // The output is written to the front of a larger tensor; the rest stays.
  std::vector<float> mel(4, 0.0f), out(n + 2, 7.0f);
  ASSERT_TRUE(whisper_tessel_encode(s.ctx, 2, 2, mel.data(), out.data()));
  whisper_tessel_free(s.ctx);

  for (size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(testing::Message() << "half 0x" << std::hex << halves[i]);
    if (is_half_nan(halves[i])) {
      EXPECT_TRUE(std::isnan(out[i]));
    } else {
      EXPECT_EQ(double(out[i]), half_value(halves[i]));
      EXPECT_EQ(std::signbit(out[i]), bool(halves[i] & 0x8000));
    }
  }
  EXPECT_EQ(out[n], 7.0f);
  EXPECT_EQ(out[n + 1], 7.0f);
}

// With a graphics backend the encoder output tensor may lie in the device's
// memory, which the host must not write: the output is then copied in through
// the backend, a part at a time. Checked on lavapipe's device memory and on
// host memory, with an output of more than two parts.
TEST_F(TesselTest, OutputReachesTheTensorWhereverItsMemoryLies) {
  if (!testkit::vulkan_built()) GTEST_SKIP() << "built without the Vulkan backend";
  ASSERT_STRNE(VARDEN_LAVAPIPE_ICD, "") << "Mesa's lavapipe is missing (mesa-vulkan-drivers)";
  testkit::set_env(testkit::lavapipe_env());
  ggml_backend_dev_t gpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_GPU);
  ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
  ASSERT_NE(gpu, nullptr);

  const int64_t n = 2 * 64 * 1024 + 5;
  dir.ports(4, 1, uint64_t(n));
  dir.pos(1);
  dir.write("output.f16", dispatch::fixed_output(size_t(n), 3));
  const Started s = start(dir.path());
  ASSERT_NE(s.ctx, nullptr) << s.err;
  const std::vector<float> mel(4, 0.25f);
  std::vector<float> expected(static_cast<size_t>(n));
  ASSERT_TRUE(whisper_tessel_encode(s.ctx, 2, 2, mel.data(), expected.data()));

  for (ggml_backend_dev_t dev : {gpu, cpu}) {
    SCOPED_TRACE(ggml_backend_dev_name(dev));
    ggml_init_params params = {2 * ggml_tensor_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(params);
    ggml_tensor* out = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n + 2, 1);   // room to spare, which stays
    ggml_tensor* small = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n - 1, 1);  // too small: refused
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors_from_buft(ctx, ggml_backend_dev_buffer_type(dev));
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(ggml_backend_buffer_is_host(buffer), dev == cpu);
    const std::vector<float> sevens(size_t(n) + 2, 7.0f);
    ggml_backend_tensor_set(out, sevens.data(), 0, ggml_nbytes(out));
    ggml_backend_tensor_set(small, sevens.data(), 0, ggml_nbytes(small));
    const size_t calls_before = dir.calls().size();

    EXPECT_TRUE(whisper_tessel_encode_tensor(s.ctx, 2, 2, mel.data(), out));
    EXPECT_FALSE(whisper_tessel_encode_tensor(s.ctx, 2, 2, mel.data(), small));
    EXPECT_EQ(dir.calls().size(), calls_before + 3);  // one encode step ran, the refused one nothing

    std::vector<float> got(size_t(n) + 2);
    ggml_backend_tensor_get(out, got.data(), 0, ggml_nbytes(out));
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), got.begin()));
    EXPECT_EQ(got[size_t(n)], 7.0f);
    EXPECT_EQ(got[size_t(n) + 1], 7.0f);
    std::vector<float> untouched(size_t(n) - 1);
    ggml_backend_tensor_get(small, untouched.data(), 0, ggml_nbytes(small));
    EXPECT_TRUE(std::all_of(untouched.begin(), untouched.end(), [](float v) { return v == 7.0f; }));

    ggml_backend_buffer_free(buffer);
    ggml_free(ctx);
  }
  whisper_tessel_free(s.ctx);
}

TEST_F(TesselTest, PortsFileEntries) {
  struct Case { std::string text; bool starts; };
  const std::vector<Case> cases = {
      {"melspec 8\npos_emb 4\n", false},                      // two entries
      {"melspec 8\npos_emb four\nenc_out 6\n", false},        // a count that is not a number
      {"melspec 8\npos_emb 4\nenc_out\n", false},             // the third count missing
      {"", false},
      {"melspec -1\npos_emb 4\nenc_out 6\n", false},          // reads as a count too large to stage
      {"melspec 8\npos_emb 4\nenc_out 6\nextra words 99 ?\n", true},  // the rest is not read
      {"  melspec\t8 pos_emb 4\n\n enc_out 6", true},         // any blank space separates
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("ports.txt: " + c.text);
    EncoderDir d("tessel_test_ports");
    d.write("ports.txt", c.text);
    d.pos(4);
    d.set_env();
    const Started s = start(d.path());
    EXPECT_EQ(s.ctx != nullptr, c.starts);
    if (s.ctx) {
      EXPECT_EQ(s.ctx->mel_name, "melspec");
      EXPECT_EQ(s.ctx->pos_name, "pos_emb");
      EXPECT_EQ(s.ctx->out_name, "enc_out");
      EXPECT_EQ(s.ctx->mel_count, 8u);
      EXPECT_EQ(s.ctx->pos_count, 4u);
      EXPECT_EQ(s.ctx->out_count, 6u);
    } else {
      // A malformed file has no line of its own, and nothing is left open.
      EXPECT_EQ(s.err, "");
      EXPECT_EQ(d.calls(), (Calls{"load", "unload"}));
    }
    whisper_tessel_free(s.ctx);
  }
}

TEST_F(TesselTest, PositionalInputFile) {
  struct Case { std::string name; std::string bytes; bool starts; };
  const std::string four = dispatch::f16_bytes({0x1111, 0x2222, 0x3333, 0x4444});
  const std::vector<Case> cases = {
      {"exact", four, true},
      {"longer", four + dispatch::f16_bytes({0x5555}) + "x", true},
      {"one byte short", four.substr(0, 7), false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EncoderDir d("tessel_test_pos");
    d.ports(8, 4, 6);
    d.write("pos.f16", c.bytes);
    d.write("dump_inputs", "");
    d.set_env();
    const Started s = start(d.path());
    whisper_tessel_free(s.ctx);
    ASSERT_EQ(s.ctx != nullptr, c.starts);
    if (c.starts) {
      // The first four values are bound, the rest of the file ignored.
      EXPECT_EQ(dispatch::read_f16(d.path() + "/input-pos_emb.f16"),
                (std::vector<uint16_t>{0x1111, 0x2222, 0x3333, 0x4444}));
    } else {
      EXPECT_EQ(s.err, "tessel: pos.f16 read failed\n");
      const Calls calls = d.calls();
      ASSERT_EQ(calls.size(), 4u);
      EXPECT_EQ(Calls(calls.begin() + 2, calls.end()), (Calls{"release", "unload"}));
    }
  }
}

TEST_F(TesselTest, StartUpFailuresReleaseWhatWasMade) {
  struct Case {
    std::string name;
    std::function<void(EncoderDir&)> setup;
    std::string err;
    Calls calls_after_compile;  // calls after load and compile, or all calls when nothing compiled
  };
  const std::string missing_lib = dir.path() + "/no-such-library.so";
  const std::vector<Case> cases = {
      {"TESSEL_DYLIB unset", [](EncoderDir&) { unsetenv("TESSEL_DYLIB"); },
       "tessel: set TESSEL_DYLIB to libane_e5rt_dispatch.dylib\n", {}},
      {"library without the release function",
       [](EncoderDir&) { setenv("TESSEL_DYLIB", dispatch::library_without_release().c_str(), 1); },
       "tessel: missing dispatch symbols\n", {"load", "unload"}},
      {"no ports.txt", [](EncoderDir& d) { std::remove((d.path() + "/ports.txt").c_str()); },
       "tessel: no ports.txt in " + dir.path() + "\n", {"load", "unload"}},
      {"compile fails", [](EncoderDir& d) { d.write("fail_compile", ""); },
       "tessel: compile failed\n", {"unload"}},
      {"pos.f16 missing", [](EncoderDir& d) { std::remove((d.path() + "/pos.f16").c_str()); },
       "tessel: pos.f16 read failed\n", {"release", "unload"}},
      {"positional input too large to stage",
       [](EncoderDir& d) { d.ports(8, (uint64_t(1) << 62) + 1, 6); },
       "tessel: port sizes too large\n", {"release", "unload"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EncoderDir d("tessel_test_" + test_name());  // the same path as dir
    d.ports(8, 4, 6);
    d.pos(4);
    d.set_env();
    c.setup(d);
    const Started s = start(d.path());
    EXPECT_EQ(s.ctx, nullptr);
    EXPECT_EQ(s.err, c.err);
    Calls calls = d.calls();
    if (calls.size() > 2 && calls[1].rfind("compile ", 0) == 0) calls.erase(calls.begin(), calls.begin() + 2);
    EXPECT_EQ(calls, c.calls_after_compile);
  }

  // A library that cannot be opened: the loader's reason follows the path.
  setenv("TESSEL_DYLIB", missing_lib.c_str(), 1);
  const Started s = start(dir.path());
  EXPECT_EQ(s.ctx, nullptr);
  EXPECT_EQ(s.err.rfind("tessel: dlopen(" + missing_lib + ") failed: ", 0), 0u) << s.err;
  EXPECT_GT(s.err.size(), ("tessel: dlopen(" + missing_lib + ") failed: \n").size());

  // An empty directory counts as set: its entries are looked up from the root.
  setenv("TESSEL_DYLIB", dispatch::library().c_str(), 1);
  EXPECT_EQ(start("").err, "tessel: no ports.txt in \n");
}

TEST_F(TesselTest, MelOfAnotherSizeRunsNothing) {
  dir.ports(8, 4, 6);
  dir.pos(4);
  const Started s = start(dir.path());
  ASSERT_NE(s.ctx, nullptr) << s.err;
  std::vector<float> mel(9, 0.5f), out(6, 42.0f);
  for (const auto& [ne0, ne1] : std::vector<std::pair<int64_t, int64_t>>{{7, 1}, {3, 3}}) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(whisper_tessel_encode(s.ctx, ne0, ne1, mel.data(), out.data()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "tessel: mel size " + std::to_string(ne0 * ne1) + " != 8\n");
  }
  EXPECT_EQ(out, std::vector<float>(6, 42.0f));
  whisper_tessel_free(s.ctx);
  EXPECT_EQ(after_start(), (Calls{"set_input pos_emb 4", "release", "unload"}));
}

}  // namespace

// The encoder accelerator seen from the service: switched by the environment
// the service is started with, fatal at start-up when it cannot start, and
// running every encode step of a real session through the test dispatch library.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "dispatch/encoder_dir.h"
#include "testkit/child.h"
#include "testkit/wav.h"

namespace {

using dispatch::EncoderDir;
using Calls = std::vector<std::string>;
using Env = std::map<std::string, std::string>;

// The small model's encoder: 80 mel bands, an audio context of 1500, state of 96.
constexpr int n_mels = 80, n_ctx = 1500, n_state = 96;
const std::string unset = "\x01unset";

// One utterance of the synthetic speech the small model knows ("no open
// start next no"), with a second of silence on each side: its own encoder
// reads words in it, where a real voice gives it words by chance or none.
const std::string& speech_session() {
  static const std::string input = [] {
    const std::vector<int16_t> clip = testkit::read_wav(testkit::shared_path("audio/synth/synth_005.wav"));
    std::vector<int16_t> samples(16000, 0);
    samples.insert(samples.end(), clip.begin(), clip.end());
    samples.insert(samples.end(), 16000, 0);
    return testkit::session_input({{"microphone", samples}});
  }();
  return input;
}

std::vector<std::string> sentences(const testkit::ChildResult& r) {
  std::vector<std::string> texts;
  for (const auto& e : testkit::events_of(testkit::parse_events(r.out), "sentence")) texts.push_back(e.at("text"));
  return texts;
}

bool has_done(const testkit::ChildResult& r) { return !testkit::events_of(testkit::parse_events(r.out), "done").empty(); }

std::vector<std::string> tessel_lines(const std::string& err) {
  std::vector<std::string> lines;
  for (size_t at = 0; (at = err.find("tessel:", at)) != std::string::npos;) {
    const size_t end = err.find('\n', at);
    lines.push_back(err.substr(at, end - at));
    at = end;
  }
  return lines;
}

TEST(TesselServiceTest, WithoutTesselEncoderNothingOfItRuns) {
  EncoderDir dir("tessel_service_off");
  dir.complete(n_mels, n_ctx, n_state);
  Env env = dir.env();
  env["TESSEL_ENCODER"] = unset;
  env["TESSEL_DYLIB"] = dir.path() + "/not-a-library";  // would fail start-up if it were read
  const auto r = testkit::run_service(speech_session(), 500, env);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(has_done(r));
  EXPECT_FALSE(sentences(r).empty());
  EXPECT_EQ(tessel_lines(r.err), std::vector<std::string>{}) << r.err;
  EXPECT_EQ(dir.calls(), Calls{});
}

TEST(TesselServiceTest, AcceleratorThatCannotStartFailsStartUp) {
  struct Case {
    std::string name;
    std::function<void(EncoderDir&, Env&)> setup;
    std::vector<std::string> lines;  // the "tessel:" lines on standard error
  };
  const std::string missing_lib = std::string(VARDEN_TEST_TMP) + "/no-such-dispatch.dylib";
  const std::vector<Case> cases = {
      {"TESSEL_DYLIB unset", [](EncoderDir&, Env& env) { env["TESSEL_DYLIB"] = unset; },
       {"tessel: set TESSEL_DYLIB to libane_e5rt_dispatch.dylib"}},
      {"library cannot be opened", [&](EncoderDir&, Env& env) { env["TESSEL_DYLIB"] = missing_lib; },
       {"tessel: dlopen(" + missing_lib + ") failed: "}},
      {"a function missing", [](EncoderDir&, Env& env) { env["TESSEL_DYLIB"] = dispatch::library_without_release(); },
       {"tessel: missing dispatch symbols"}},
      {"no ports.txt", [](EncoderDir& d, Env&) { std::remove((d.path() + "/ports.txt").c_str()); },
       {"tessel: no ports.txt in " + std::string(VARDEN_TEST_TMP) + "/tessel_service_start"}},
      {"ports.txt with two entries", [](EncoderDir& d, Env&) { d.write("ports.txt", "melspec 240000\npos_emb 144000\n"); },
       {}},
      {"ports.txt with a count that is not a number",
       [](EncoderDir& d, Env&) { d.write("ports.txt", "melspec 240000\npos_emb many\nenc_out 144000\n"); }, {}},
      {"compile fails", [](EncoderDir& d, Env&) { d.write("fail_compile", ""); }, {"tessel: compile failed"}},
      {"pos.f16 missing", [](EncoderDir& d, Env&) { std::remove((d.path() + "/pos.f16").c_str()); },
       {"tessel: pos.f16 read failed"}},
      {"pos.f16 one byte short",
       [](EncoderDir& d, Env&) { d.write("pos.f16", std::string(size_t(n_state) * n_ctx * 2 - 1, '\0')); },
       {"tessel: pos.f16 read failed"}},
      {"output larger than the encoder output",
       [](EncoderDir& d, Env&) { d.ports(n_mels * 2 * n_ctx, n_state * n_ctx, n_state * n_ctx + 1); },
       {"tessel: encoder ready (mel=melspec pos=pos_emb out=enc_out)",
        "tessel: output size 144001 > encoder output 144000"}},
      // Empty counts as set: the entries are looked up from the root.
      {"TESSEL_ENCODER empty", [](EncoderDir&, Env& env) { env["TESSEL_ENCODER"] = ""; },
       {"tessel: no ports.txt in "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EncoderDir dir("tessel_service_start");
    dir.complete(n_mels, n_ctx, n_state);
    Env env = dir.env();
    c.setup(dir, env);
    const auto r = testkit::run_service("", 500, env);
    EXPECT_EQ(r.out, testkit::fatal_line("Could not load local speech model"));
    EXPECT_EQ(r.exit_status, 1);

    std::vector<std::string> lines = tessel_lines(r.err);
    if (c.name == "library cannot be opened" && lines.size() == 1) {
      // The loader's own reason follows.
      EXPECT_GT(lines[0].size(), c.lines[0].size());
      lines[0] = lines[0].substr(0, c.lines[0].size());
    }
    EXPECT_EQ(lines, c.lines) << r.err;
    const std::string dir_name = env["TESSEL_ENCODER"];
    EXPECT_NE(r.err.find("whisper_init_state: failed to load Tessel encoder from '" + dir_name + "'\n"),
              std::string::npos)
        << r.err;
  }
}

TEST(TesselServiceTest, SessionRunsEveryEncodeStepThroughTheProgram) {
  EncoderDir dir("tessel_service_session");
  dir.complete(n_mels, n_ctx, n_state);
  dir.write("output.f16", dispatch::fixed_output(size_t(n_state) * n_ctx, 7));
  const auto r = testkit::run_service(speech_session(), 500, dir.env());
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(has_done(r));
  EXPECT_EQ(tessel_lines(r.err), std::vector<std::string>{"tessel: encoder ready (mel=melspec pos=pos_emb out=enc_out)"});

  // One compile and one binding of the positions at start-up; then each encode
  // step sets the mel input, runs the program and reads its output once.
  const std::string d = dir.path();
  const Calls calls = dir.calls();
  ASSERT_GE(calls.size(), 8u);
  EXPECT_EQ(Calls(calls.begin(), calls.begin() + 3), (Calls{
      "load",
      "compile model=" + d + "/model.mil cache=" + d + "/cache units=4 inputs=2 melspec:480000 pos_emb:288000"
          " outputs=1 enc_out:288000",
      "set_input pos_emb 144000",
  }));
  const Calls step = {"set_input melspec 240000", "execute", "get_output enc_out 144000"};
  const size_t n_steps = (calls.size() - 5) / 3;
  EXPECT_GE(n_steps, 1u);
  Calls expected(calls.begin(), calls.begin() + 3);
  for (size_t i = 0; i < n_steps; ++i) expected.insert(expected.end(), step.begin(), step.end());
  expected.insert(expected.end(), {"release", "unload"});
  EXPECT_EQ(calls, expected);

  // The text comes from the program's output: the same output gives the same
  // text, and not the text of the library's own encoder.
  const auto again = testkit::run_service(speech_session(), 500, dir.env());
  Env off = dir.env();
  off["TESSEL_ENCODER"] = unset;
  const auto own = testkit::run_service(speech_session(), 500, off);
  ASSERT_EQ(again.exit_status, 0) << again.err;
  ASSERT_EQ(own.exit_status, 0) << own.err;
  EXPECT_EQ(sentences(again), sentences(r));
  EXPECT_FALSE(sentences(own).empty());  // the library's own encoder reads the words
  EXPECT_NE(sentences(own), sentences(r));
}

}  // namespace

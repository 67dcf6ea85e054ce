// Recognition on the graphics processor: the service run on Mesa's software
// Vulkan device (lavapipe) against the same service on the processor. On
// lavapipe this proves the plumbing (the model on the device, every encode
// and decode step computed there, the text back), not any speed.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "dispatch/encoder_dir.h"
#include "testkit/child.h"
#include "testkit/gpu.h"
#include "testkit/interactive_child.h"
#include "testkit/wav.h"

namespace {

using Env = std::map<std::string, std::string>;
using testkit::events_of;
using testkit::parse_events;

struct Session {
  testkit::ChildResult result;
  bool on_lavapipe = false;  // seen once the model was loaded
};

// Runs a whole session; after `ready`, the model is loaded and its device
// made, so that is when the process is looked at.
Session run_session(const std::string& input, const Env& env) {
  testkit::InteractiveChild child(
      VARDEN_ASR_BINARY, {testkit::speech_model(), testkit::vad_model(), "en", "500", ""}, env);
  const size_t init_end = input.find('\n') + 1;
  Session run;
  if (child.write(input.substr(0, init_end))) {
    const auto ready = child.read_line(600);
    if (ready && ready->find("\"ready\"") != std::string::npos) run.on_lavapipe = testkit::runs_on_lavapipe(child.pid());
    child.write(input.substr(init_end), 600);
  }
  run.result = child.finish(600);
  return run;
}

std::vector<nlohmann::json> sentences(const testkit::ChildResult& r) {
  return events_of(parse_events(r.out), "sentence");
}

// Real speech on two sources: the recording on "system", and short synthetic
// utterances one second apart on "microphone".
const std::string& speech_session() {
  static const std::string input = [] {
    std::vector<int16_t> mic;
    for (const char* name : {"synth_000", "synth_002", "synth_005", "synth_008"}) {
      const std::vector<int16_t> s = testkit::read_wav(testkit::shared_path("audio/synth/" + std::string(name) + ".wav"));
      mic.insert(mic.end(), s.begin(), s.end());
      mic.insert(mic.end(), 16000, 0);
    }
    return testkit::session_input(
        {{"system", testkit::read_wav(testkit::shared_path("audio/jfk.wav"))}, {"microphone", mic}});
  }();
  return input;
}

class GpuRecognitionTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::vulkan_built()) GTEST_SKIP() << "built without the Vulkan backend";
    ASSERT_STRNE(VARDEN_LAVAPIPE_ICD, "") << "Mesa's lavapipe is missing (mesa-vulkan-drivers)";
  }
};

// With flash attention (the library default) the device computes the same
// text as the processor, utterance for utterance.
TEST_F(GpuRecognitionTest, SessionOnTheDeviceGivesTheProcessorsSentences) {
  const Session cpu = run_session(speech_session(), {});
  const Session gpu = run_session(speech_session(), testkit::lavapipe_env());
  ASSERT_EQ(cpu.result.exit_status, 0) << cpu.result.err;
  ASSERT_EQ(gpu.result.exit_status, 0) << gpu.result.err;
  EXPECT_FALSE(cpu.on_lavapipe);
  EXPECT_TRUE(gpu.on_lavapipe);
  // Nothing of the device reaches the service's diagnostics.
  EXPECT_EQ(gpu.result.err, "");
  EXPECT_EQ(cpu.result.err, "");

  const auto expected = sentences(cpu.result);
  ASSERT_GE(expected.size(), 5u);
  EXPECT_EQ(sentences(gpu.result), expected);
  EXPECT_EQ(events_of(parse_events(gpu.result.out), "done"), events_of(parse_events(cpu.result.out), "done"));
}

// No Vulkan driver at all: the library quietly recognises on the processor,
// and the client's device listing says so.
TEST_F(GpuRecognitionTest, WithoutADeviceTheSessionRunsOnTheProcessor) {
  const Session cpu = run_session(speech_session(), {});
  const Session none = run_session(speech_session(), testkit::no_device_env());
  ASSERT_EQ(none.result.exit_status, 0) << none.result.err;
  EXPECT_EQ(none.result.err, "");
  EXPECT_FALSE(none.on_lavapipe);
  EXPECT_EQ(sentences(none.result), sentences(cpu.result));

#ifdef VARDEN_TRANSCRIBE_BINARY
  const auto listing = testkit::run_child(VARDEN_TRANSCRIBE_BINARY, {"--devices"}, "", testkit::no_device_env());
  EXPECT_EQ(listing.exit_status, 0) << listing.err;
  EXPECT_NE(listing.out.find("Recognition runs on: the processor"), std::string::npos) << listing.out;
  EXPECT_EQ(listing.out.find("Vulkan0"), std::string::npos) << listing.out;
#endif
}

// The encoder accelerator with the device computing everything after the
// encoder: the decoder reads what the program wrote, as on the processor.
TEST_F(GpuRecognitionTest, AcceleratorOutputIsDecodedOnTheDevice) {
  constexpr int n_mels = 80, n_ctx = 1500, n_state = 96;
  dispatch::EncoderDir dir("gpu_tessel");
  dir.complete(n_mels, n_ctx, n_state);
  dir.write("output.f16", dispatch::fixed_output(size_t(n_state) * n_ctx, 7));
  std::vector<int16_t> clip = testkit::read_wav(testkit::shared_path("audio/jfk.wav"));
  clip.resize(16000 * 4);
  const std::string input = testkit::session_input({{"microphone", clip}});

  Env accelerated = testkit::lavapipe_env();
  for (const auto& [key, value] : dir.env()) accelerated[key] = value;
  const Session on_cpu = run_session(input, dir.env());
  const Session on_gpu = run_session(input, accelerated);
  const Session own_encoder = run_session(input, {});
  ASSERT_EQ(on_cpu.result.exit_status, 0) << on_cpu.result.err;
  ASSERT_EQ(on_gpu.result.exit_status, 0) << on_gpu.result.err;
  ASSERT_EQ(own_encoder.result.exit_status, 0) << own_encoder.result.err;
  EXPECT_TRUE(on_gpu.on_lavapipe);
  EXPECT_EQ(on_gpu.result.err, "tessel: encoder ready (mel=melspec pos=pos_emb out=enc_out)\n");

  const auto texts = [](const Session& r) {
    std::vector<std::string> t;
    for (const auto& s : sentences(r.result)) t.push_back(s.at("text"));
    return t;
  };
  ASSERT_FALSE(texts(on_cpu).empty());
  EXPECT_EQ(texts(on_gpu), texts(on_cpu));
  EXPECT_NE(texts(on_gpu), texts(own_encoder));

  // Every encode step went through the program.
  size_t executed = 0;
  for (const std::string& call : dir.calls()) executed += call == "execute";
  EXPECT_GE(executed, 2u);  // at least one step in each accelerated run
}

}  // namespace

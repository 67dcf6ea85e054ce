// The sources as the session sends them: the echo stage between a system
// and a microphone source, in the order they were given, and the recording
// of each after the stage.

#include "session_inputs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "testkit/memory_source.h"
#include "testkit/wav.h"

using namespace varden::transcribe;
using testkit::MemorySource;

namespace {

std::vector<int16_t> noise(size_t length, uint32_t seed) {
  std::mt19937 random(seed);
  std::normal_distribution<float> d(0, 2000);
  std::vector<int16_t> out(length);
  for (auto& x : out) x = static_cast<int16_t>(d(random));
  return out;
}

std::vector<int16_t> read_all(AudioSource& source) {
  std::vector<int16_t> out, block(1600);
  for (size_t n; (n = source.read(block.data(), block.size())) > 0;)
    out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

}  // namespace

TEST(SessionInputs, TheEchoStageStandsBetweenBothAndTheRecordingAfterIt) {
  for (bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "echo-cancel on" : "echo-cancel off");
    const std::string dir = std::string(VARDEN_TEST_TMP) + "/session_inputs";
    std::filesystem::remove_all(dir);
    const auto mic_in = noise(16000, 1), sys_in = noise(16000, 2);
    MemorySource microphone("microphone", mic_in), system("system", sys_in);
    Options options;
    options.echo_cancel = cancel;
    options.record_dir = dir;
    SessionInputs inputs({&microphone, &system}, options, {});
    ASSERT_NE(inputs.echo_stage() != nullptr, !cancel);
    ASSERT_EQ(inputs.sources().size(), 2u);
    EXPECT_EQ(inputs.sources()[0]->name(), "microphone");
    EXPECT_EQ(inputs.sources()[1]->name(), "system");
    const auto mic_sent = read_all(*inputs.sources()[0]), sys_sent = read_all(*inputs.sources()[1]);
    EXPECT_EQ(sys_sent, sys_in);
    // The canceller's high-pass changes the microphone; without it the
    // microphone goes as it came.
    EXPECT_EQ(mic_sent == mic_in, !cancel);
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      const std::string name = entry.path().filename();
      EXPECT_EQ(testkit::read_wav(entry.path()), name.rfind("microphone", 0) == 0 ? mic_sent : sys_sent)
          << name;
    }
  }
}

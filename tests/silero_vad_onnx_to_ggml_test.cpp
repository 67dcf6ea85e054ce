// The default voice-activity model is converted at set-up from the ONNX
// network of the pinned npm package. It must come out byte for byte equal to
// the shared reference model, which holds the same network in the speech
// library's format.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SileroVadOnnxToGgml, MatchesTheReferenceModel) {
  const std::string reference = std::string(VARDEN_SHARED_DIR) + "/models/ggml-silero-v6.2.0.bin";
  if (!std::filesystem::exists(reference)) GTEST_SKIP() << "no " << reference;
  ASSERT_TRUE(std::filesystem::exists(VARDEN_DEFAULT_VAD))
      << VARDEN_DEFAULT_VAD << " is missing: scripts/setup converts it";
  const std::string converted = read_bytes(VARDEN_DEFAULT_VAD);
  const std::string expected = read_bytes(reference);
  ASSERT_EQ(converted.size(), expected.size());
  EXPECT_TRUE(converted == expected) << "first difference at byte "
      << std::distance(converted.begin(),
                       std::mismatch(converted.begin(), converted.end(), expected.begin()).first);
}

}  // namespace

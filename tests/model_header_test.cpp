/*
 * Writes small model files into the test folder and checks what ModelHeader::read makes of them. A
 * fixture model and a hand-built header must both be read, and multilingual() must tell them
 * apart. A file that is missing, cut short, wrongly marked or has a negative vocabulary must give
 * an empty result.
 */
#include "model_header.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>

#include "testkit/fixture_model.h"

using varden::transcribe::ModelHeader;

namespace {

std::string temp_path(const std::string& name) {
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  // The running test's name is in the path, so two tests using the same file name don't overwrite
  // each other.
  return std::string(VARDEN_TEST_TMP) + "/model_header_" + info->name() + "_" + name;
}

// The magic and eleven hyperparameters, little-endian, as a model starts.
std::string header_file(const std::string& name, uint32_t magic, int32_t n_vocab, size_t keep = 48) {
  // Twelve 4-byte values make 48 bytes, the default `keep`; with 20 only the first five remain.
  const int32_t values[12] = {static_cast<int32_t>(magic), n_vocab, 1500, 384, 6, 4, 448, 384, 6, 4, 80, 1};
  std::string bytes;
  for (int32_t v : values)
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xFF);
  const std::string path = temp_path(name);
  std::ofstream(path, std::ios::binary) << bytes.substr(0, keep);
  return path;
}

TEST(ModelHeader, TellsEnglishOnlyFromMultilingual) {
  const std::string fixture = temp_path("fixture.bin");
  testkit::write_fixture_model(fixture, {"hello"});
  const auto english = ModelHeader::read(fixture);
  ASSERT_TRUE(english);
  EXPECT_FALSE(english->multilingual());

  const auto many = ModelHeader::read(header_file("multi.bin", 0x67676d6c, 51865));
  ASSERT_TRUE(many);
  EXPECT_TRUE(many->multilingual());
  EXPECT_EQ(many->n_text_ctx, 448);
}

TEST(ModelHeader, NothingForWhatIsNotAModelHeader) {
  for (const std::string& path :
       {temp_path("missing.bin"), header_file("short.bin", 0x67676d6c, 51865, 20),
        header_file("magic.bin", 0x12345678, 51865), header_file("vocab.bin", 0x67676d6c, -3)})
    EXPECT_FALSE(ModelHeader::read(path)) << path;
}

}  // namespace

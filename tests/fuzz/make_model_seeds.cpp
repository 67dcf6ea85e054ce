// Writes the model fuzzer's seed inputs into the folder given as the one
// argument: small speech models that load (fixture models, in 16-bit floats
// and quantized to types of 32- and 256-value blocks) and the shared
// voice-activity model.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include <ggml.h>

#include "testkit/child.h"
#include "testkit/fixture_model.h"
#include "testkit/quantized_model.h"

namespace {

std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string fixture(const std::string& folder, int width) {
  const std::string path = folder + "/fixture.tmp";
  testkit::write_fixture_model(path, {" Fuzz", "ed", " model", "."}, {}, width);
  const std::string bytes = read_bytes(path);
  std::remove(path.c_str());
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_model_seeds FOLDER\n");
    return 2;
  }
  const std::string folder = argv[1];
  const std::string narrow = fixture(folder, 32), wide = fixture(folder, 256);
  const std::map<std::string, std::string> seeds = {
      {"speech-f16", narrow},
      {"speech-q4_0", testkit::quantize_model(narrow, GGML_TYPE_Q4_0)},
      {"speech-q5_1", testkit::quantize_model(narrow, GGML_TYPE_Q5_1)},
      {"speech-q8_0", testkit::quantize_model(narrow, GGML_TYPE_Q8_0)},
      {"speech-iq4_nl", testkit::quantize_model(narrow, GGML_TYPE_IQ4_NL)},
      {"speech-q2_k", testkit::quantize_model(wide, GGML_TYPE_Q2_K)},
      {"detector", read_bytes(testkit::vad_model())},
  };
  for (const auto& [name, bytes] : seeds) {
    std::ofstream file(folder + "/" + name, std::ios::binary);
    file << bytes;
    if (bytes.empty() || !file) {
      std::fprintf(stderr, "cannot write %s/%s\n", folder.c_str(), name.c_str());
      return 1;
    }
  }
  return 0;
}

/*
 * Prepares a scratch directory that steers the test dispatch library and reads back what that
 * library logged. Constructing an EncoderDir clears both, the write methods then fill the
 * directory, and the environment from env() links it to the library. The free functions convert
 * binary16 values to and from raw bytes in the machine's own byte order.
 */
#include "dispatch/encoder_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "ggml.h"

namespace dispatch {

std::string library() { return VARDEN_TEST_DISPATCH; }
std::string library_without_release() { return VARDEN_TEST_DISPATCH_WITHOUT_RELEASE; }

EncoderDir::EncoderDir(const std::string& name) : path_(std::string(VARDEN_TEST_TMP) + "/" + name) {
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
  // The log lies beside the directory, so remove_all does not reach it; lines of an earlier run
  // would otherwise show up in calls().
  std::filesystem::remove(log_path());
}

void EncoderDir::write(const std::string& entry, const std::string& bytes) const {
  // Replaces an earlier entry of the same name, and the temporary stream closes before the return,
  // so a reader sees the whole file.
  std::ofstream(path_ + "/" + entry, std::ios::binary) << bytes;
}

void EncoderDir::ports(uint64_t mel, uint64_t pos, uint64_t out) const {
  write("ports.txt", "melspec " + std::to_string(mel) + "\npos_emb " + std::to_string(pos) + "\nenc_out " +
                         std::to_string(out) + "\n");
}

void EncoderDir::pos(size_t n) const {
  std::vector<uint16_t> values(n);
  // Wraps past 65535: index 65536 holds 0 again.
  for (size_t i = 0; i < n; ++i) values[i] = uint16_t(i);
  write("pos.f16", f16_bytes(values));
}

void EncoderDir::complete(int n_mels, int n_ctx, int n_state) const {
  // The casts come first so that the products are 64-bit. With 80, 1500 and 384: mel 240000, the
  // other two 576000.
  ports(uint64_t(n_mels) * 2 * n_ctx, uint64_t(n_state) * n_ctx, uint64_t(n_state) * n_ctx);
  pos(size_t(n_state) * n_ctx);
  write("model.mil", "program\n");
}

std::vector<std::string> EncoderDir::calls() const {
  std::ifstream in(log_path());
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::map<std::string, std::string> EncoderDir::env() const {
  return {{"TESSEL_ENCODER", path_}, {"TESSEL_DYLIB", library()}, {"TEST_DISPATCH_LOG", log_path()}};
}

void EncoderDir::set_env() const {
  // The 1 overwrites values already set, so the last directory to call this wins.
  for (const auto& [key, value] : env()) setenv(key.c_str(), value.c_str(), 1);
}

std::string f16_bytes(const std::vector<uint16_t>& values) {
  return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(uint16_t));
}

std::string fixed_output(size_t n, uint32_t seed) {
  std::vector<uint16_t> values(n);
  for (auto& v : values) {
    seed = seed * 1664525u + 1013904223u;
    // The shift leaves 24 bits, so the remainder is 0 to 4000. Seed 0 first gives 3574, hence
    // 1.574.
    v = ggml_fp32_to_fp16(float(int32_t(seed >> 8) % 4001 - 2000) / 1000.0f);
  }
  return f16_bytes(values);
}

std::vector<uint16_t> read_f16(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // An odd last byte is dropped; a file that cannot be opened gives no values.
  std::vector<uint16_t> values(bytes.size() / 2);
  std::copy(bytes.begin(), bytes.begin() + values.size() * 2, reinterpret_cast<char*>(values.data()));
  return values;
}

}  // namespace dispatch

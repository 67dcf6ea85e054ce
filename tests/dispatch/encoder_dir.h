#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace dispatch {

// Paths of the test dispatch library and of its variant without the release function.
std::string library();
std::string library_without_release();

// A scratch encoder directory for the accelerator, run by the test dispatch
// library, which records its calls in a log beside the directory.
class EncoderDir {
 public:
  // Creates VARDEN_TEST_TMP/<name>, emptied, with a fresh log.
  explicit EncoderDir(const std::string& name);

  const std::string& path() const { return path_; }
  std::string log_path() const { return path_ + ".log"; }

  // Writes an entry of the directory.
  void write(const std::string& entry, const std::string& bytes) const;
  // Writes ports.txt for ports "melspec", "pos_emb" and "enc_out".
  void ports(uint64_t mel, uint64_t pos, uint64_t out) const;
  // Writes pos.f16 with n values 0, 1, 2, ... (as bit patterns).
  void pos(size_t n) const;

  // A ports.txt, pos.f16 and model.mil that start for a model with the given
  // mel bands, audio context and audio state.
  void complete(int n_mels, int n_ctx, int n_state) const;

  // The recorded calls, one per line.
  std::vector<std::string> calls() const;

  // The environment that points the accelerator at this directory and the test library.
  std::map<std::string, std::string> env() const;
  // Sets that environment in this process.
  void set_env() const;

 private:
  std::string path_;
};

std::string f16_bytes(const std::vector<uint16_t>& values);
// n binary16 values between -2 and 2 from a fixed pseudo-random sequence: an
// encoder output that has nothing to do with the audio.
std::string fixed_output(size_t n, uint32_t seed);
std::vector<uint16_t> read_f16(const std::string& path);

}  // namespace dispatch

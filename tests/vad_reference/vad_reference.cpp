// Replays a detector script on the unmodified speech library and prints what
// it gives, for tests/vad_stream_test.cpp to compare with our build.
//
//   vad_reference MODEL < SCRIPT
//
// One command a line:
//   audio PATH     samples to work on: raw 32-bit floats, native byte order
//   context        a new detector context (2 threads, processor only), its
//                  recurrent state cleared
//   detect FROM N  detection without reset on samples [FROM, FROM + N)
//   whole FROM N   detection with reset (the library's whole-file call)
//   reset          the recurrent state cleared
//   system         the processor features the tensor library computes with
// Each probability is printed as the bits of its float ("%08x"), a reset as
// "reset", the features as "system " and the line. Any failure ends the
// program with a message and status 1.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "whisper.h"

namespace {

[[noreturn]] void fail(const std::string& why) {
  std::cerr << "vad_reference: " << why << "\n";
  std::exit(1);
}

void print_probs(whisper_vad_context* vad) {
  const float* p = whisper_vad_probs(vad);
  for (int i = 0; i < whisper_vad_n_probs(vad); ++i) {
    uint32_t u;
    std::memcpy(&u, &p[i], sizeof u);
    std::printf("%08x\n", u);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) fail("usage: vad_reference MODEL < SCRIPT");
  whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
  // A build whose backends are loadable libraries registers none until they
  // are loaded: the best processor variant for this machine, as in ours.
  if (ggml_backend_reg_count() == 0) ggml_backend_load_all();

  std::vector<float> audio;
  whisper_vad_context* vad = nullptr;
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "audio") {
      std::string path;
      in >> path;
      std::ifstream file(path, std::ios::binary);
      if (!file) fail("cannot read " + path);
      const std::string bytes((std::istreambuf_iterator<char>(file)), {});
      audio.resize(bytes.size() / sizeof(float));
      std::memcpy(audio.data(), bytes.data(), audio.size() * sizeof(float));
    } else if (command == "context") {
      if (vad) whisper_vad_free(vad);
      whisper_vad_context_params params = whisper_vad_default_context_params();
      params.n_threads = 2;
      params.use_gpu = false;
      vad = whisper_vad_init_from_file_with_params(argv[1], params);
      if (!vad) fail(std::string("cannot load the detector model ") + argv[1]);
      // The library leaves a new context's state as the allocator gave it.
      whisper_vad_reset_state(vad);
    } else if (command == "detect" || command == "whole") {
      size_t from = 0, n = 0;
      if (!(in >> from >> n) || from + n > audio.size()) fail("bad range: " + line);
      if (!vad) fail("no context for: " + line);
      const bool ok = command == "detect" ? whisper_vad_detect_speech_no_reset(vad, audio.data() + from, int(n))
                                          : whisper_vad_detect_speech(vad, audio.data() + from, int(n));
      if (!ok) fail("detection failed: " + line);
      print_probs(vad);
    } else if (command == "reset") {
      if (!vad) fail("no context for: " + line);
      whisper_vad_reset_state(vad);
      std::printf("reset\n");
    } else if (command == "system") {
      std::printf("system %s\n", whisper_print_system_info());
    } else if (!command.empty()) {
      fail("unknown command: " + line);
    }
  }
  if (vad) whisper_vad_free(vad);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

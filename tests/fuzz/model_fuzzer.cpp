// libFuzzer target: arbitrary bytes as a model file, read from memory by both
// of the speech library's loaders, the speech model's and the voice-activity
// detector's (each refuses the other's files at once).
//
// A file that loads must then work as the service uses it: a speech model
// recognises a short input with the service's recognition parameters (but a
// short audio context and one thread) and its text is assembled as the
// worker does; a detector evaluates one window as
// segmentation does. Any abort, crash, leak, sanitizer report or hang is a
// finding.
//
// Model files are megabytes of weights around a few hundred bytes of
// structure, so half of the mutations are confined to a small window: at the
// start of the file (hyper-parameters, mel filters, vocabulary) or anywhere
// (a tensor record and its neighbours).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <whisper.h>

#include "recognition/worker.h"
#include "segmentation/detector.h"
#include "service/startup.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace {

// A model file in memory, read as the file loaders read one: a short read at
// the end, then end of file.
struct MemoryFile {
  const uint8_t* data;
  size_t size;
  size_t at;
};

whisper_model_loader memory_loader(MemoryFile& file) {
  whisper_model_loader loader{};
  loader.context = &file;
  loader.read = [](void* ctx, void* output, size_t read_size) {
    auto* f = static_cast<MemoryFile*>(ctx);
    const size_t n = std::min(read_size, f->size - f->at);
    if (n > 0) std::memcpy(output, f->data + f->at, n);
    f->at += n;
    return n;
  };
  loader.eof = [](void* ctx) {
    const auto* f = static_cast<MemoryFile*>(ctx);
    return f->at >= f->size;
  };
  loader.close = [](void*) {};
  return loader;
}

const varden::Options kOptions{"", "", "en", 500, ""};
std::vector<float> g_audio;

void quiet_log(enum ggml_log_level, const char*, void*) {}

void try_speech_model(const uint8_t* data, size_t size) {
  MemoryFile file{data, size, 0};
  whisper_model_loader loader = memory_loader(file);
  whisper_context_params cparams = whisper_context_default_params();
  cparams.use_gpu = false;
  const varden::SpeechContext ctx(whisper_init_with_params(&loader, cparams));
  if (!ctx) return;
  whisper_full_params params = varden::recognition_params(kOptions);
  // A short audio context (never longer than the model's) and one thread
  // change nothing but the cost of the encoder, which would otherwise take
  // most of every run.
  params.audio_ctx = std::min(64, whisper_model_n_audio_ctx(ctx.get()));
  params.n_threads = 1;
  if (whisper_full(ctx.get(), params, g_audio.data(), static_cast<int>(g_audio.size())) == 0) {
    (void)varden::assemble_text(ctx.get());
  }
}

void try_detector_model(const uint8_t* data, size_t size) {
  MemoryFile file{data, size, 0};
  whisper_model_loader loader = memory_loader(file);
  whisper_vad_context* ctx = whisper_vad_init_with_params(&loader, varden::detector_context_params());
  if (ctx == nullptr) return;
  varden::WhisperDetector detector(ctx);
  if (detector.detect(g_audio.data(), 512) && detector.n_probs() > 0) {
    (void)detector.probs()[0];
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  whisper_log_set(quiet_log, nullptr);
  // Two seconds of a falling tone over a little noise.
  std::minstd_rand rng(7);
  g_audio.resize(32000);
  for (size_t i = 0; i < g_audio.size(); ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    g_audio[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * (400 - 60 * t) * t) + 0.01 * (rng() % 200 - 100) / 100.0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try_speech_model(data, size);
  try_detector_model(data, size);
  return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned int seed) {
  std::minstd_rand rng(seed);
  constexpr size_t kWindow = 4096;
  if (size <= kWindow || rng() % 2 == 0) return LLVMFuzzerMutate(data, size, max_size);
  const size_t at = rng() % 4 == 0 ? 0 : rng() % (size - kWindow + 1);
  // The window may grow by what max_size leaves; the rest of the file moves with its end.
  const size_t room = std::min(kWindow + 256, max_size - (size - kWindow));
  std::vector<uint8_t> piece(data + at, data + at + kWindow);
  piece.resize(room);
  const size_t n = LLVMFuzzerMutate(piece.data(), kWindow, room);
  std::memmove(data + at + n, data + at + kWindow, size - at - kWindow);
  std::memcpy(data + at, piece.data(), n);
  return size - kWindow + n;
}

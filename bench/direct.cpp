/*
 * Calls the speech library and the service's own parsing functions directly in this process, to
 * time detection, audio line decoding and recognition one by one. Detector contexts start from
 * varden::detector_context_params, with the thread count replaced only when a positive one is
 * given. Detection works on windows of 512 samples, 32 ms at 16 kHz, padded with zeros where a
 * stream ends. Detector state carries over from call to call, so a context has to see the windows
 * of one stream in order. Loading a model is kept outside the measured time, and a failing library
 * call throws.
 */
#include "bench/direct.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include <whisper.h>

#include "recognition/worker.h"
#include "segmentation/detector.h"
#include "segmentation/settings.h"
#include "service/base64.h"
#include "service/protocol.h"
#include "service/startup.h"

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Adds up the processor time of all threads of the process, so work done on the library's own
// threads counts too.
double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Frees the context with its owner, also when a failed detection throws out of a timing loop.
struct VadFree {
  void operator()(whisper_vad_context* v) const { whisper_vad_free(v); }
};
using Vad = std::unique_ptr<whisper_vad_context, VadFree>;

Vad make_vad(const std::string& vad_model, int threads) {
  whisper_vad_context_params params = varden::detector_context_params();
  if (threads > 0) params.n_threads = threads;
  Vad vad(whisper_vad_init_from_file_with_params(vad_model.c_str(), params));
  if (!vad) throw std::runtime_error("cannot load " + vad_model);
  return vad;
}

// The window at `index` of `stream` (zeros past its end).
const float* window_at(const std::vector<float>& stream, size_t index, std::vector<float>& buffer) {
  // With a stream of 1000 samples, index 1 copies 488 samples and leaves 24 zeros, and index 2
  // gives from = to = 1000 and a window of silence. The returned pointer is into the caller's
  // buffer and holds until the next call with it.
  buffer.assign(512, 0.0f);
  const size_t from = std::min(index * 512, stream.size()), to = std::min(from + 512, stream.size());
  std::copy(stream.begin() + from, stream.begin() + to, buffer.begin());
  return buffer.data();
}

}  // namespace

std::vector<float> to_float(const std::vector<int16_t>& pcm) {
  std::vector<float> out(pcm.size());
  // Maps -32768 to -1.0 and 32767 to just below 1.0.
  for (size_t i = 0; i < pcm.size(); ++i) out[i] = static_cast<float>(pcm[i]) / 32768.0f;
  return out;
}

double time_detector(const std::string& vad_model, const std::vector<std::vector<float>>& streams,
                     int windows_per_call, int threads) {
  constexpr int kWindow = 512;
  whisper_vad_context_params params = varden::detector_context_params();
  if (threads > 0) params.n_threads = threads;
  double total = 0;
  for (const auto& stream : streams) {
    whisper_vad_context* vad = whisper_vad_init_from_file_with_params(vad_model.c_str(), params);
    if (vad == nullptr) throw std::runtime_error("cannot load " + vad_model);
    const size_t call = static_cast<size_t>(kWindow) * static_cast<size_t>(windows_per_call);
    std::vector<float> buffer(call, 0.0f);
    // Started after the context is loaded; the copying and zero filling in the loop are part of
    // the measured time.
    const Clock::time_point t0 = Clock::now();
    for (size_t pos = 0; pos < stream.size(); pos += call) {
      // With 4 windows per call, call is 2048; if 1300 samples are left, n is 1300 and padded is
      // 1536, so the library gets three windows, the last one partly zeros.
      const size_t n = std::min(call, stream.size() - pos);
      // Whole windows only, so a short tail is padded to one window.
      const size_t padded = (n + kWindow - 1) / kWindow * kWindow;
      std::copy(stream.begin() + pos, stream.begin() + pos + n, buffer.begin());
      std::fill(buffer.begin() + n, buffer.end(), 0.0f);
      if (!whisper_vad_detect_speech_no_reset(vad, buffer.data(), static_cast<int>(padded))) {
        whisper_vad_free(vad);
        throw std::runtime_error("detection failed");
      }
    }
    total += seconds(Clock::now() - t0);
    whisper_vad_free(vad);
  }
  return total;
}

// buffer_ is sized from per_call_, which works because the class declares per_call_ first; members
// are initialised in order of declaration.
DirectDetector::DirectDetector(const std::string& vad_model, int windows_per_call, int threads)
    : per_call_(static_cast<size_t>(windows_per_call)), buffer_(512 * per_call_, 0.0f) {
  whisper_vad_context_params params = varden::detector_context_params();
  if (threads > 0) params.n_threads = threads;
  vad_ = whisper_vad_init_from_file_with_params(vad_model.c_str(), params);
  if (vad_ == nullptr) throw std::runtime_error("cannot load " + vad_model);
}

DirectDetector::~DirectDetector() { whisper_vad_free(vad_); }

// Asking for 10 windows with 4 per call makes calls of 4, 4 and 2 and moves next_ on by 10. next_
// is kept between runs, so the same stream has to be passed each time. Past its end from equals to
// and the detector is fed zeros. Only the library call is timed, not the copying.
double DirectDetector::run(const std::vector<float>& stream, size_t windows) {
  double total = 0;
  while (windows > 0) {
    const size_t n = std::min(windows, per_call_);
    const size_t from = std::min(next_ * 512, stream.size());
    const size_t to = std::min((next_ + n) * 512, stream.size());
    std::copy(stream.begin() + from, stream.begin() + to, buffer_.begin());
    std::fill(buffer_.begin() + (to - from), buffer_.end(), 0.0f);
    const Clock::time_point t0 = Clock::now();
    if (!whisper_vad_detect_speech_no_reset(vad_, buffer_.data(), static_cast<int>(n * 512))) {
      throw std::runtime_error("detection failed");
    }
    total += seconds(Clock::now() - t0);
    next_ += n;
    windows -= n;
  }
  return total;
}

std::vector<double> time_windows(const std::string& vad_model, const std::vector<float>& stream, size_t windows,
                                 int threads) {
  Vad vad = make_vad(vad_model, threads);
  std::vector<float> buffer;
  std::vector<double> out;
  out.reserve(windows);
  for (size_t i = 0; i < windows; ++i) {
    const float* w = window_at(stream, i, buffer);
    const Clock::time_point t0 = Clock::now();
    if (!whisper_vad_detect_speech_no_reset(vad.get(), w, 512)) throw std::runtime_error("detection failed");
    out.push_back(seconds(Clock::now() - t0));
  }
  return out;
}

LiveDetection live_detector(const std::string& vad_model, const std::vector<float>& stream, int sources,
                            double seconds_of_audio, int threads) {
  std::vector<Vad> vads;
  for (int s = 0; s < sources; ++s) vads.push_back(make_vad(vad_model, threads));
  // A run of 60 s makes 1875 ticks; a fraction of a window at the end is dropped.
  const auto ticks = static_cast<size_t>(seconds_of_audio * 16000 / 512);
  std::vector<float> buffer;
  LiveDetection r;
  // Reserved before the clocks start, so that growing the vector does not add to cpu_seconds.
  r.latency.reserve(ticks * static_cast<size_t>(sources));
  const double cpu0 = process_cpu_seconds();
  const Clock::time_point start = Clock::now();
  for (size_t k = 0; k < ticks; ++k) {
    // Window k is due once its last sample would have been heard, at (k + 1) * 32 ms. The times
    // are counted from start, so delays do not add up: a late tick does not sleep and the loop
    // catches up.
    std::this_thread::sleep_until(start + std::chrono::microseconds((k + 1) * 32000));
    for (Vad& vad : vads) {
      const float* w = window_at(stream, k, buffer);
      const Clock::time_point t0 = Clock::now();
      if (!whisper_vad_detect_speech_no_reset(vad.get(), w, 512)) throw std::runtime_error("detection failed");
      // Covers the call alone; the wait behind the contexts served earlier in the same tick is not
      // in it.
      r.latency.push_back(seconds(Clock::now() - t0));
    }
  }
  r.cpu_seconds = process_cpu_seconds() - cpu0;
  r.wall_seconds = seconds(Clock::now() - start);
  return r;
}

double time_parsing(const std::vector<std::string>& lines) {
  std::vector<uint8_t> bytes;
  // The buffers are reserved before the clock starts and cleared per line, which keeps their
  // capacity, so the time goes to decoding and not to allocation. Four base64 characters carry
  // three bytes, hence 44000 / 4 * 3 = 33000.
  bytes.reserve(44000 / 4 * 3);
  std::vector<float> samples;
  samples.reserve(16512);
  // Being volatile, it forces a use of the decoded samples, so the compiler cannot drop the
  // conversion as dead work.
  volatile float sink = 0;
  const Clock::time_point t0 = Clock::now();
  for (const std::string& line : lines) {
    // The line without its line feed, as the line reader hands it on.
    const nlohmann::json message = varden::parse_message(std::string_view(line).substr(0, line.size() - 1));
    (void)varden::string_member(message, "source");
    (void)varden::integer(message, "sequence", varden::kMaxWireInteger);
    (void)varden::integer(message, "startSample", varden::kMaxWireInteger);
    const uint64_t count = varden::integer(message, "sampleCount", varden::kMaxBlockSamples);
    const std::string& pcm = varden::string_member(message, "pcm");
    bytes.clear();
    // Two bytes make a sample: a sampleCount of 1600 requires exactly 3200 bytes.
    if (!varden::decode_base64(pcm, bytes) || bytes.size() != 2 * count) throw std::runtime_error("bad line");
    samples.clear();
    for (size_t i = 0; i < bytes.size(); i += 2) {
      // Low byte first: 0x00 0x80 joins to 0x8000, which is -32768 and becomes -1.0.
      const auto s = static_cast<int16_t>(static_cast<uint16_t>(bytes[i]) | (static_cast<uint16_t>(bytes[i + 1]) << 8));
      samples.push_back(static_cast<float>(s) / 32768.0f);
    }
    sink = sink + samples[0];
  }
  return seconds(Clock::now() - t0);
}

Recognition time_recognition(const std::string& model, const std::vector<std::string>& names,
                             const std::vector<std::vector<float>>& streams,
                             const std::vector<Sentence>& sentences) {
  varden::Options options;
  options.model = model;
  options.language = "en";
  options.silence_ms = 500;
  const varden::SegmentationSettings settings =
      varden::segmentation_settings(options.silence_ms, whisper_vad_default_params());
  varden::SpeechContext context = varden::load_speech_model(model);
  const whisper_full_params params = varden::recognition_params(options);
  Recognition r;
  for (const Sentence& s : sentences) {
    // names and streams run in parallel. An unknown name gives names.size(), which the check below
    // turns into an error.
    const size_t index = static_cast<size_t>(std::find(names.begin(), names.end(), s.source) - names.begin());
    if (index >= streams.size()) throw std::runtime_error("sentence of unknown source " + s.source);
    const std::vector<float>& stream = streams[index];
    // The earliest of three bounds wins: with speech ended at 48000, 3200 pad samples, finalized
    // at 50000 and a longer stream, the cut is at 50000 and not at 51200.
    const uint64_t end = std::min<uint64_t>({s.ended + static_cast<uint64_t>(settings.pad_samples), s.finalized,
                                             stream.size()});
    const float* samples = stream.data() + s.started;
    const Clock::time_point t0 = Clock::now();
    if (whisper_full(context.get(), params, samples, static_cast<int>(end - s.started)) != 0) {
      throw std::runtime_error("whisper_full failed");
    }
    r.seconds += seconds(Clock::now() - t0);
    // Read after the clock has stopped, but before the next whisper_full replaces the context's
    // result.
    r.texts.push_back(varden::assemble_text(context.get()));
  }
  return r;
}

}  // namespace bench

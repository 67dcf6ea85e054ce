#include "audio_file.h"

#include <samplerate.h>
#include <sndfile.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace varden::transcribe {
namespace {

struct SndfileCloser {
  void operator()(SNDFILE* file) const { sf_close(file); }
};
using Sndfile = std::unique_ptr<SNDFILE, SndfileCloser>;

[[noreturn]] void fail(const std::string& path, const std::string& why) {
  throw std::runtime_error("cannot read audio file '" + path + "': " + why);
}

// Reads every frame; SF_INFO.frames is not trusted because some formats
// only estimate it.
template <typename Sample, typename Read>
std::vector<Sample> read_all(SNDFILE* file, int channels, Read read) {
  constexpr sf_count_t kChunkFrames = 65536;
  std::vector<Sample> out;
  for (;;) {
    size_t old_size = out.size();
    out.resize(old_size + kChunkFrames * channels);
    sf_count_t got = read(file, out.data() + old_size, kChunkFrames);
    out.resize(old_size + (got > 0 ? got : 0) * channels);
    if (got < kChunkFrames) break;
  }
  return out;
}

}  // namespace

std::vector<int16_t> read_audio_file(const std::string& path) {
  SF_INFO info{};
  Sndfile file(sf_open(path.c_str(), SFM_READ, &info));
  if (!file) fail(path, sf_strerror(nullptr));
  if (info.channels < 1 || info.samplerate < 1) fail(path, "no audio channels or no sample rate");

  if (info.channels == 1 && info.samplerate == kServiceSampleRate &&
      (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16) {
    // Already in the service's format: no conversion that could alter a sample.
    auto samples = read_all<short>(file.get(), 1, sf_readf_short);
    if (sf_error(file.get()) != SF_ERR_NO_ERROR) fail(path, sf_strerror(file.get()));
    return std::vector<int16_t>(samples.begin(), samples.end());
  }

  // libsndfile scales integer formats to [-1, 1) when reading floats.
  auto interleaved = read_all<float>(file.get(), info.channels, sf_readf_float);
  if (sf_error(file.get()) != SF_ERR_NO_ERROR) fail(path, sf_strerror(file.get()));
  const size_t frames = interleaved.size() / info.channels;

  std::vector<float> mono(frames);
  for (size_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    for (int c = 0; c < info.channels; ++c) sum += interleaved[f * info.channels + c];
    mono[f] = sum / static_cast<float>(info.channels);
  }
  interleaved = {};

  const size_t wanted = static_cast<size_t>(
      (static_cast<unsigned long long>(frames) * kServiceSampleRate + info.samplerate / 2) /
      info.samplerate);
  std::vector<float> resampled;
  if (info.samplerate == kServiceSampleRate) {
    resampled = std::move(mono);
  } else if (frames > 0) {
    // Room for the converter's rounding; the result is cut to `wanted` below.
    resampled.resize(wanted + 16);
    SRC_DATA data{};
    data.data_in = mono.data();
    data.input_frames = static_cast<long>(frames);
    data.data_out = resampled.data();
    data.output_frames = static_cast<long>(resampled.size());
    data.src_ratio = static_cast<double>(kServiceSampleRate) / info.samplerate;
    data.end_of_input = 1;
    int rc = src_simple(&data, SRC_SINC_MEDIUM_QUALITY, 1);
    if (rc != 0) fail(path, std::string("sample rate conversion failed: ") + src_strerror(rc));
    resampled.resize(static_cast<size_t>(data.output_frames_gen));
  }
  resampled.resize(wanted, 0.0f);  // pads the converter's last partial sample, if any

  std::vector<int16_t> out(resampled.size());
  // Scales by 32768 and clips to the 16-bit range; in chunks because the
  // function counts in int.
  constexpr size_t kChunk = size_t{1} << 20;
  for (size_t i = 0; i < out.size(); i += kChunk) {
    size_t n = std::min(kChunk, out.size() - i);
    src_float_to_short_array(resampled.data() + i, out.data() + i, static_cast<int>(n));
  }
  return out;
}

}  // namespace varden::transcribe

/*
 * Checks read_audio_file by writing small sound files with libsndfile, reading them back and
 * comparing the result with what the signal predicts. The tests cover length after resampling,
 * level after mixing to mono, exact samples when no conversion is needed, and the error text for
 * unreadable input. Most inputs are computed sample by sample through write_file. Paths carry the
 * running test's name, so tests that reuse a file name do not overwrite each other.
 */
#include "audio_file.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <numeric>

using varden::transcribe::read_audio_file;

namespace {

// Call this only from a running test: outside one, current_test_info() is null.
std::string temp_path(const std::string& name) {
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  return std::string(VARDEN_TEST_TMP) + "/audio_file_" + info->name() + "_" + name;
}

// Writes `frames` frames; `sample(frame, channel)` gives values in [-1, 1].
std::string write_file(const std::string& name, int format, int rate, int channels, long frames,
                       const std::function<float(long, int)>& sample) {
  const std::string path = temp_path(name);
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  // With no handle from the failed open, sf_strerror(nullptr) gives the library's last open error.
  if (!file) throw std::runtime_error(path + ": " + sf_strerror(nullptr));
  // Samples are interleaved: with two channels, frame 3 fills places 6 and 7. Zero frames leave a
  // file with no audio in it.
  std::vector<float> data(static_cast<size_t>(frames) * channels);
  for (long f = 0; f < frames; ++f)
    for (int c = 0; c < channels; ++c) data[f * channels + c] = sample(f, c);
  sf_writef_float(file, data.data(), frames);
  sf_close(file);
  return path;
}

// The range is half-open and must not be empty, or the mean divides by zero.
double rms(const std::vector<int16_t>& s, size_t from, size_t to) {
  double sum = 0;
  for (size_t i = from; i < to; ++i) sum += double(s[i]) * s[i];
  return std::sqrt(sum / double(to - from));
}

TEST(AudioFile, StereoAt44100BecomesMono16k) {
  const int rate = 44100;
  auto tone = [&](long f) { return 0.5f * std::sin(2 * M_PI * 440.0 * f / rate); };
  const std::string same = write_file("same.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, rate, 2, 66150,
                                      [&](long f, int) { return tone(f); });
  const auto mono = read_audio_file(same);
  ASSERT_EQ(mono.size(), 24000u);  // 1.5 s
  // A 0.5 sine keeps its level (RMS 0.5/sqrt(2) of full scale), away from the edges.
  EXPECT_NEAR(rms(mono, 1000, 23000), 0.5 / std::sqrt(2.0) * 32768, 200);

  // Channels are averaged: opposite channels cancel out.
  const std::string opposite = write_file("opposite.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, rate, 2,
                                          66150, [&](long f, int c) { return c ? -tone(f) : tone(f); });
  const auto silent = read_audio_file(opposite);
  ASSERT_EQ(silent.size(), 24000u);
  EXPECT_LT(rms(silent, 0, silent.size()), 2.0);
}

TEST(AudioFile, CommonFormatsAndRates) {
  struct Case {
    const char* name;
    int format, rate, channels;
    long frames;
    size_t samples;  // round(frames * 16000 / rate)
  };
  // The frame counts tell rounding from truncation: 4801 frames at 48000 give 1600.33, so 1600,
  // while 22051 at 22050 give 16000.73, so 16001. The empty file must give no samples rather than
  // an error.
  const Case cases[] = {
      {"a.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 48000, 1, 4801, 1600},
      {"b.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 22050, 2, 22051, 16001},
      {"c.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 16000, 1, 12345, 12345},
      {"d.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 8000, 1, 8000, 16000},
      {"e.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1, 0, 0},
  };
  for (const Case& c : cases) {
    const std::string path = write_file(c.name, c.format, c.rate, c.channels, c.frames,
                                        [](long f, int) { return 0.25f * std::sin(f * 0.05f); });
    EXPECT_EQ(read_audio_file(path).size(), c.samples) << c.name;
  }
}

TEST(AudioFile, ServiceFormatPassesThroughUnchanged) {
  // Both extremes and the values next to zero are here because scaling, clipping or a filter would
  // change them. They are written as shorts, since write_file would pass them through floats.
  std::vector<int16_t> pcm = {0, 1, -1, 32767, -32768, 12345, -23456};
  const std::string path = temp_path("exact.wav");
  SF_INFO info{};
  info.samplerate = 16000;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_TRUE(file);
  sf_write_short(file, pcm.data(), static_cast<sf_count_t>(pcm.size()));
  sf_close(file);
  EXPECT_EQ(read_audio_file(path), pcm);
}

TEST(AudioFile, UnreadableFilesNameTheFile) {
  const std::string text = temp_path("notes.wav");
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // read.
  std::ofstream(text) << "not audio at all\n";
  for (const std::string& path : {temp_path("missing.wav"), text}) {
    try {
      read_audio_file(path);
      ADD_FAILURE() << "read " << path;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("cannot read audio file '" + path + "'"),
                std::string::npos)
          << e.what();
    }
  }
}

}  // namespace

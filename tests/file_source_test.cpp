#include "input/file_source.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <numeric>

using varden::transcribe::FileSource;

namespace {

// Reads the whole source in blocks of `block` samples.
std::vector<int16_t> read_audio_file(const std::string& path, size_t block = 16000) {
  FileSource source("system", path);
  std::vector<int16_t> all, buffer(block);
  for (;;) {
    const size_t got = source.read(buffer.data(), block);
    all.insert(all.end(), buffer.begin(), buffer.begin() + static_cast<long>(got));
    if (got < block) break;
  }
  EXPECT_EQ(source.read(buffer.data(), block), 0u) << "a source that ended stays ended";
  return all;
}

std::string temp_path(const std::string& name) {
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  return std::string(VARDEN_TEST_TMP) + "/file_source_" + info->name() + "_" + name;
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
  if (!file) throw std::runtime_error(path + ": " + sf_strerror(nullptr));
  std::vector<float> data(static_cast<size_t>(frames) * channels);
  for (long f = 0; f < frames; ++f)
    for (int c = 0; c < channels; ++c) data[f * channels + c] = sample(f, c);
  sf_writef_float(file, data.data(), frames);
  sf_close(file);
  return path;
}

double rms(const std::vector<int16_t>& s, size_t from, size_t to) {
  double sum = 0;
  for (size_t i = from; i < to; ++i) sum += double(s[i]) * s[i];
  return std::sqrt(sum / double(to - from));
}

TEST(FileSource, StereoAt44100BecomesMono16k) {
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

TEST(FileSource, CommonFormatsAndRates) {
  struct Case {
    const char* name;
    int format, rate, channels;
    long frames;
    size_t samples;  // round(frames * 16000 / rate)
  };
  const Case cases[] = {
      {"a.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 48000, 1, 4801, 1600},
      {"b.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 22050, 2, 22051, 16001},
      {"c.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 16000, 1, 12345, 12345},
      {"d.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 8000, 1, 8000, 16000},
      {"e.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1, 0, 0},
      // A real MP3 passes the check that refuses raw samples taken for MPEG.
      {"f.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 44100, 2, 44100, 16000},
  };
  for (const Case& c : cases) {
    SF_INFO format{};
    format.format = c.format;
    format.samplerate = c.rate;
    format.channels = c.channels;
    // Debian's libsndfile reads all of them; one built without a format
    // would drop a case (MP3 is the only one the MPEG check must pass).
    ASSERT_TRUE(sf_format_check(&format)) << "libsndfile cannot write " << c.name;
    const std::string path = write_file(c.name, c.format, c.rate, c.channels, c.frames,
                                        [](long f, int) { return 0.25f * std::sin(f * 0.05f); });
    EXPECT_EQ(read_audio_file(path).size(), c.samples) << c.name;
  }
}

TEST(FileSource, ServiceFormatPassesThroughUnchanged) {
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

TEST(FileSource, UnreadableFilesNameTheFile) {
  const std::string text = temp_path("notes.wav");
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

// A file that breaks part-way: what came before it is handed out, then the
// read fails with the decoder's reason and the file's name, rather than the
// source ending early as if the file were shorter.
TEST(FileSource, ADecodingErrorPartWayFailsTheRead) {
  const std::string path = write_file("broken.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 48000, 1,
                                      4 * 48000, [](long f, int) { return 0.3f * std::sin(f * 0.05f); });
  {
    std::fstream io(path, std::ios::in | std::ios::out | std::ios::binary);
    io.seekg(0, std::ios::end);
    const long size = static_cast<long>(io.tellg());
    io.seekp(size / 2);
    for (long i = 0; i < 2000; ++i) io.put(static_cast<char>(i * 7));
  }
  FileSource source("system", path);
  std::vector<int16_t> buffer(16000);
  size_t before = 0;
  try {
    for (;;) {
      const size_t got = source.read(buffer.data(), buffer.size());
      before += got;
      if (got < buffer.size()) break;
    }
    ADD_FAILURE() << "read " << before << " samples to the end";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "cannot read audio file '" + path + "': Error : flac decoder lost sync.");
  }
  EXPECT_GE(before, 16000u);  // the first second at least, before the break
}

// The session asks for blocks of its own size; the samples must not depend
// on it (the converter keeps its state across reads).
TEST(FileSource, BlockSizeDoesNotChangeTheSamples) {
  const std::string path = write_file("tone.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, 100003,
                                      [](long f, int c) { return 0.3f * std::sin(f * (c ? 0.01f : 0.02f)); });
  const auto whole = read_audio_file(path, 16000);
  ASSERT_EQ(whole.size(), 33334u);
  for (size_t block : {1u, 511u, 4096u, 40000u}) EXPECT_EQ(read_audio_file(path, block), whole) << block;
}

// Files the decoder cannot read cleanly are refused with a reason, never
// decoded into noise.
TEST(FileSource, RefusesWhatIsNotAudio) {
  std::vector<int16_t> pcm(16000);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(3000 * std::sin(i * 0.05));
  auto raw = [&](const std::string& name, std::vector<int16_t> samples) {
    const std::string path = temp_path(name);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * 2));
    return path;
  };
  // Near silence first, as a recording starts: its first bytes, FF FF, are
  // the sync word of an MPEG frame, and the decoder finds "frames" in it.
  std::vector<int16_t> quiet_start = pcm;
  uint32_t x = 12345;
  for (size_t i = 0; i < 8000; ++i) {
    x = x * 1103515245u + 12345u;
    quiet_start[i] = static_cast<int16_t>(int((x >> 16) % 3) - 1);
  }
  quiet_start[0] = -1;
  quiet_start[1] = 0;
  struct Case {
    std::string path, reason;
  };
  const Case cases[] = {
      {raw("plain.raw", pcm), "Format not recognised"},
      {raw("quiet-start.raw", quiet_start), "Format not recognised"},
      {std::string(VARDEN_TEST_TMP), "it is a directory"},
      {temp_path("missing.wav"), "No such file or directory"},
  };
  for (const Case& c : cases) {
    try {
      FileSource source("system", c.path);
      ADD_FAILURE() << "opened " << c.path;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("cannot read audio file '" + c.path + "': " + c.reason),
                std::string::npos)
          << e.what();
    }
  }
}

}  // namespace

#include "input/file_source.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <numeric>
#include <thread>

using varden::transcribe::FileSource;

namespace {

// Reads the whole source in blocks of `block` samples; `cut` gets what the
// source says about being cut short.
std::vector<int16_t> read_audio_file(const std::string& path, size_t block = 16000,
                                     std::string* cut = nullptr) {
  FileSource source("system", path);
  std::vector<int16_t> all, buffer(block);
  for (;;) {
    const size_t got = source.read(buffer.data(), block);
    all.insert(all.end(), buffer.begin(), buffer.begin() + static_cast<long>(got));
    if (got < block) break;
  }
  EXPECT_EQ(source.read(buffer.data(), block), 0u) << "a source that ended stays ended";
  if (cut) *cut = source.cut_short();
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

// Whether this libsndfile can write the format (a build without MP3 cannot).
bool can_write(int format, int rate, int channels) {
  SF_INFO info{};
  info.format = format;
  info.samplerate = rate;
  info.channels = channels;
  return sf_format_check(&info);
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
    // Debian's libsndfile reads all of them; one built without a format
    // would drop a case (MP3 is the only one the MPEG check must pass).
    ASSERT_TRUE(can_write(c.format, c.rate, c.channels)) << "libsndfile cannot write " << c.name;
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
// Damage in the middle of a file (not a cut): what decodes before it is
// read, then the source ends there and says where and why.
TEST(FileSource, ADecodingErrorPartWayEndsTheSourceThere) {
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
  for (;;) {
    const size_t got = source.read(buffer.data(), buffer.size());
    before += got;
    if (got < buffer.size()) break;
  }
  EXPECT_GE(before, 16000u);  // the first second at least, before the break
  EXPECT_LT(before, 4u * 16000u);
  const std::string why = source.cut_short();
  EXPECT_NE(why.find("audio file '" + path + "' is cut short: reading stopped at 00:0"), std::string::npos)
      << why;
  EXPECT_NE(why.find("flac decoder lost sync"), std::string::npos) << why;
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

namespace {

// Copies a file into a pipe or FIFO from a thread of its own, as `cat`
// would; a reader that goes away ends the copy.
class Feeder {
 public:
  Feeder(const std::string& file, int fd, std::string fifo = "")
      : thread_([file, fd, fifo] {
          signal(SIGPIPE, SIG_IGN);
          const int to = fifo.empty() ? fd : ::open(fifo.c_str(), O_WRONLY);
          std::ifstream in(file, std::ios::binary);
          char buffer[3000];  // an odd size: reads never line up with the format's blocks
          while (to >= 0 && in) {
            in.read(buffer, sizeof buffer);
            if (::write(to, buffer, static_cast<size_t>(in.gcount())) < 0) break;
          }
          if (to >= 0) ::close(to);
        }) {}
  ~Feeder() { thread_.join(); }

 private:
  std::thread thread_;
};

// The whole source read from `file` through standard input ("-") or a FIFO.
std::vector<int16_t> read_piped(const std::string& file, bool fifo, const std::string& suffix = "",
                                std::string* cut = nullptr) {
  if (fifo) {
    const std::string path = temp_path("fifo");
    ::unlink(path.c_str());
    if (mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
    Feeder feeder(file, -1, path);
    return read_audio_file(path + suffix, 16000, cut);
  }
  int p[2];
  if (pipe(p) != 0) throw std::runtime_error("pipe");
  const int saved = dup(STDIN_FILENO);
  dup2(p[0], STDIN_FILENO);
  ::close(p[0]);
  Feeder feeder(file, p[1]);
  std::vector<int16_t> samples;
  try {
    samples = read_audio_file("-" + suffix, 16000, cut);
  } catch (...) {
    dup2(saved, STDIN_FILENO);
    ::close(saved);
    throw;
  }
  dup2(saved, STDIN_FILENO);  // also lets a writer that is not done see the end
  ::close(saved);
  return samples;
}

// Every format through standard input and through a FIFO gives exactly the
// samples of the same file: the decoder's look at the header, its steps
// back and its jumps to the end of a long file included (the WAV is longer
// than the bytes kept from the start of a pipe).
TEST(FileSource, PipesGiveWhatTheFileGives) {
  struct Case {
    const char* name;
    int format, rate, channels;
    long frames;
  };
  const Case cases[] = {
      {"long.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2, 44100 * 15},
      {"service.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16000, 1, 40000},
      {"a.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 48000, 2, 48000 * 4},
      {"a.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 44100, 2, 44100 * 4},
      {"a.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 44100, 2, 44100 * 4},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(can_write(c.format, c.rate, c.channels)) << "libsndfile cannot write " << c.name;
    const std::string path = write_file(c.name, c.format, c.rate, c.channels, c.frames, [](long f, int ch) {
      return 0.3f * std::sin(f * (ch ? 0.011f : 0.017f)) * std::sin(f * 0.00007f);
    });
    const auto whole = read_audio_file(path);
    ASSERT_GT(whole.size(), 30000u) << c.name;
    EXPECT_EQ(read_piped(path, false), whole) << c.name << " through standard input";
    EXPECT_EQ(read_piped(path, true), whole) << c.name << " through a FIFO";
  }
}

std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What works as a file works through a pipe when the audio lies far behind
// the start: a WAV with a 3 MiB JUNK chunk before its data chunk, an MP3
// behind 3 MB of ID3 tag (cover art, as podcasts carry). Beyond what a pipe
// keeps, a decoder that goes back is told so, with the limits.
TEST(FileSource, PipesReadPastLargeChunksBeforeTheAudio) {
  auto sample = [](long f, int ch) { return 0.3f * std::sin(f * (ch ? 0.011f : 0.017f)); };
  auto le32 = [](uint32_t v) {
    std::string out;
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
  };
  const size_t junk = 3u << 20;
  std::string wav = read_bytes(write_file("plain.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2, 44100 * 3, sample));
  ASSERT_EQ(wav.substr(36, 4), "data");
  wav.insert(36, "JUNK" + le32(static_cast<uint32_t>(junk)) + std::string(junk, '\0'));
  wav.replace(4, 4, le32(static_cast<uint32_t>(wav.size() - 8)));
  const std::string junk_wav = temp_path("junk.wav");
  std::ofstream(junk_wav, std::ios::binary) << wav;

  ASSERT_TRUE(can_write(SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 44100, 2));
  const std::string mp3 = read_bytes(write_file("plain.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 44100, 2, 44100 * 3, sample));
  const uint32_t tag = 3000000;  // padding after the header: a valid, empty ID3v2.4 tag
  std::string id3 = "ID3\x04";
  id3 += '\0';
  id3 += '\0';
  for (int shift : {21, 14, 7, 0}) id3 += static_cast<char>((tag >> shift) & 0x7F);
  const std::string tagged_mp3 = temp_path("tagged.mp3");
  std::ofstream(tagged_mp3, std::ios::binary) << id3 << std::string(tag, '\0') << mp3;

  for (const std::string& path : {junk_wav, tagged_mp3}) {
    const auto whole = read_audio_file(path);
    ASSERT_GT(whole.size(), 40000u) << path;
    EXPECT_EQ(read_piped(path, false), whole) << path << " through standard input";
    EXPECT_EQ(read_piped(path, true), whole) << path << " through a FIFO";
  }
}

// An MP3 whose LAME header gives the encoder's delay and padding starts and
// ends where the same audio as WAV does: a click lands on the same sample,
// and the length is the same.
TEST(FileSource, Mp3TimesAreThoseOfTheSameAudioAsWav) {
  auto click = [](long f, int) { return f >= 8000 && f < 8040 ? 0.6f : 0.0f; };
  auto first_loud = [](const std::vector<int16_t>& s) {
    return std::find_if(s.begin(), s.end(), [](int16_t x) { return std::abs(x) > 5000; }) - s.begin();
  };
  const int formats[] = {SF_FORMAT_WAV | SF_FORMAT_PCM_16, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III};
  for (const auto& [rate, channels] : {std::pair{16000, 1}, std::pair{44100, 2}}) {
    SCOPED_TRACE(rate);
    std::vector<int16_t> got[2];
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(can_write(formats[i], rate, channels));
      got[i] = read_audio_file(write_file(std::string("click") + (i ? ".mp3" : ".wav"), formats[i], rate,
                                          channels, 2 * rate, [&](long f, int c) {
                                            return click(f * 16000 / rate, c);
                                          }));
    }
    EXPECT_EQ(got[1].size(), got[0].size());
    EXPECT_NEAR(first_loud(got[1]), first_loud(got[0]), 2);
  }
}

std::string cut_copy(const std::string& path, const std::string& name, double keep) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(std::istreambuf_iterator<char>(in), {});
  const std::string cut = temp_path(name);
  std::ofstream(cut, std::ios::binary) << bytes.substr(0, static_cast<size_t>(bytes.size() * keep));
  return cut;
}

// A file cut short gives what can be read of it, the same as the start of
// the whole file, and says where reading stopped; a whole file says nothing.
TEST(FileSource, CutFilesGiveWhatCanBeRead) {
  auto sample = [](long f, int) { return 0.4f * std::sin(f * 0.013f) * std::sin(f * 0.0002f); };
  struct Case {
    const char* name;
    int format;
    const char* reason;
  };
  const Case cases[] = {
      {"cut.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, "the rest is missing"},
      {"cut.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, "flac"},
  };
  for (const Case& c : cases) {
    const std::string whole_path = write_file(c.name, c.format, 16000, 1, 160000, sample);
    const auto whole = read_audio_file(whole_path);
    ASSERT_EQ(whole.size(), 160000u);
    FileSource full("system", whole_path);
    std::vector<int16_t> buffer(200000);
    EXPECT_EQ(full.read(buffer.data(), buffer.size()), 160000u);
    EXPECT_EQ(full.cut_short(), "") << c.name;

    const std::string cut = cut_copy(whole_path, std::string("half-") + c.name, 0.5);
    for (bool piped : {false, true}) {
      std::vector<int16_t> got;
      std::string why;
      if (piped) {
        got = read_piped(cut, false);
      } else {
        FileSource source("system", cut);
        got.resize(source.read(buffer.data(), buffer.size()));
        std::copy_n(buffer.begin(), got.size(), got.begin());
        why = source.cut_short();
        EXPECT_NE(why.find("audio file '" + cut + "' is cut short: reading stopped at 00:0"),
                  std::string::npos) << why;
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
      }
      EXPECT_GT(got.size(), 60000u) << c.name << (piped ? " piped" : "");
      EXPECT_LT(got.size(), 82000u) << c.name << (piped ? " piped" : "");
      EXPECT_TRUE(std::equal(got.begin(), got.end(), whole.begin())) << c.name;
    }
  }

}

// A WAV written as a stream, by a writer that does not know its length,
// carries a placeholder for its sizes: each common writer's own, as it
// writes them into a pipe. Through a pipe such a WAV is a stream without a
// length, never a cut file. A file with a placeholder other than 0 and
// 0xFFFFFFFF is taken at its word, and so is a real size through a pipe.
TEST(FileSource, StreamedWavsWithoutALengthAreNotCut) {
  const struct {
    const char* writer;
    uint32_t riff, data;
    bool cut_as_file, cut_piped;
  } cases[] = {
      {"sox -t wav -, espeak-ng --stdout", 0x7FFFF024, 0x7FFFF000, true, false},
      {"arecord -t wav -", 0x80000024, 0x80000000, true, false},
      {"ffmpeg -f wav -", 0xFFFFFFFF, 0xFFFFFFFF, false, false},
      {"a real size, beyond the end", 36 + 40000, 40000, true, true},
  };
  const uint32_t frames = 8000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.writer);
    auto le = [](std::string& out, uint32_t v, int bytes) {
      for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    std::string wav = "RIFF";
    le(wav, c.riff, 4);
    wav += "WAVEfmt ";
    le(wav, 16, 4);
    le(wav, 1, 2);          // PCM
    le(wav, 1, 2);          // mono
    le(wav, 16000, 4);      // rate
    le(wav, 32000, 4);      // bytes per second
    le(wav, 2, 2);          // bytes per frame
    le(wav, 16, 2);         // bits
    wav += "data";
    le(wav, c.data, 4);
    for (uint32_t i = 0; i < frames; ++i) le(wav, static_cast<uint32_t>(i * 37) & 0x3FFF, 2);
    const std::string path = temp_path("stream.wav");
    std::ofstream(path, std::ios::binary) << wav;

    std::string cut;
    EXPECT_EQ(read_audio_file(path, 16000, &cut).size(), frames);
    EXPECT_EQ(!cut.empty(), c.cut_as_file) << cut;
    for (bool fifo : {false, true}) {
      EXPECT_EQ(read_piped(path, fifo, "", &cut).size(), frames);
      EXPECT_EQ(!cut.empty(), c.cut_piped) << (fifo ? "FIFO: " : "pipe: ") << cut;
    }
  }
}

// One channel of a stereo file as a source, by name or by number; a name
// that exists as given is taken whole, colon and all.
TEST(FileSource, OneChannelOfAFile) {
  auto left = [](long f) { return 0.5f * std::sin(f * 0.02f); };
  auto right = [](long f) { return 0.25f * std::sin(f * 0.031f); };
  const std::string call = write_file("call.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16000, 2, 20000,
                                      [&](long f, int c) { return c ? right(f) : left(f); });
  const auto l = read_audio_file(write_file("left.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16000, 1,
                                            20000, [&](long f, int) { return left(f); }));
  const auto r = read_audio_file(write_file("right.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16000, 1,
                                            20000, [&](long f, int) { return right(f); }));
  ASSERT_NE(l, r);
  EXPECT_EQ(read_audio_file(call + ":left"), l);
  EXPECT_EQ(read_audio_file(call + ":1"), l);
  EXPECT_EQ(read_audio_file(call + ":right"), r);
  EXPECT_EQ(read_audio_file(call + ":2"), r);
  EXPECT_EQ(read_piped(call, false, ":right"), r);
  EXPECT_EQ(read_piped(call, true, ":left"), l);

  // A channel that is not there, or not a channel name, beside a file that
  // is: said as such, not as a missing file.
  const std::string hint = "; for one channel of " + call + ", add :left, :right or :N, N from 1";
  const std::pair<std::string, std::string> refused[] = {
      {":3", "cannot read audio file '" + call + "': it has 2 channels, no channel 3"},
      {":0", "cannot read audio file '" + call + ":0': No such file or directory" + hint},
      {":middle", "cannot read audio file '" + call + ":middle': No such file or directory" + hint},
  };
  for (const auto& [suffix, message] : refused) {
    try {
      FileSource source("system", call + suffix);
      ADD_FAILURE() << "opened " << suffix;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }

  const std::string colon = temp_path("odd:left");
  std::filesystem::copy_file(call, colon, std::filesystem::copy_options::overwrite_existing);
  const auto mix = read_audio_file(call);
  ASSERT_NE(mix, l);
  EXPECT_EQ(read_audio_file(colon), mix);
}

}  // namespace

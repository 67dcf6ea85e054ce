#include "output/recorded_source.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <filesystem>

using varden::transcribe::AudioSource;
using varden::transcribe::RecordedSource;

namespace {

// A source of the given samples, read in whatever blocks are asked for.
class Samples final : public AudioSource {
 public:
  Samples(std::string name, std::vector<int16_t> samples) : name_(std::move(name)), samples_(std::move(samples)) {}
  const std::string& name() const override { return name_; }
  size_t read(int16_t* out, size_t count) override {
    const size_t n = std::min(count, samples_.size() - at_);
    std::copy_n(samples_.begin() + static_cast<long>(at_), n, out);
    at_ += n;
    return n;
  }
  std::string cut_short() const override { return "cut"; }

 private:
  std::string name_;
  std::vector<int16_t> samples_;
  size_t at_ = 0;
};

std::vector<int16_t> read_wav(const std::string& path, SF_INFO& info) {
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (!file) return {};
  std::vector<int16_t> samples(static_cast<size_t>(info.frames));
  sf_read_short(file, samples.data(), info.frames);
  sf_close(file);
  return samples;
}

std::string fresh_dir(const std::string& name) {
  const std::string dir = std::string(VARDEN_TEST_TMP) + "/recorded_source_" + name;
  std::filesystem::remove_all(dir);
  return dir;
}

// Each source's file holds what was read, as 16 kHz mono 16-bit; a second
// run in the same second gets files of its own; the source itself is
// passed through unchanged.
TEST(RecordedSource, KeepsWhatWasReadInFilesOfItsOwn) {
  const std::string dir = fresh_dir("keeps");
  const std::vector<int16_t> a = {1, -2, 32767, -32768, 5, 6, 7}, b = {9, 8};
  for (int run = 0; run < 2; ++run) {
    Samples system("system", a), microphone("microphone", b);
    std::vector<AudioSource*> sources = {&system, &microphone};
    auto recorded = RecordedSource::wrap(sources, dir);
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(sources[0], recorded[0].get());
    EXPECT_EQ(recorded[0]->name(), "system");
    EXPECT_EQ(recorded[0]->cut_short(), "cut");
    int16_t block[3];
    std::vector<int16_t> got;
    for (size_t n; (n = recorded[0]->read(block, 3)) > 0;) got.insert(got.end(), block, block + n);
    EXPECT_EQ(got, a);
    EXPECT_EQ(recorded[1]->read(block, 3), 2u);
    const std::string first = recorded[0]->path();
    EXPECT_EQ(first.rfind(dir + "/system-", 0), 0u) << first;
    recorded.clear();
    SF_INFO info{};
    EXPECT_EQ(read_wav(first, info), a);
    EXPECT_EQ(info.samplerate, 16000);
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  }
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) files += entry.is_regular_file();
  EXPECT_EQ(files, 4u);
}

// A file that cannot be made is an error naming it, and then no source
// keeps a file: all of them or none.
TEST(RecordedSource, AFileThatCannotBeMadeIsAnError) {
  const std::string dir = fresh_dir("refused");
  Samples system("system", {1});
  std::vector<AudioSource*> one = {&system};
  EXPECT_THROW(RecordedSource::wrap(one, dir + "/no/such"), std::runtime_error);

  Samples nowhere("no/such", {2});  // a name whose file would be in a missing folder
  std::vector<AudioSource*> both = {&system, &nowhere};
  try {
    RecordedSource::wrap(both, dir);
    ADD_FAILURE() << "recorded into a missing folder";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("cannot record into " + dir + "/no/such-"), std::string::npos)
        << e.what();
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  EXPECT_EQ(both[0], &system);
}

}  // namespace

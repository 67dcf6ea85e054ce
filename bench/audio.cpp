/*
 * Reads and writes 16 kHz mono speech, loads a directory of transcribed clips, strings clips into
 * one long recording and scores recognised words against a reference. load_clips takes a clip's
 * audio through read_wav and its transcript through normalise_words; build_recording then appends
 * audio and words in the same order, so the word list follows what is heard. word_error_rate
 * compares words exactly, so a hypothesis has to pass through normalise_words too before it is
 * scored. Files that cannot be opened, other formats and short writes end in std::runtime_error.
 */
#include "bench/audio.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <sndfile.h>

namespace bench {

std::vector<int16_t> read_wav(const std::string& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  // There is no handle after a failed open, so the reason is asked for with a null one.
  if (file == nullptr) throw std::runtime_error("cannot open " + path + ": " + sf_strerror(nullptr));
  if (info.samplerate != kSampleRate || info.channels != 1) {
    sf_close(file);
    throw std::runtime_error(path + " is not 16 kHz mono");
  }
  std::vector<int16_t> samples(static_cast<size_t>(info.frames));
  const sf_count_t n = sf_read_short(file, samples.data(), info.frames);
  sf_close(file);
  // info.frames is what the header announces; the resize drops the zeros left over when fewer
  // samples could be read. In mono one frame is one sample, so both counts share a unit.
  samples.resize(static_cast<size_t>(n));
  return samples;
}

void write_wav(const std::string& path, const std::vector<int16_t>& samples) {
  SF_INFO info{};
  info.samplerate = kSampleRate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) throw std::runtime_error("cannot write " + path + ": " + sf_strerror(nullptr));
  const auto n = static_cast<sf_count_t>(samples.size());
  const sf_count_t written = sf_write_short(file, samples.data(), n);
  sf_close(file);
  if (written != n) throw std::runtime_error("short write to " + path);
}

std::vector<Clip> load_clips(const std::string& dir) {
  std::ifstream tsv(dir + "/transcripts.tsv");
  if (!tsv) throw std::runtime_error("cannot read " + dir + "/transcripts.tsv");
  std::vector<Clip> clips;
  std::string line;
  while (std::getline(tsv, line)) {
    const auto tab = line.find('\t');
    // Lines without a tab and the header line are skipped, so a clip's name must not begin with
    // "file".
    if (tab == std::string::npos || line.compare(0, 4, "file") == 0) continue;
    Clip clip;
    clip.file = line.substr(0, tab);
    clip.words = normalise_words(line.substr(tab + 1));
    clip.samples = read_wav(dir + "/" + clip.file);
    clips.push_back(std::move(clip));
  }
  if (clips.empty()) throw std::runtime_error("no clips in " + dir);
  return clips;
}

Recording build_recording(const std::vector<Clip>& clips, double seconds, double gap_min_s,
                          double gap_max_s, std::mt19937& rng) {
  Recording r;
  std::uniform_real_distribution<double> gap(gap_min_s, gap_max_s);
  std::vector<size_t> order(clips.size());
  const auto target = static_cast<size_t>(seconds * kSampleRate);
  while (r.samples.size() < target) {
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    for (size_t i : order) {
      // Checked before each clip and not inside it, so the recording can pass the target by up to
      // one clip and its gap, but no clip is cut.
      if (r.samples.size() >= target) break;
      const Clip& clip = clips[i];
      r.samples.insert(r.samples.end(), clip.samples.begin(), clip.samples.end());
      r.words.insert(r.words.end(), clip.words.begin(), clip.words.end());
      r.samples.resize(r.samples.size() + static_cast<size_t>(gap(rng) * kSampleRate), 0);
    }
  }
  r.samples.resize(r.samples.size() + 2 * kSampleRate, 0);
  return r;
}

std::vector<std::string> normalise_words(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  std::string token;
  while (in >> token) {
    std::string word;
    for (unsigned char c : token) {
      // "Don't," becomes "don't", and a token such as "--" ends up empty and is dropped below. The
      // unsigned char keeps bytes above 127 in the range std::isalnum accepts.
      if (std::isalnum(c) || c == '\'') word += static_cast<char>(std::tolower(c));
    }
    if (!word.empty()) words.push_back(word);
  }
  return words;
}

double word_error_rate(const std::vector<std::string>& reference,
                       const std::vector<std::string>& hypothesis) {
  if (reference.empty()) return hypothesis.empty() ? 0.0 : 1.0;
  // Two rows of the edit-distance table are enough.
  std::vector<size_t> prev(hypothesis.size() + 1), cur(hypothesis.size() + 1);
  for (size_t j = 0; j <= hypothesis.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= reference.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= hypothesis.size(); ++j) {
      const size_t sub = prev[j - 1] + (reference[i - 1] == hypothesis[j - 1] ? 0 : 1);
      cur[j] = std::min({sub, prev[j] + 1, cur[j - 1] + 1});
    }
    // After the swap the finished row is in prev, which is why the result is read from there. "a b
    // c" against "a x c d" ends at 2 (one substitution, one insertion), a rate of 2 / 3.
    std::swap(prev, cur);
  }
  return static_cast<double>(prev[hypothesis.size()]) / static_cast<double>(reference.size());
}

}  // namespace bench

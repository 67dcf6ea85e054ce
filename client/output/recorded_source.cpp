/*
 * Puts a recording wrapper around each audio source, so that reading from the wrapper also writes
 * the samples to a WAV file. wrap() builds the wrappers first and only then swaps them into the
 * caller's list. A wrapper refers to its original source without owning it, so the original must
 * live as long as the wrapper is read.
 */
#include "output/recorded_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace varden::transcribe {

std::vector<std::unique_ptr<RecordedSource>> RecordedSource::wrap(
    std::vector<AudioSource*>& sources, const std::string& dir) {
  if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST)
    throw std::runtime_error("cannot record into " + dir + ": " + std::strerror(errno));
  // One time for every source of the run, so that their files go together.
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  std::vector<std::unique_ptr<RecordedSource>> out;
  try {
    for (AudioSource* s : sources)
      out.push_back(std::make_unique<RecordedSource>(
          *s, dir + "/" + s->name() + "-" + stamp + "-" + std::to_string(getpid())));
  } catch (...) {
    // Unlinking works while the files are still open; the wrappers close them afterwards, when
    // `out` is destroyed.
    for (const auto& r : out) ::unlink(r->path().c_str());  // all of them or none
    throw;
  }
  // Done last, so an exception above leaves the caller's pointers as they were.
  for (size_t i = 0; i < out.size(); ++i) sources[i] = out[i].get();
  return out;
}

RecordedSource::RecordedSource(AudioSource& inner, const std::string& path) : inner_(inner) {
  int fd = -1;
  // O_EXCL makes the check for an existing name and the creation one step, so two runs cannot take
  // the same file. A taken "a.wav" leads to "a-2.wav", then "a-3.wav"; any error other than EEXIST
  // ends the loop.
  for (int n = 1; fd < 0; ++n) {
    path_ = path + (n > 1 ? "-" + std::to_string(n) : "") + ".wav";
    fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST)
      throw std::runtime_error("cannot record into " + path_ + ": " + std::strerror(errno));
  }
  SF_INFO info{};
  info.samplerate = kServiceSampleRate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  file_ = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
  if (!file_) {
    ::close(fd);
    throw std::runtime_error("cannot record into " + path_ + ": " + sf_strerror(nullptr));
  }
  // The header is rewritten after every write, so the file is whole at
  // every block boundary.
  sf_command(file_, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
}

RecordedSource::~RecordedSource() {
  if (file_) sf_close(file_);
}

size_t RecordedSource::read(int16_t* out, size_t count) {
  // The samples are recorded before they are returned, so a failed write throws and the caller
  // never gets a block that the file lacks.
  const size_t got = inner_.read(out, count);
  if (got > 0 &&
      sf_write_short(file_, out, static_cast<sf_count_t>(got)) != static_cast<sf_count_t>(got))
    throw std::runtime_error("cannot write the recording " + path_ + ": " + sf_strerror(file_));
  return got;
}

}  // namespace varden::transcribe

#include "output/output_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace varden::transcribe {
namespace {

// The temporary file's name for remove_unfinished: a fixed buffer, because a
// signal handler may read it at any time.
char unfinished[4096];

std::string describe(const std::string& where, int err) {
  return "cannot write " + where + ": " + std::strerror(err);
}

}  // namespace

OutputFile::OutputFile() = default;

OutputFile::OutputFile(const std::string& path) : path_(path) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    throw std::runtime_error("cannot write " + path + ": it is a directory");
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string name = dir + "." + base + ".XXXXXX";
  if (name.size() >= sizeof unfinished)
    throw std::runtime_error("cannot write " + path + ": the name is too long");
  fd_ = mkostemp(name.data(), O_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error(describe(path, errno));
  temporary_ = name;
  // The file gets the permissions a newly created one would.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd_, 0666 & ~mask);
  std::memcpy(unfinished, name.c_str(), name.size() + 1);
}

OutputFile::~OutputFile() {
  if (path_.empty()) return;
  if (fd_ >= 0) close(fd_);
  if (!committed_) {
    unlink(temporary_.c_str());
    unfinished[0] = '\0';
  }
}

void OutputFile::write(const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      throw WriteError(describe(path_.empty() ? "the output" : path_, err),
                       path_.empty() && err == EPIPE);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

bool OutputFile::reader_gone() const {
  if (!path_.empty()) return false;
  // A pipe without a reader polls as an error, a socket as hung up; other
  // kinds of output never do.
  pollfd fd{fd_, 0, 0};
  return poll(&fd, 1, 0) == 1 && (fd.revents & (POLLERR | POLLHUP)) != 0;
}

void OutputFile::commit() {
  if (path_.empty() || committed_) return;
  if (fsync(fd_) != 0) throw WriteError(describe(path_, errno), false);
  if (close(fd_) != 0) {
    fd_ = -1;
    throw WriteError(describe(path_, errno), false);
  }
  fd_ = -1;
  if (rename(temporary_.c_str(), path_.c_str()) != 0) throw WriteError(describe(path_, errno), false);
  committed_ = true;
  unfinished[0] = '\0';
}

void OutputFile::remove_unfinished() {
  if (unfinished[0] != '\0') unlink(unfinished);
}

}  // namespace varden::transcribe

#include "output/output_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace varden::transcribe {
namespace {

// The temporary file's name for remove_unfinished: a fixed buffer, because a
// signal handler may read it at any time.
char unfinished[4096];

std::string describe(const std::string& where, int err) {
  return "cannot write " + where + ": " + std::strerror(err);
}

bool starts_with(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// The descriptor N of this process that `link` stands for (/dev/fd/N,
// /proc/self/fd/N, /proc/PID/fd/N of this process), or -1.
int own_descriptor(const std::string& link) {
  std::string rest;
  for (const std::string prefix :
       {std::string("/dev/fd/"), std::string("/proc/self/fd/"),
        "/proc/" + std::to_string(getpid()) + "/fd/"}) {
    if (starts_with(link, prefix)) rest = link.substr(prefix.size());
  }
  if (rest.empty() || rest.find_first_not_of("0123456789") != std::string::npos ||
      rest.size() > 9)
    return -1;
  return std::atoi(rest.c_str());
}

// What the user's path names.
struct Target {
  enum class Kind { file, open_descriptor, other } kind = Kind::file;
  std::string file;  // kind file: the regular file, symlinks followed (it may not exist yet)
  mode_t mode = 0;   // kind file: the mode the written file gets
  int descriptor = -1;  // kind open_descriptor
};

Target resolve(const std::string& path) {
  Target t;
  std::string p = path;
  for (int links = 0;; ++links) {
    struct stat st {};
    if (lstat(p.c_str(), &st) != 0) {
      if (errno != ENOENT) throw std::runtime_error(describe(path, errno));
      // A new file (also where a dangling symlink points): the permissions
      // a newly created one would get.
      const mode_t mask = umask(0);
      umask(mask);
      t.file = p;
      t.mode = 0666 & ~mask;
      return t;
    }
    if (S_ISLNK(st.st_mode)) {
      if (links == 40) throw std::runtime_error(describe(path, ELOOP));
      // /dev/stdout, /dev/fd/N and the like name a file this process has
      // open, not a path: writing goes to that open file, where it is.
      t.descriptor = own_descriptor(p);
      if (t.descriptor >= 0) {
        t.kind = Target::Kind::open_descriptor;
        return t;
      }
      if (starts_with(p, "/proc/")) {
        t.kind = Target::Kind::other;
        return t;
      }
      char link[PATH_MAX];
      const ssize_t n = readlink(p.c_str(), link, sizeof link - 1);
      if (n < 0) throw std::runtime_error(describe(path, errno));
      const std::string to(link, static_cast<size_t>(n));
      const size_t slash = p.rfind('/');
      p = to[0] == '/' || slash == std::string::npos ? to : p.substr(0, slash + 1) + to;
      continue;
    }
    if (S_ISDIR(st.st_mode)) throw std::runtime_error("cannot write " + path + ": it is a directory");
    if (!S_ISREG(st.st_mode)) {
      t.kind = Target::Kind::other;
      return t;
    }
    t.file = p;
    t.mode = st.st_mode & 07777;
    return t;
  }
}

}  // namespace

OutputFile::OutputFile() = default;

OutputFile::OutputFile(const std::string& path) : path_(path) {
  const Target target = resolve(path);
  if (target.kind == Target::Kind::open_descriptor) {
    fd_ = fcntl(target.descriptor, F_DUPFD_CLOEXEC, 3);
    if (fd_ < 0) throw std::runtime_error(describe(path, errno));
    return;
  }
  if (target.kind == Target::Kind::other) {
    // A FIFO blocks here until its reader opens it, as a shell's
    // redirection does.
    fd_ = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0) throw std::runtime_error(describe(path, errno));
    return;
  }
  target_ = target.file;
  const size_t slash = target_.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : target_.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
  struct stat st {};
  if (stat(target_.c_str(), &st) == 0) {
    // An existing file must be one this user could overwrite with a shell's
    // redirection; opening it without truncating changes nothing yet.
    in_place_ = open(target_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (in_place_ < 0) throw std::runtime_error(describe(path, errno));
    if (replaceable(dir, st)) {
      close(in_place_);
      in_place_ = -1;
    }
  }
  if (in_place_ < 0) {
    create_temporary(dir + "." + base + ".XXXXXX", path);
    fchmod(fd_, target.mode);
    // The replacement keeps the file's group, where this user may give it.
    struct stat made {};
    if (st.st_nlink > 0 && fstat(fd_, &made) == 0 && made.st_gid != st.st_gid &&
        fchown(fd_, static_cast<uid_t>(-1), st.st_gid) != 0) {
      discard_temporary();
      in_place_ = open(target_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
      if (in_place_ < 0) throw std::runtime_error(describe(path, errno));
    }
  }
  if (in_place_ >= 0) {
    // Written in place at commit: until then the output waits in a
    // temporary file of its own.
    const char* tmp = getenv("TMPDIR");
    create_temporary(std::string(tmp && *tmp ? tmp : "/tmp") + "/varden-asr-output.XXXXXX", path);
  }
}

bool OutputFile::replaceable(const std::string& dir, const struct stat& st) const {
  // A rename needs a folder this user may write, and gives the file this
  // user as its owner, one name and no ACL of its own.
  if (faccessat(AT_FDCWD, dir.empty() ? "." : dir.c_str(), W_OK, AT_EACCESS) != 0) return false;
  if (st.st_uid != geteuid() || st.st_nlink != 1) return false;
  for (const char* acl : {"system.posix_acl_access", "system.posix_acl_default"}) {
    if (getxattr(target_.c_str(), acl, nullptr, 0) >= 0) return false;
  }
  return true;
}

void OutputFile::create_temporary(std::string name, const std::string& path) {
  // Thrown from the constructor: the destructor will not close the file.
  auto refuse = [&](const std::string& why) {
    if (in_place_ >= 0) close(in_place_);
    in_place_ = -1;
    throw std::runtime_error("cannot write " + path + ": " + why);
  };
  if (name.size() >= sizeof unfinished) refuse("the name is too long");
  fd_ = mkostemp(name.data(), O_CLOEXEC);
  if (fd_ < 0) refuse(std::strerror(errno));
  temporary_ = name;
  std::memcpy(unfinished, name.c_str(), name.size() + 1);
}

void OutputFile::discard_temporary() {
  close(fd_);
  fd_ = -1;
  unlink(temporary_.c_str());
  temporary_.clear();
  unfinished[0] = '\0';
}

OutputFile::~OutputFile() {
  if (path_.empty()) return;
  if (fd_ >= 0) close(fd_);
  if (in_place_ >= 0) close(in_place_);
  if (!committed_ && !kept_ && !temporary_.empty()) {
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
      // A pipe written directly (standard output, a FIFO, a process
      // substitution) whose reader went away ends the client quietly.
      throw WriteError(describe(path_.empty() ? "the output" : path_, err),
                       temporary_.empty() && err == EPIPE);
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
  if (in_place_ >= 0) {
    commit_in_place();
  } else {
    if (!temporary_.empty() && fsync(fd_) != 0) throw WriteError(describe(path_, errno), false);
    const int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0) throw WriteError(describe(path_, errno), false);
    if (!temporary_.empty() && rename(temporary_.c_str(), target_.c_str()) != 0) keep_temporary(errno);
  }
  committed_ = true;
  unfinished[0] = '\0';
}

void OutputFile::commit_in_place() {
  // The finished output, copied over the file's old content, as a
  // redirection would have written it.
  if (lseek(fd_, 0, SEEK_SET) != 0 || ftruncate(in_place_, 0) != 0) keep_temporary(errno);
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::read(fd_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) keep_temporary(errno);
    if (got == 0) break;
    for (ssize_t done = 0; done < got;) {
      const ssize_t n = ::write(in_place_, buffer + done, static_cast<size_t>(got - done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) keep_temporary(errno);
      done += n;
    }
  }
  if (fsync(in_place_) != 0 && errno != EINVAL) keep_temporary(errno);
  const int fd = in_place_;
  in_place_ = -1;
  if (close(fd) != 0) keep_temporary(errno);
  close(fd_);
  fd_ = -1;
  unlink(temporary_.c_str());
}

void OutputFile::keep_temporary(int err) {
  // The run has finished: its output stays where it was written.
  kept_ = true;
  unfinished[0] = '\0';
  throw WriteError(describe(path_, err) + " (the output is kept in " + temporary_ + ")", false);
}

bool OutputFile::same_file(const std::string& path, const std::string& input) {
  struct stat out {}, in {};
  if (stat(path.c_str(), &out) != 0) return false;
  if (input == "-" ? fstat(STDIN_FILENO, &in) != 0 : stat(input.c_str(), &in) != 0) return false;
  // Only files hold audio that writing would destroy; a pipe or a terminal
  // given for both is not one.
  return S_ISREG(out.st_mode) && out.st_dev == in.st_dev && out.st_ino == in.st_ino;
}

void OutputFile::remove_unfinished() {
  if (unfinished[0] != '\0') unlink(unfinished);
}

}  // namespace varden::transcribe

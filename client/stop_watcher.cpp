#include "stop_watcher.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>

namespace varden::transcribe {
namespace {

// The write end of the pipe that wakes the watcher. It is made once and
// never closed, so that a signal handler never writes to a descriptor that
// has been closed, or reused for something else, in the meantime.
std::atomic<int> wake_fd{-1};

struct WakePipe {
  int read_end = -1, write_end = -1;
  WakePipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
      throw std::system_error(errno, std::generic_category(), "cannot make a pipe for the stop watcher");
    read_end = fds[0];
    write_end = fds[1];
    wake_fd = write_end;
  }
};

const WakePipe& wake_pipe() {
  static const WakePipe pipe;
  return pipe;
}

void wake(int fd) {
  // A full pipe already holds a wake-up; nothing more is needed.
  const ssize_t ignored = write(fd, "w", 1);
  (void)ignored;
}

void drain(int fd) {
  char bytes[64];
  while (read(fd, bytes, sizeof bytes) > 0) {
  }
}

}  // namespace

StopWatcher::StopWatcher(std::function<bool()> requested, Clock::time_point deadline,
                         std::function<void()> stop)
    : requested_(std::move(requested)), deadline_(deadline), stop_(std::move(stop)) {
  const WakePipe& pipe = wake_pipe();
  wake_read_ = pipe.read_end;
  wake_write_ = pipe.write_end;
  thread_ = std::thread([this] { watch(); });
}

StopWatcher::~StopWatcher() {
  over_ = true;
  wake(wake_write_);
  thread_.join();
}

void StopWatcher::wake_from_signal() {
  const int fd = wake_fd.load();
  if (fd >= 0) wake(fd);
}

void StopWatcher::watch() {
  // Wake-ups left from an earlier watcher are old news: the request is
  // looked at below in any case.
  drain(wake_read_);
  for (;;) {
    if (over_) return;
    const auto now = Clock::now();
    if (requested_() || now >= deadline_) {
      stop_();
      return;
    }
    int timeout_ms = -1;  // no deadline: only a wake-up ends the wait
    if (deadline_ != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - now).count();
      timeout_ms = static_cast<int>(std::min<long long>(left, INT_MAX));
    }
    pollfd p{wake_read_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) > 0) drain(wake_read_);
  }
}

}  // namespace varden::transcribe

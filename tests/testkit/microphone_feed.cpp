#include "testkit/microphone_feed.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace testkit {
namespace {

constexpr uint64_t kRate = 16000;
constexpr size_t kChunk = 320;  // 20 ms

}  // namespace

MicrophoneFeed::MicrophoneFeed(const std::string& fifo) {
  // A pipe source that goes away leaves the FIFO without a reader: writes
  // must fail then, not end the test.
  signal(SIGPIPE, SIG_IGN);
  // The pipe source holds the FIFO open for reading, so this does not block.
  fd_ = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  // Room for seconds of audio, as a sound card's buffer has, so that a sound
  // server stopped for a while finds what was said meanwhile still there.
  if (fd_ >= 0) fcntl(fd_, F_SETPIPE_SZ, 1 << 20);
  if (fd_ >= 0) thread_ = std::thread([this] { run(); });
}

MicrophoneFeed::~MicrophoneFeed() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
}

MicrophoneFeed::Clock::time_point MicrophoneFeed::say(const std::vector<int16_t>& samples) {
  std::unique_lock<std::mutex> lock(mutex_);
  const uint64_t first = queued_total_ + 1;
  queue_.insert(queue_.end(), samples.begin(), samples.end());
  queued_total_ += samples.size();
  changed_.wait(lock, [&] { return stop_ || written_from_queue_ >= first; });
  return Clock::now();
}

void MicrophoneFeed::stall(std::chrono::milliseconds how_long) {
  std::lock_guard<std::mutex> lock(mutex_);
  stalled_until_ = Clock::now() + how_long;
}

void MicrophoneFeed::drain() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return stop_ || queue_.empty(); });
}

void MicrophoneFeed::run() {
  // Samples written since `base`; the clock says how many should have been.
  Clock::time_point base = Clock::now();
  uint64_t written = 0;
  std::vector<int16_t> chunk;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    const auto now = Clock::now();
    if (now < stalled_until_) {
      changed_.wait_until(lock, stalled_until_);
      base = Clock::now();
      written = 0;
      continue;
    }
    const uint64_t due =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - base).count()) *
        kRate / 1000000;
    if (written >= due) {
      changed_.wait_for(lock, std::chrono::milliseconds(5));
      continue;
    }
    chunk.assign(kChunk, 0);
    const size_t from_queue = std::min(kChunk, queue_.size());
    std::copy(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(from_queue), chunk.begin());
    lock.unlock();
    // The FIFO holds seconds of audio and the server reads it at once, so
    // a full FIFO only means the test is ending; then the chunk is dropped.
    pollfd p{fd_, POLLOUT, 0};
    if (poll(&p, 1, 100) == 1 && (p.revents & POLLOUT)) {
      const ssize_t n = ::write(fd_, chunk.data(), chunk.size() * sizeof(int16_t));
      (void)n;
    }
    lock.lock();
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(from_queue));
    written_from_queue_ += from_queue;
    written += kChunk;
    changed_.notify_all();
  }
}

}  // namespace testkit

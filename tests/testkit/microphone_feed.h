#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testkit {

// Plays the part of a microphone behind a PulseAudio pipe source: a thread
// writes 16 kHz mono s16 samples into its FIFO at the pace of the clock,
// silence unless told to say something, and nothing at all while stalled.
class MicrophoneFeed {
 public:
  using Clock = std::chrono::steady_clock;

  explicit MicrophoneFeed(const std::string& fifo);
  ~MicrophoneFeed();
  MicrophoneFeed(const MicrophoneFeed&) = delete;
  MicrophoneFeed& operator=(const MicrophoneFeed&) = delete;

  // Whether the FIFO could be opened.
  bool open() const { return fd_ >= 0; }
  // Queues `samples` after what is queued; returns when their first sample
  // has been written, with that moment.
  Clock::time_point say(const std::vector<int16_t>& samples);
  // Writes nothing for `how_long`, then goes on with the clock (the audio
  // of that stretch never existed, as with a device that hung).
  void stall(std::chrono::milliseconds how_long);
  // Waits until everything queued has been written.
  void drain();

 private:
  void run();

  int fd_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<int16_t> queue_;
  uint64_t queued_total_ = 0, written_from_queue_ = 0;
  Clock::time_point stalled_until_{};
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace testkit

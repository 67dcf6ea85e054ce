/*
 * Runs a program as a child process and measures it, either as a streaming service fed JSON lines
 * of audio or as a plain command. In a service run the calling thread writes audio at the planned
 * pace, a reader thread timestamps and parses the events, and a sampler thread polls memory use.
 * The reader publishes progress under a mutex and signals a condition variable, on which the
 * writer waits to hold its pace. Event times are seconds on a steady clock, counted from just
 * before the fork.
 */
#include "bench/service_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::string base64(const uint8_t* data, size_t n) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Every started group of 3 bytes becomes 4 characters, so 4 bytes need (4 + 2) / 3 * 4 = 8.
  out.reserve((n + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes are left over; missing bits are zero and '=' fills the group up to four. The
  // single byte 0xFF gives v = 0xFF0000, indexes 63 and 48, and so "/w==".
  if (i < n) {
    const uint32_t v = (uint32_t(data[i]) << 16) | (i + 1 < n ? uint32_t(data[i + 1]) << 8 : 0);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// A pipe may take only part of the text, so the loop goes on from where the last write stopped.
// False means the write failed, as it does when the reading end is closed and SIGPIPE is ignored.
bool write_all(int fd, const std::string& text) {
  size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

// Forks and execs argv with the given descriptors as its standard streams.
pid_t spawn(const std::vector<std::string>& argv, int in_fd, int out_fd, const std::string& stderr_path) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int err = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in_fd >= 0) dup2(in_fd, 0);
    if (out_fd >= 0) dup2(out_fd, 1);
    if (err >= 0) dup2(err, 2);
    // Comes after the dup2 calls, which need the original descriptors. A pipe end left open in the
    // child could keep the other side from seeing end of file.
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    execv(args[0], args.data());
    // Reached only when exec fails. _exit leaves out the exit handlers and stdio buffers copied
    // from the parent, and 127 reaches the parent as the exit code.
    _exit(127);
  }
  return pid;
}

// Processor time of every thread the process has run, ended ones included.
double process_cpu_seconds(pid_t pid) {
  clockid_t clock;
  timespec t{};
  if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &t) != 0) return -1;
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// A figure whose line is missing, as for a process that has exited, is left as the caller set it;
// callers therefore test for a value above 0.
void read_memory(pid_t pid, long& rss, long& hwm) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") status >> rss;
    else if (key == "VmHWM:") status >> hwm;
    // Drops the unit and whatever else is on the line, so that the next word read is a key again.
    status.ignore(1 << 20, '\n');
  }
}

}  // namespace

// source goes into the line as it is, so it must not hold characters that JSON would need escaped.
std::string audio_line(const std::string& source, uint64_t sequence, uint64_t start,
                       const int16_t* samples, size_t count) {
  std::vector<uint8_t> bytes(count * 2);
  for (size_t i = 0; i < count; ++i) {
    // The cast gives the two's complement bits, written low byte first whatever the machine's byte
    // order: -2 becomes 0xFFFE and is sent as FE FF.
    const auto u = static_cast<uint16_t>(samples[i]);
    bytes[2 * i] = static_cast<uint8_t>(u & 0xff);
    bytes[2 * i + 1] = static_cast<uint8_t>(u >> 8);
  }
  std::string line = "{\"type\":\"audio\",\"source\":\"" + source + "\",\"sequence\":" +
                     std::to_string(sequence) + ",\"startSample\":" + std::to_string(start) +
                     ",\"sampleCount\":" + std::to_string(count) + ",\"pcm\":\"";
  line += base64(bytes.data(), bytes.size());
  line += "\"}\n";
  return line;
}

// The order matters: start the child, send init, wait for ready, send the audio, end each source,
// close the input, read the output to its end, then reap the child. The caller, the reader and the
// sampler each write their own fields of the result, and both threads are joined before it is
// returned.
RunResult run_service(const std::string& binary, const std::vector<std::string>& args,
                      const StreamPlan& plan, const std::string& stderr_path) {
  // Without this, writing to a service that has died would kill the benchmark instead of making
  // write_all return false. The setting stays in force for the whole process.
  signal(SIGPIPE, SIG_IGN);
  int to_child[2], from_child[2];
  if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> argv{binary};
  argv.insert(argv.end(), args.begin(), args.end());

  RunResult result;
  const size_t n_sources = plan.names.size();
  result.block_sent.resize(n_sources);
  result.end_source_sent.resize(n_sources, 0);

  const Clock::time_point t0 = Clock::now();
  // The parent closes its copies of the child's ends right after this. While it held
  // from_child[1], the reader would never see end of file.
  const pid_t pid = spawn(argv, to_child[0], from_child[1], stderr_path);
  ::close(to_child[0]);
  ::close(from_child[1]);

  // State the reader shares with the writer (pacing) and the memory sampler.
  std::mutex mutex;
  std::condition_variable changed;
  // finished is set by an error event or by the end of the output. Every wait below tests it,
  // since a service that has gone sends no further progress to wake the writer for.
  bool ready = false, finished = false;
  uint64_t processed_through = 0;
  double progress_time = 0;
  int pending_segments = 0;
  // A copy of processed_through that the sampler can read without taking the mutex.
  std::atomic<uint64_t> position{0};
  std::atomic<bool> started{false};  // the child has exec'ed the service

  std::thread reader([&] {
    FILE* in = fdopen(from_child[0], "r");
    char* buf = nullptr;
    size_t cap = 0;
    ssize_t len;
    while ((len = getline(&buf, &cap, in)) > 0) {
      // Taken before parsing and before waiting for the mutex, so that neither counts towards the
      // event's time.
      const double t = since(t0);
      nlohmann::json e;
      try {
        e = nlohmann::json::parse(buf, buf + len);
      } catch (const std::exception&) {
        // The error makes the run count as failed, but reading goes on, so the service is not held
        // up by a full pipe.
        std::lock_guard<std::mutex> lock(mutex);
        result.error = "unparsable event: " + std::string(buf, static_cast<size_t>(len));
        continue;
      }
      const std::string type = e.value("type", "");
      std::lock_guard<std::mutex> lock(mutex);
      // Progress events are only counted and timed; their text is not kept in events.
      if (type != "progress") result.events.push_back({t, std::string(buf, static_cast<size_t>(len))});
      if (type == "progress") {
        ++result.progress_events;
        result.progress_read.push_back(t);
        processed_through = e["processedThroughSample"].get<uint64_t>();
        progress_time = t;
        position = processed_through;
        // Summed afresh over all sources from each event. The mutex is held throughout, so a
        // waiting writer cannot see a half-made total.
        pending_segments = 0;
        for (const auto& [name, s] : e["perSource"].items()) pending_segments += s["pendingSegments"].get<int>();
      } else if (type == "sentence") {
        result.sentences.push_back({e["source"], e["startedAtSample"], e["endedAtSample"],
                                    e["finalizedAtSample"], e["text"], t});
      } else if (type == "speech-start") {
        ++result.speech_starts;
      } else if (type == "ready") {
        ready = true;
        started = true;
        result.ready = t;
      } else if (type == "done") {
        result.done = t;
      } else if (type == "error") {
        result.error = e.value("message", "error");
        // Releases the writer at once, while this loop keeps reading until the output ends.
        finished = true;
      }
      changed.notify_all();
    }
    free(buf);
    fclose(in);
    std::lock_guard<std::mutex> lock(mutex);
    finished = true;
    changed.notify_all();
  });

  std::atomic<bool> sampling{plan.sample_memory};
  // Sampling starts at `ready`: before its exec the child is a copy of this
  // process and its figures would be ours. VmHWM then still covers the
  // model loading, which comes before `ready`.
  std::thread sampler([&] {
    while (sampling) {
      if (!started) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      MemorySample m;
      read_memory(pid, m.rss_kb, m.hwm_kb);
      m.t = since(t0);
      m.processed_through = position;
      if (m.rss_kb > 0) result.memory.push_back(m);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });

  const int out = to_child[1];
  nlohmann::json init = {{"type", "init"}, {"protocolVersion", 2}, {"sampleRate", 16000}, {"channels", 1},
                         {"sampleFormat", "pcm16"}, {"sessionId", "bench"}, {"sources", plan.names}};
  if (plan.partial_results) init["partialResults"] = true;
  // Nothing but init is sent before ready, so model loading falls outside the processor time and
  // the audio clock started below.
  bool alive = write_all(out, init.dump() + "\n");
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return ready || finished; });
    alive = alive && ready;
  }
  const double cpu0 = plan.measure_cpu ? process_cpu_seconds(pid) : -1;
  const Clock::time_point audio_t0 = Clock::now();
  result.first_audio = since(t0);
  const auto block = static_cast<size_t>(plan.block_samples);
  size_t longest = 0;
  for (const auto* a : plan.audio) longest = std::max(longest, a->size());
  double burst_start = since(t0);
  size_t blocks_in_burst = 0;
  // Sources take turns block by block, and one that is shorter than the longest drops out when its
  // samples run out. Its last block may be short: 4000 samples in blocks of 1600 go as 1600, 1600
  // and 800.
  for (size_t start = 0; alive && start < longest; start += block) {
    for (size_t s = 0; alive && s < n_sources; ++s) {
      const std::vector<int16_t>& a = *plan.audio[s];
      if (start >= a.size()) continue;
      const size_t count = std::min(block, a.size() - start);
      const uint64_t end = start + count;
      const std::string line = audio_line(plan.names[s], start / block, start, a.data() + start, count);
      if (plan.pace == Pace::kBounded) {
        // The lead is in samples: 2 seconds allow a block to end up to 32000 samples past what the
        // service has processed.
        const auto ahead = static_cast<uint64_t>(plan.max_ahead_seconds * 16000.0);
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] {
          return finished || (end <= processed_through + ahead && pending_segments <= plan.max_pending_segments);
        });
        if (finished) alive = false;
      } else if (plan.pace == Pace::kRealTime) {
        // A block is due when its last sample would have been recorded: a first block of 1600
        // samples goes out at 100 ms. Due times count from audio_t0, so one late block does not
        // push back those after it.
        std::this_thread::sleep_until(audio_t0 + std::chrono::microseconds(end * 1000000 / 16000));
      } else if (plan.pace == Pace::kLockstep) {
        std::unique_lock<std::mutex> lock(mutex);
        // Before any audio both counts are 0 and the first block goes straight out; after that
        // each block waits for the progress event of the one before.
        changed.wait(lock, [&] { return finished || result.progress_events >= result.messages; });
        if (finished) alive = false;
      }
      alive = alive && write_all(out, line);
      result.block_sent[s].push_back(since(t0));
      ++result.messages;
      // A burst closes after burst_blocks blocks, counted over all sources together, or early when
      // a source reaches its end.
      if (plan.burst_blocks > 0 && (++blocks_in_burst == plan.burst_blocks || end == a.size())) {
        // Done with the block: on a quiet source processedThroughSample stays
        // one window behind the last whole window, which is under 512
        // samples short of the end.
        std::unique_lock<std::mutex> lock(mutex);
        // For end = 16000 the last whole window stops at 15872 and one window behind that is
        // 15360; 15360 + 1023 = 16383 reaches the end, so the wait finishes.
        changed.wait(lock, [&] { return finished || processed_through + 1023 >= end; });
        if (finished) break;
        // Uses the time at which the progress event was read, so this thread's own delay in waking
        // is not counted.
        result.burst_seconds.push_back(progress_time - burst_start);
        // The callback runs without the mutex, so the reader can go on meanwhile, and burst_start
        // is reset after it to keep its time out of the next burst.
        lock.unlock();
        if (plan.between_bursts) plan.between_bursts();
        blocks_in_burst = 0;
        burst_start = since(t0);
      }
    }
  }
  // The clock is read before the end-source lines go out, while the process still exists, so work
  // done on ending the sources is not included.
  if (plan.measure_cpu && alive) {
    // Every audio line has one progress event.
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return finished || result.progress_events >= result.messages; });
    if (!finished) result.cpu_seconds = process_cpu_seconds(pid) - cpu0;
  }
  for (size_t s = 0; alive && s < n_sources; ++s) {
    nlohmann::json end = {{"type", "end-source"}, {"source", plan.names[s]}, {"receivedSamples", plan.audio[s]->size()}};
    alive = write_all(out, end.dump() + "\n");
    result.end_source_sent[s] = since(t0);
    ++result.messages;
  }
  ::close(out);

  // The reader must drain the output before the child is waited for: a service blocked on a full
  // pipe would never exit.
  reader.join();
  int status = 0;
  waitpid(pid, &status, 0);
  result.exited = since(t0);
  // The sampler uses locals of this function, so it has to be joined before the return. exited is
  // taken first, which keeps the sampler's last sleep out of it.
  sampling = false;
  sampler.join();
  // A clean exit is not enough: a service that returns 0 without having sent done still counts as
  // failed.
  result.ok = result.error.empty() && result.done > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  // Prints the raw wait status, in which an exit code of 1 shows as 256 on Linux.
  if (!result.ok && result.error.empty()) result.error = "exit status " + std::to_string(status);
  return result;
}

// Output is appended to out, which is not cleared first. It is read to the end before the child is
// reaped, so a long output cannot block the child. The result is the wall time in seconds, or -1
// unless the command exits with 0.
double run_command(const std::vector<std::string>& argv, std::string& out, const std::string& stderr_path) {
  int from_child[2];
  if (pipe2(from_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const Clock::time_point t0 = Clock::now();
  const pid_t pid = spawn(argv, null_in, from_child[1], stderr_path);
  ::close(from_child[1]);
  ::close(null_in);
  char buf[65536];
  ssize_t n;
  while ((n = ::read(from_child[0], buf, sizeof buf)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(from_child[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  const double wall = since(t0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? wall : -1.0;
}

// Polls instead of blocking in waitpid, because the peak memory can be read only while the process
// exists. The wall time can therefore run over by about one 20 ms sleep.
CommandRun run_command_measured(const std::vector<std::string>& argv, const std::string& stderr_path) {
  const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int null_out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const Clock::time_point t0 = Clock::now();
  const pid_t pid = spawn(argv, null_in, null_out, stderr_path);
  ::close(null_in);
  ::close(null_out);
  CommandRun run;
  int status = 0;
  for (;;) {
    // Read before reaping: a process that has exited has no memory figures.
    // VmHWM only grows after the exec, which starts it afresh; the latest
    // figure is the peak, and one read before the exec (a copy of this
    // process) is overwritten by the next.
    long rss = 0, hwm = 0;
    read_memory(pid, rss, hwm);
    if (hwm > 0) run.hwm_kb = hwm;
    // With WNOHANG the call returns 0 while the child is still running, and the loop goes round
    // again.
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) throw std::runtime_error("waitpid failed");
    usleep(20000);
  }
  run.wall = since(t0);
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

}  // namespace bench

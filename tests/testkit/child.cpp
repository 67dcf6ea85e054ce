#include "testkit/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include <gtest/gtest.h>

namespace testkit {

namespace {

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

ChildResult run_child(const std::string& program, const std::vector<std::string>& args,
                      const std::string& input, const std::map<std::string, std::string>& env,
                      int timeout_seconds) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    for (const auto& [key, value] : env) {
      if (value == "\x01unset") {
        unsetenv(key.c_str());
      } else {
        setenv(key.c_str(), value.c_str(), 1);
      }
    }
    signal(SIGPIPE, SIG_DFL);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  set_nonblocking(in_pipe[1]);

  ChildResult result;
  size_t written = 0;
  int in_fd = in_pipe[1];
  if (input.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  // Ignore SIGPIPE here: a child that exits early closes its stdin.
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previous);
  while (out_fd >= 0 || err_fd >= 0) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd fds[3];
    int n = 0;
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    const int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count());
    if (poll(fds, n, std::min(ms, 1000)) < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in_fd) {
        const ssize_t w = write(in_fd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if (w < 0 && errno != EAGAIN) written = input.size();
        if (written == input.size()) {
          close(in_fd);
          in_fd = -1;
        }
      } else {
        char buf[65536];
        const ssize_t r = read(fds[i].fd, buf, sizeof buf);
        if (r > 0) {
          (fds[i].fd == out_fd ? result.out : result.err).append(buf, static_cast<size_t>(r));
        } else if (r == 0 || errno != EAGAIN) {
          close(fds[i].fd);
          (fds[i].fd == out_fd ? out_fd : err_fd) = -1;
        }
      }
    }
  }
  sigaction(SIGPIPE, &previous, nullptr);
  if (in_fd >= 0) close(in_fd);
  if (out_fd >= 0) close(out_fd);
  if (err_fd >= 0) close(err_fd);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

std::string shared_path(const std::string& relative) { return std::string(VARDEN_SHARED_DIR) + "/" + relative; }
std::string speech_model() { return shared_path("models/ggml-synth-tiny.en.bin"); }
std::string vad_model() { return shared_path("models/ggml-silero-v6.2.0.bin"); }

ChildResult run_service(const std::string& input, int silence_ms, const std::map<std::string, std::string>& env,
                        const std::string& model, int timeout_seconds) {
  return run_child(VARDEN_ASR_BINARY, {model, vad_model(), "en", std::to_string(silence_ms), ""}, input, env,
                   timeout_seconds);
}

std::string base64_encode(const std::string& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    uint32_t v = 0;
    for (size_t k = 0; k < 3; ++k) v = (v << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += n > 1 ? alphabet[(v >> 6) & 63] : '=';
    out += n > 2 ? alphabet[v & 63] : '=';
  }
  return out;
}

std::string init_line(const std::vector<std::string>& sources, const std::string& session_id) {
  nlohmann::json m = {{"type", "init"},         {"protocolVersion", 2},    {"sampleRate", 16000},
                      {"channels", 1},          {"sampleFormat", "pcm16"}, {"sessionId", session_id},
                      {"sources", sources}};
  return m.dump() + "\n";
}

std::string audio_line(const std::string& source, uint64_t sequence, uint64_t start,
                       const std::vector<int16_t>& samples) {
  std::string bytes;
  bytes.reserve(samples.size() * 2);
  for (int16_t s : samples) {
    bytes += static_cast<char>(static_cast<uint16_t>(s) & 0xFF);
    bytes += static_cast<char>(static_cast<uint16_t>(s) >> 8);
  }
  nlohmann::json m = {{"type", "audio"},      {"source", source},
                      {"sequence", sequence}, {"startSample", start},
                      {"sampleCount", samples.size()}, {"pcm", base64_encode(bytes)}};
  return m.dump() + "\n";
}

std::string end_line(const std::string& source, uint64_t received) {
  return nlohmann::json{{"type", "end-source"}, {"source", source}, {"receivedSamples", received}}.dump() + "\n";
}

std::string session_input(const std::map<std::string, std::vector<int16_t>>& audio,
                          const std::vector<size_t>& block_sizes, const std::vector<std::string>& init_order) {
  std::vector<std::string> names = init_order;
  if (names.empty()) {
    for (const auto& entry : audio) names.push_back(entry.first);
  }
  std::string input = init_line(names);
  std::map<std::string, size_t> sent, sequence, turn;
  bool more = true;
  while (more) {
    more = false;
    for (const auto& [name, samples] : audio) {
      size_t& pos = sent[name];
      if (pos >= samples.size()) continue;
      const size_t n = std::min(block_sizes[turn[name]++ % block_sizes.size()], samples.size() - pos);
      input += audio_line(name, sequence[name]++, pos,
                          std::vector<int16_t>(samples.begin() + static_cast<std::ptrdiff_t>(pos),
                                               samples.begin() + static_cast<std::ptrdiff_t>(pos + n)));
      pos += n;
      more = more || pos < samples.size();
    }
  }
  for (const auto& name : names) input += end_line(name, audio.count(name) ? audio.at(name).size() : 0);
  return input;
}

std::vector<nlohmann::json> parse_events(const std::string& out) {
  std::vector<nlohmann::json> events;
  size_t begin = 0;
  while (begin < out.size()) {
    size_t end = out.find('\n', begin);
    if (end == std::string::npos) {
      ADD_FAILURE() << "output does not end with a line feed: " << out.substr(begin);
      break;
    }
    const std::string line = out.substr(begin, end - begin);
    try {
      events.push_back(nlohmann::json::parse(line));
    } catch (const std::exception& e) {
      ADD_FAILURE() << "not a JSON line: " << line;
    }
    begin = end + 1;
  }
  return events;
}

std::vector<nlohmann::json> events_of(const std::vector<nlohmann::json>& events, const std::string& type) {
  std::vector<nlohmann::json> out;
  for (const auto& e : events) {
    if (e.value("type", "") == type) out.push_back(e);
  }
  return out;
}

std::string fatal_line(const std::string& message) {
  return nlohmann::json{{"type", "error"}, {"code", "fatal"}, {"message", message}}.dump() + "\n";
}

}  // namespace testkit

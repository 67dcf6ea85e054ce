#include "session/service_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace varden::transcribe {
namespace {

// The process group of the service that runs, for kill_running.
std::atomic<pid_t> running_group{0};

[[noreturn]] void fail(const std::string& what, int err) {
  throw std::runtime_error(what + ": " + std::strerror(err));
}

}  // namespace

ServiceProcess::ServiceProcess(const std::string& program, const std::vector<std::string>& args) {
  // Both pipes are close-on-exec, so the child keeps only the ends that are
  // moved onto its standard input and output (dup2 clears the flag there),
  // and no other child inherits them.
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) fail("cannot create a pipe", errno);
  if (pipe2(out, O_CLOEXEC) != 0) {
    int err = errno;
    close(in[0]);
    close(in[1]);
    fail("cannot create a pipe", err);
  }

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);  // a new group, led by the service
  int rc = posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    pid_ = -1;
    fail("cannot start the speech service " + program, rc);
  }
  running_group = pid_;
  input_ = in[1];
  // Writes never block without limit: see write_line.
  fcntl(input_, F_SETFL, fcntl(input_, F_GETFL) | O_NONBLOCK);
  output_ = fdopen(out[0], "r");
  if (!output_) {
    int err = errno;
    close(out[0]);
    kill();
    wait();
    fail("cannot read the speech service's output", err);
  }
}

ServiceProcess::~ServiceProcess() {
  close_input();
  if (!reaped_) {
    kill();
    wait();
  }
  if (output_) std::fclose(output_);
}

bool ServiceProcess::write_line(const std::string& line, int timeout_seconds) {
  if (input_ < 0) return false;
  std::string data = line;
  data += '\n';
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(input_, p, left);
    if (n >= 0) {
      p += n;
      left -= static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      // EPIPE: the service has closed its input, which it does only when it
      // ends; its last event says why. (SIGPIPE is ignored by the client.)
      return false;
    }
    // The pipe is full: wait until the service reads, but not for ever.
    pollfd fd{input_, POLLOUT, 0};
    int ready = poll(&fd, 1, timeout_seconds * 1000);
    if (ready == 0)
      throw std::runtime_error("the speech service stopped reading its input for " +
                               std::to_string(timeout_seconds) + " s");
    if (ready < 0 && errno != EINTR) fail("cannot write to the speech service", errno);
  }
  return true;
}

void ServiceProcess::close_input() {
  if (input_ >= 0) {
    close(input_);
    input_ = -1;
  }
}

bool ServiceProcess::read_line(std::string& line) {
  char* buf = nullptr;
  size_t cap = 0;
  ssize_t n = getline(&buf, &cap, output_);
  if (n < 0) {
    std::free(buf);
    return false;
  }
  if (n > 0 && buf[n - 1] == '\n') --n;
  line.assign(buf, static_cast<size_t>(n));
  std::free(buf);
  return true;
}

void ServiceProcess::reaped() {
  pid_t group = pid_;
  running_group.compare_exchange_strong(group, 0);
  reaped_ = true;
}

bool ServiceProcess::exits_within(int timeout_seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  while (!reaped_) {
    const pid_t r = waitpid(pid_, &status_, WNOHANG);
    if (r == pid_ || (r < 0 && errno != EINTR)) {
      if (r < 0) status_ = 0;
      reaped();
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string ServiceProcess::wait() {
  while (!reaped_) {
    if (waitpid(pid_, &status_, 0) == pid_) {
      reaped();
    } else if (errno != EINTR) {
      reaped();
      status_ = 0;
      return "lost (" + std::string(std::strerror(errno)) + ")";
    }
  }
  if (WIFEXITED(status_))
    return WEXITSTATUS(status_) == 0 ? "" : "exit status " + std::to_string(WEXITSTATUS(status_));
  if (WIFSIGNALED(status_)) return "killed by signal " + std::to_string(WTERMSIG(status_));
  return "ended with wait status " + std::to_string(status_);
}

void ServiceProcess::kill() {
  // Until the service is reaped its process id, and so its group's, cannot
  // be taken by another process.
  if (pid_ > 0 && !reaped_) ::kill(-pid_, SIGKILL);
}

void ServiceProcess::kill_running() {
  const pid_t group = running_group.load();
  if (group > 0) ::kill(-group, SIGKILL);
}

}  // namespace varden::transcribe

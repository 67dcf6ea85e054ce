/*
 * Runs a program with its standard streams on pipes and lets one thread talk to it without either
 * side blocking the other for good. All traffic goes through one poll loop, which sends queued
 * input and gathers both outputs until the caller's condition holds. Line reads only advance a
 * position in the gathered output, so the final result still holds all of it. A missed deadline in
 * that loop kills the child and is remembered until the result is built.
 */
#include "testkit/interactive_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace testkit {

InteractiveChild::InteractiveChild(const std::string& program, const std::vector<std::string>& args,
                                   const std::map<std::string, std::string>& env) {
  // A child that exits early closes its standard input under us; that must
  // show up as a failed write, not end the test process.
  signal(SIGPIPE, SIG_IGN);
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the child from inheriting spare pipe ends: with its own copy of the
  // input's write end it would never see end of input. The dup2 copies on 0 to 2 do not carry the
  // flag.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer into argv_text, which must not change from here until execv.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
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
    signal(SIGPIPE, SIG_DFL);  // whatever the service does about it, it does itself
    execv(program.c_str(), argv.data());
    // _exit skips the exit handlers and buffered output copied from the parent.
    _exit(127);
  }
  // Were the parent to keep the write ends of the outputs, its reads would never report end of
  // file.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  in_fd_ = in_pipe[1];
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  // A large write then takes only what fits in the pipe, and the loop can go on draining the
  // outputs meanwhile.
  for (int fd : {in_fd_, out_fd_, err_fd_}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

InteractiveChild::~InteractiveChild() {
  for (int fd : {in_fd_, out_fd_, err_fd_}) {
    if (fd >= 0) close(fd);
  }
  if (!reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void InteractiveChild::kill_child() {
  timed_out_ = true;
  kill(pid_, SIGKILL);
}

// Returns false when the deadline passes, after killing the child, or when poll fails. True does
// not prove that the condition holds: it also comes when no descriptor is left to watch or, with a
// timeout of 0, when nothing more is ready. Callers therefore check their condition again.
template <typename Done>
bool InteractiveChild::pump(Done done, int timeout_seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  while (!done()) {
    const auto now = std::chrono::steady_clock::now();
    if (timeout_seconds > 0 && now >= deadline) {
      kill_child();
      return false;
    }
    pollfd fds[3];
    int n = 0;
    if (in_fd_ >= 0 && !pending_input_.empty()) fds[n++] = {in_fd_, POLLOUT, 0};
    if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
    if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
    if (n == 0) return true;  // nothing left to move; `done` cannot change
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    // The one-second cap keeps a long timeout within int; the loop then checks the deadline again.
    const int ready = poll(fds, n, timeout_seconds > 0 ? static_cast<int>(std::min<long long>(left, 1000)) : 0);
    if (ready < 0 && errno != EINTR) return false;
    if (ready == 0 && timeout_seconds == 0) return true;
    for (int i = 0; i < n; ++i) {
      // Hang-ups and errors count too, so the read or write below runs into them and closes the
      // descriptor.
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in_fd_) {
        const ssize_t w = ::write(in_fd_, pending_input_.data(), pending_input_.size());
        if (w > 0) pending_input_.erase(0, static_cast<size_t>(w));
        if (w < 0 && errno != EAGAIN && errno != EINTR) {
          pending_input_.clear();  // the child does not read any more
          close(in_fd_);
          in_fd_ = -1;
        }
      } else {
        char buf[65536];
        const ssize_t r = read(fds[i].fd, buf, sizeof buf);
        if (r > 0) {
          (fds[i].fd == out_fd_ ? out_ : err_).append(buf, static_cast<size_t>(r));
        } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
          int& fd = fds[i].fd == out_fd_ ? out_fd_ : err_fd_;
          close(fd);
          fd = -1;
        }
      }
    }
  }
  return true;
}

bool InteractiveChild::write(std::string_view bytes, int timeout_seconds) {
  if (in_fd_ < 0) return false;
  pending_input_.append(bytes);
  // The loop also ends when the pipe breaks, which empties the queue, so only an open descriptor
  // shows that the bytes were written.
  return pump([this] { return pending_input_.empty() || in_fd_ < 0; }, timeout_seconds) && in_fd_ >= 0;
}

std::optional<std::string> InteractiveChild::read_line(int timeout_seconds) {
  const auto has_line = [this] { return out_.find('\n', consumed_) != std::string::npos; };
  pump([&] { return has_line() || out_fd_ < 0; }, timeout_seconds);
  const size_t end = out_.find('\n', consumed_);
  // Reached on a timeout or closed output. An unfinished last line is not returned but stays in
  // out_: from "ab\ncd" the first call gives "ab" and moves consumed_ to 3, leaving "cd".
  if (end == std::string::npos) return std::nullopt;
  std::string line = out_.substr(consumed_, end - consumed_);
  consumed_ = end + 1;
  return line;
}

std::vector<std::string> InteractiveChild::available_lines() {
  // The condition is never met, so this reads until poll finds nothing ready, without waiting.
  pump([] { return false; }, 0);
  std::vector<std::string> lines;
  for (size_t end; (end = out_.find('\n', consumed_)) != std::string::npos; consumed_ = end + 1) {
    lines.push_back(out_.substr(consumed_, end - consumed_));
  }
  return lines;
}

bool InteractiveChild::wait_for_err(std::string_view text, int timeout_seconds) {
  // Searches all error output since the start, so text that came before the call counts.
  const auto found = [&] { return err_.find(text) != std::string::npos; };
  pump([&] { return found() || err_fd_ < 0; }, timeout_seconds);
  return found();
}

void InteractiveChild::send_signal(int sig) {
  // Once reaped, the id may belong to another process.
  if (!reaped_) kill(pid_, sig);
}

void InteractiveChild::close_stdin() {
  pending_input_.clear();
  if (in_fd_ >= 0) close(in_fd_);
  in_fd_ = -1;
}

void InteractiveChild::close_stdout() {
  if (out_fd_ >= 0) close(out_fd_);
  out_fd_ = -1;
}

// End of input is what lets a child that reads to the end finish. Closing the outputs and exiting
// each get the full timeout, so this can take about twice as long as asked.
ChildResult InteractiveChild::finish(int timeout_seconds) {
  close_stdin();
  pump([this] { return out_fd_ < 0 && err_fd_ < 0; }, timeout_seconds);
  if (timed_out_) {
    // The kill has already been sent, so this blocking wait ends.
    waitpid(pid_, &status_, 0);
  } else {
    // Both outputs are closed; the child may still be on its way out.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    while (waitpid(pid_, &status_, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        kill_child();
        waitpid(pid_, &status_, 0);
        break;
      }
      usleep(10000);
    }
  }
  reaped_ = true;
  ChildResult result;
  result.out = out_;
  result.err = err_;
  result.timed_out = timed_out_;
  if (WIFEXITED(status_)) result.exit_status = WEXITSTATUS(status_);
  if (WIFSIGNALED(status_)) result.signal = WTERMSIG(status_);
  return result;
}

}  // namespace testkit

#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/child.h"

namespace testkit {

// A child process driven step by step, the way a parent application drives
// the service: write some input, read events as they come, close either end
// of the pipes whenever the test wants. Standard error is drained all along
// so the child never blocks on it. Every wait has a deadline; when it passes
// the child is killed and timed_out() is true. The destructor kills and reaps
// a child that is still running.
class InteractiveChild {
 public:
  // `env` entries are added to the child's environment (a value of
  // "\x01unset" removes the variable instead).
  InteractiveChild(const std::string& program, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env = {});
  ~InteractiveChild();
  InteractiveChild(const InteractiveChild&) = delete;
  InteractiveChild& operator=(const InteractiveChild&) = delete;

  // Writes all of `bytes` to the child's standard input. False when the
  // child no longer reads it (it exited or closed it) or the deadline passed.
  bool write(std::string_view bytes, int timeout_seconds = 120);
  // The next whole line of standard output, without its line feed; nothing
  // at the end of the output or when the deadline passes.
  std::optional<std::string> read_line(int timeout_seconds = 120);
  // The whole lines of standard output that have arrived by now, without waiting.
  std::vector<std::string> available_lines();
  void close_stdin();
  // Closes our end of the child's standard output: its writes fail from now on.
  void close_stdout();
  // Waits until standard error holds `text`; false when it ends first or
  // the deadline passes.
  bool wait_for_err(std::string_view text, int timeout_seconds = 120);
  // Sends the signal `sig` to the child.
  void send_signal(int sig);
  // Closes standard input, collects the rest of both outputs and waits for
  // the child to exit.
  ChildResult finish(int timeout_seconds = 240);

  // Everything read from standard output so far, whole lines or not.
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  bool timed_out() const { return timed_out_; }
  pid_t pid() const { return pid_; }

 private:
  // Moves data until `done` is true or the deadline passes; false on timeout.
  // With a timeout of 0, moves only what is ready now and never kills.
  template <typename Done>
  bool pump(Done done, int timeout_seconds);
  void kill_child();

  pid_t pid_ = -1;
  int in_fd_ = -1, out_fd_ = -1, err_fd_ = -1;
  std::string pending_input_;
  std::string out_, err_;
  size_t consumed_ = 0;  // bytes of out_ handed out by read_line
  bool timed_out_ = false;
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace testkit

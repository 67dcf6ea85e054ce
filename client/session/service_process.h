#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

namespace varden::transcribe {

// The speech service as a child process: its standard input and output are
// pipes to this process, its standard error is ours. It runs in a process
// group of its own, so that ending it also ends whatever it started (a
// wrapper script that does not exec the service keeps the pipes open in its
// child). The destructor ends a service that still runs (SIGKILL to the
// group) and reaps it.
class ServiceProcess {
 public:
  // Starts `program` with `args`. Throws std::runtime_error when it cannot
  // be started (for example a missing or non-executable file).
  ServiceProcess(const std::string& program, const std::vector<std::string>& args);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Writes one protocol line and its line feed. Returns false when the
  // service no longer reads its input (it has exited or closed it). Throws
  // std::runtime_error when the service has taken none of it for
  // `timeout_seconds` (its input pipe stays full).
  bool write_line(const std::string& line, int timeout_seconds);
  // Closes the service's input: the end of the session's input.
  void close_input();

  // Reads one event line without its line feed. Returns false at the end
  // of the service's output. Called by one thread only.
  bool read_line(std::string& line);

  // Waits for the service to exit and describes how it ended: "" for exit
  // status 0, otherwise "exit status N" or "killed by signal N".
  std::string wait();
  // Whether the service exits within `timeout_seconds`; wait() then
  // returns at once.
  bool exits_within(int timeout_seconds);
  // Ends the service and its process group at once (SIGKILL); wait() still
  // reaps it.
  void kill();
  // The service's process ID.
  pid_t pid() const { return pid_; }
  // Ends the process group of the service that is running, if any. Safe in
  // a signal handler: for a client interrupted by the user.
  static void kill_running();

 private:
  void reaped();  // after waitpid has reaped the service

  pid_t pid_ = -1;
  int input_ = -1;               // write end of the service's standard input
  std::FILE* output_ = nullptr;  // read end of its standard output
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace varden::transcribe

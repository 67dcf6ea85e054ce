#pragma once

#include <sys/types.h>

#include <string>

namespace testkit {

// A stand-in for the speech service that takes a whole session and never
// finishes it, so that a client always has recognition left to wait for:
// it answers init with ready and every audio message with a progress event
// that acknowledges it, and once its input ends it holds on in a child
// process of its own group, as a service still recognising would, until it
// is killed. It leaves notes in `dir` so that a test can wait for each step.
// The destructor kills its process group, should it still be there.
class HeldService {
 public:
  explicit HeldService(const std::string& dir);
  ~HeldService();
  HeldService(const HeldService&) = delete;
  HeldService& operator=(const HeldService&) = delete;

  // The program to pass as --service.
  const std::string& program() const { return program_; }
  // Waits until the stand-in runs; false when the deadline passes first.
  bool wait_started(int timeout_seconds = 120);
  // Waits until its input has ended; false when the deadline passes first.
  bool wait_input_closed(int timeout_seconds = 120);
  // Once the input has ended: for each source, the samples that arrived and
  // the count end-source gave, as "name arrived/told ..."
  const std::string& received() const { return received_; }
  // Whether both of its processes still run.
  bool holding() const;
  // Waits until every process of its group has ended (a killed process
  // ends when it next runs); false when the deadline passes first.
  bool wait_gone(int timeout_seconds = 120) const;

 private:
  std::string dir_, program_, received_;
  pid_t leader_ = 0, child_ = 0;
};

}  // namespace testkit

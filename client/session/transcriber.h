#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "echo/echo_check.h"
#include "input/audio_source.h"
#include "output/event_writer.h"
#include "options.h"
#include "output/output_file.h"
#include "output/partial_display.h"
#include "session/pacer.h"
#include "session/service_activity.h"
#include "output/progress_line.h"
#include "output/recognition_progress.h"

namespace varden::transcribe {

class ServiceProcess;

// Runs one session of the speech service over one or two audio sources, as a
// desktop application does: starts the service with its five arguments,
// sends init, then the sources' audio block by block on one shared timeline
// (sample 0 of every source is stream position 0), each block read from its
// source just before it is sent, ends each source with end-source when it
// runs out and closes the service's input. A thread of its own reads
// the events, writes the user's output and tracks the service's state, from
// which the sending side paces itself.
class Transcriber {
 public:
  // The exit status of a session that went well over audio cut short.
  static constexpr int kCutShortStatus = 3;

  // Output goes to `out`, the progress line and error messages to `err`.
  Transcriber(Options options, OutputFile& out, std::ostream& err, bool show_progress);

  // Runs the session and returns the process exit status: 0 on success,
  // 1 on failure, kCutShortStatus when a source's audio was cut short (the
  // rules in full at conclude()). The service may stay silent for the
  // timeout while audio is sent and after the last of it, longer while it
  // works (ServiceActivity). The sources are read from the calling thread
  // only.
  int run(const std::vector<AudioSource*>& sources);

  // The status line on standard error, for a live capture to add its
  // levels and its notes to (ProgressLine may be used from any thread).
  ProgressLine& progress_line() { return progress_; }

 private:
  struct Outgoing;

  // Starts the service, streams to it and waits for its end. Returns a
  // failure of the client's own ("" if none); `exit` says how the service
  // ended (ServiceProcess::wait).
  std::string converse(const std::vector<AudioSource*>& sources, std::string& exit);
  // Under mutex_, once the service is gone: writes what the output still
  // lacks and returns the exit status.
  int conclude(const std::string& failure, const std::string& exit,
               const std::vector<AudioSource*>& sources);
  // Sends the whole session's input. Returns a failure of its own (the
  // service did not answer in time), or "" when it sent everything or
  // stopped because the service ended; the reader thread records why.
  std::string stream(ServiceProcess& service, const std::vector<AudioSource*>& sources);
  // Under mutex_: waits until the step that ends at `step_end` may be sent
  // (by the clock from `start` under --realtime, by the pacer otherwise).
  bool wait_to_send(std::unique_lock<std::mutex>& lock, uint64_t step_end,
                    std::chrono::steady_clock::time_point start, std::string& failure);
  // Blocks until `ready_to_go` holds or the service ended; returns false
  // when the service ended or failed, or when it has been silent for the
  // timeout while `answer_due` held. Looks again by `wake_by` at the latest,
  // for a `ready_to_go` that depends on the clock.
  template <typename Ready, typename Due>
  bool wait_for(std::unique_lock<std::mutex>& lock, Ready ready_to_go, Due answer_due,
                std::string& failure, const std::string& what,
                std::chrono::steady_clock::time_point wake_by =
                    std::chrono::steady_clock::time_point::max());
  // After the last audio: waits for done and the end of the service's
  // output, for no longer than the timeout without an event. Returns a
  // failure of its own, or "".
  std::string finish();
  // Under mutex_: notices a reader of standard output that has gone away.
  void check_output();
  // Under mutex_: the last moment the service was heard from, or seen
  // working on utterances it has in hand. The timeout runs from there.
  std::chrono::steady_clock::time_point last_sign_of_life();
  void read_events(ServiceProcess& service);
  void handle(ServiceProcess& service, const std::string& line);
  bool stopped() const;  // under mutex_
  // Under mutex_: the session cannot end well (lost output, an error
  // event, a line that is not an event).
  bool session_failed() const;

  Options options_;
  OutputFile& out_;        // reader thread only, then the caller after the join
  std::ostream& err_;
  EventWriter writer_;     // reader thread only, then the caller after the join
  // With both sources and a format that is not jsonl: the transcript
  // check, between the events and the writer (as the writer).
  std::optional<EchoCheck> echo_check_;
  // Provisional text: whether init asks for it, and its display on a terminal.
  PartialMode partial_mode_ = PartialMode::kOff;
  std::optional<PartialDisplay> partial_display_;  // reader thread only
  ProgressLine progress_;
  Pacer pacer_;
  std::atomic<uint64_t> sent_position_{0};

  std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  std::vector<std::string> names_;
  std::vector<SourceFlow> flows_;
  Backlog backlog_;
  RecognitionProgress recognition_{0};  // for the progress line
  bool ready_ = false;
  bool done_ = false;
  bool output_ended_ = false;
  std::optional<std::string> error_;     // "code: message" of an error event
  std::optional<std::string> bad_line_;  // a line that is not an event
  std::optional<WriteError> write_error_;  // the user's output failed
  std::chrono::steady_clock::time_point last_event_;
  std::unique_ptr<ServiceActivity> activity_;  // while the service runs
};

}  // namespace varden::transcribe

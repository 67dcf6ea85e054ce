#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "recognition/partial_task.h"
#include "recognition/task.h"
#include "segmentation/source.h"

namespace varden {

// The hand-over point between the protocol thread and the recognition
// worker. It bounds the backlog, keeps the tasks in recognition order, and
// holds a task back until every source still streaming has been analysed at
// least as far as the point where the task's utterance was closed, so that
// sentences come out in the order their utterances closed across sources.
//
// Beside the tasks it keeps at most one provisional-text job per source
// (PartialTask), outside the backlog and the progress counts: a newer one
// replaces the one waiting, closing the utterance drops it, and the worker
// gets one only while no task waits.
class Queue {
 public:
  static constexpr size_t kMaxTasks = 16;
  static constexpr uint64_t kMaxBacklogSamples = 960000;  // 60 s

  // Gives a source its (zero) entry in the progress counts; at init.
  void add_source(const std::string& name);

  // Accepts a task unless it would take the backlog past either limit;
  // on refusal nothing changes.
  bool push(Task task);
  // Waits for a releasable task and moves it into `out`; false once the queue
  // is finished and empty.
  bool pop(Task& out);
  // The task handed out by the last pop is done.
  void complete();
  // No more waiting for the release rule: pop hands out what is left, then false.
  void finish();
  // Publishes the sources' positions and writes a progress event.
  void advance(const Sources& sources);
  // Writes a progress event from the current counts.
  void progress();

  // What take() handed out.
  enum class Work { kNone, kTask, kPartial };
  // Like pop, but while no task waits at all it hands out a waiting partial
  // job instead; kNone once the queue is finished and holds no task. A task
  // held back by the release rule is released within a message or two, so
  // no partial job is started while one waits.
  Work take(Task& task, PartialTask& partial);
  // Puts the source's provisional-text job in its slot, replacing any that
  // waits there, and marks the utterance it belongs to as open.
  void offer_partial(PartialTask partial);
  // The source's open utterance has closed: its waiting job is dropped and
  // nothing more of it may be written. Called before its speech-end.
  void close_utterance(const std::string& source);
  // Writes `event` if the utterance of `source` that starts at `start` is
  // still open; under the queue lock, so that it cannot follow the
  // utterance's speech-end. Returns whether it was written.
  bool emit_partial(const nlohmann::json& event, const std::string& source, uint64_t start);
  // True while a task waits, ready or held back by the release rule; read
  // without the lock from inside a decode, to give the task its turn.
  bool task_waiting() const { return task_waiting_.load(std::memory_order_relaxed); }

 private:
  std::mutex mutex;
  std::condition_variable wake;
  std::vector<Task> tasks;
  bool finished = false;
  uint64_t release_through = 0;
  uint64_t settled_through = 0;
  uint64_t active_started_at = 0;
  uint64_t backlog_samples = 0;
  std::string active_source;
  uint64_t active_samples = 0;
  std::map<std::string, uint64_t> received_by_source;
  std::map<std::string, PartialTask> partials;        // at most one waiting per source
  std::map<std::string, uint64_t> open_utterances;    // start of each source's open utterance
  std::atomic<bool> task_waiting_{false};

  void progress_locked();
  // Whether the first task may be handed out now. The worker is woken only
  // when it may: the positions move with every audio message, and a worker
  // woken for each would only go back to sleep.
  bool releasable_locked() const;
  bool pop_locked(Task& out);
  void update_waiting_locked();
};

}  // namespace varden

#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "recognition/task.h"
#include "segmentation/source.h"

namespace varden {

// The hand-over point between the protocol thread and the recognition
// worker. It bounds the backlog, keeps the tasks in recognition order, and
// holds a task back until every source still streaming has been analysed at
// least as far as the point where the task's utterance was closed, so that
// sentences come out in the order their utterances closed across sources.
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

  void progress_locked();
  // Whether the first task may be handed out now. The worker is woken only
  // when it may: the positions move with every audio message, and a worker
  // woken for each would only go back to sleep.
  bool releasable_locked() const;
};

}  // namespace varden

/*
 * Hands tasks and provisional jobs from the thread that feeds the queue to the recognition worker,
 * and reports progress from the same state. A task passes through push, waits in sorted order
 * until advance has moved release_through to its closing position, leaves through pop or take, and
 * stays counted as active until complete. Provisional jobs sit in a separate map, and
 * open_utterances decides whether their text may still be written. One mutex guards this state
 * except the atomic flag; the methods ending in _locked expect the caller to hold it.
 */
#include "recognition/queue.h"

#include <algorithm>
#include <tuple>

#include <nlohmann/json.hpp>

#include "service/output.h"
#include "service/protocol.h"

namespace varden {

// Source and sequence break ties between equal positions, so two tasks of a session do not compare
// equal and the unstable sort in push still gives one order.
bool task_before(const Task& a, const Task& b) {
  return std::tie(a.finalized_at_sample, a.started_at_sample, a.source, a.source_sequence) <
         std::tie(b.finalized_at_sample, b.started_at_sample, b.source, b.source_sequence);
}

void Queue::add_source(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex);
  received_by_source.emplace(name, 0);
}

bool Queue::push(Task task) {
  std::lock_guard<std::mutex> lock(mutex);
  // The task being recognised still takes a place: with 15 waiting and one active, busy is 16 and
  // the push is refused. A nonzero active_samples is the mark of an active task, which works
  // because a task's audio is never empty.
  const size_t busy = tasks.size() + (active_samples != 0 ? 1 : 0);
  if (busy >= kMaxTasks) return false;
  // backlog_samples includes the active task's audio until complete() subtracts it. A total of
  // exactly 960000 is still accepted.
  const uint64_t total = backlog_samples + task.samples.size();
  if (total > kMaxBacklogSamples) return false;
  backlog_samples = total;
  tasks.push_back(std::move(task));
  std::sort(tasks.begin(), tasks.end(), task_before);
  update_waiting_locked();
  if (releasable_locked()) wake.notify_all();
  return true;
}

bool Queue::releasable_locked() const {
  // The tasks are sorted by closing position, so if the first may not go, none behind it may. With
  // release_through at 32000, a task closed at 40000 waits until the slowest live source has been
  // analysed that far.
  return !tasks.empty() && (finished || tasks.front().finalized_at_sample <= release_through);
}

void Queue::update_waiting_locked() { task_waiting_.store(!tasks.empty(), std::memory_order_relaxed); }

bool Queue::pop(Task& out) {
  std::unique_lock<std::mutex> lock(mutex);
  wake.wait(lock, [this] { return finished || releasable_locked(); });
  return pop_locked(out);
}

bool Queue::pop_locked(Task& out) {
  if (tasks.empty()) return false;
  out = std::move(tasks.front());
  tasks.erase(tasks.begin());
  // These fields outlive the move into `out`, so progress can go on counting the task while the
  // worker holds it.
  active_source = out.source;
  active_started_at = out.started_at_sample;
  active_samples = out.samples.size();
  update_waiting_locked();
  return true;
}

Queue::Work Queue::take(Task& task, PartialTask& partial) {
  std::unique_lock<std::mutex> lock(mutex);
  // A held-back task makes tasks non-empty, so waiting partial jobs do not wake the worker then.
  // This keeps the three cases below exclusive.
  wake.wait(lock, [this] { return finished || releasable_locked() || (tasks.empty() && !partials.empty()); });
  if (releasable_locked()) return pop_locked(task) ? Work::kTask : Work::kNone;
  // Finished with no task left: partial jobs still waiting are not handed out.
  if (finished) return Work::kNone;
  // Sources take turns: the job that ends earliest in the stream goes first.
  auto next = partials.begin();
  for (auto it = partials.begin(); it != partials.end(); ++it) {
    if (it->second.end_sample < next->second.end_sample) next = it;
  }
  partial = std::move(next->second);
  partials.erase(next);
  return Work::kPartial;
}

void Queue::offer_partial(PartialTask partial) {
  std::lock_guard<std::mutex> lock(mutex);
  open_utterances[partial.source] = partial.started_at_sample;
  // The key is copied first, because the job is moved into the map together with its own source
  // name.
  const std::string source = partial.source;
  partials.insert_or_assign(source, std::move(partial));
  wake.notify_all();
}

void Queue::close_utterance(const std::string& source) {
  std::lock_guard<std::mutex> lock(mutex);
  partials.erase(source);
  open_utterances.erase(source);
}

bool Queue::emit_partial(const nlohmann::json& event, const std::string& source, uint64_t start) {
  std::lock_guard<std::mutex> lock(mutex);
  const auto it = open_utterances.find(source);
  // The start is compared as well as the source, since a new utterance may have opened on the same
  // source while the old one was being decoded.
  if (it == open_utterances.end() || it->second != start) return false;
  emit(event);
  return true;
}

void Queue::complete() {
  std::lock_guard<std::mutex> lock(mutex);
  // Must run once after each popped task and before the next pop, which overwrites active_samples;
  // otherwise that audio would stay in the backlog for good.
  backlog_samples -= active_samples;
  active_samples = 0;
  active_source.clear();
}

void Queue::finish() {
  std::lock_guard<std::mutex> lock(mutex);
  finished = true;
  update_waiting_locked();
  wake.notify_all();
}

void Queue::advance(const Sources& sources) {
  std::lock_guard<std::mutex> lock(mutex);
  // Both limits start at the maximum and are lowered by the sources. Once every source has ended,
  // release_through stays at the maximum and all waiting tasks may go.
  release_through = kMaxWireInteger;
  settled_through = kMaxWireInteger;
  for (const auto& [name, source] : sources) {
    received_by_source[name] = source->received_samples;
    if (source->ended) {
      settled_through = std::min(settled_through, source->next_start_sample);
    } else {
      release_through = std::min(release_through, source->processed_through);
      settled_through = std::min(settled_through, source->open_from());
    }
  }
  update_waiting_locked();
  if (releasable_locked()) wake.notify_all();
  progress_locked();
}

void Queue::progress() {
  std::lock_guard<std::mutex> lock(mutex);
  progress_locked();
}

void Queue::progress_locked() {
  std::map<std::string, std::pair<uint64_t, uint64_t>> pending;  // segments, samples
  for (const auto& task : tasks) {
    auto& p = pending[task.source];
    p.first += 1;
    p.second += task.samples.size();
  }
  // The reported position is held back by unanalysed audio, by open utterances and by the start of
  // each task waiting or active, so no later sentence starts before it.
  uint64_t through = std::min({release_through, settled_through, kMaxWireInteger});
  for (const auto& task : tasks) through = std::min(through, task.started_at_sample);
  if (active_samples != 0) {
    auto& p = pending[active_source];
    p.first += 1;
    p.second += active_samples;
    through = std::min(through, active_started_at);
  }
  nlohmann::json per_source = nlohmann::json::object();
  for (const auto& [name, received] : received_by_source) {
    const auto it = pending.find(name);
    const auto counts = it == pending.end() ? std::pair<uint64_t, uint64_t>{0, 0} : it->second;
    per_source[name] = {{"receivedSamples", received},
                        {"pendingSegments", counts.first},
                        {"pendingSamples", counts.second}};
  }
  // The event is written under the queue lock so that every progress line is
  // a consistent snapshot; the output lock is always taken after this one.
  emit({{"type", "progress"}, {"processedThroughSample", through}, {"perSource", per_source}});
}

}  // namespace varden

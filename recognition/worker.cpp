/*
 * Runs the recognition loop: it takes work from the queue, decodes it and writes the resulting
 * events. Tasks are recognised on the context itself and then marked complete, while provisional
 * jobs go through the partial decoder and leave the backlog counts alone. The `stop` flag is
 * shared with the session and is checked after each decode, so that no sentence follows a stop
 * already seen there. ThreadGuard ends the loop from the session's side.
 */
#include "recognition/worker.h"

#include <exception>
#include <map>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "recognition/partial_agreement.h"
#include "service/output.h"
#include "service/utf8.h"

namespace varden {

std::string assemble_text(whisper_context* context) {
  std::string text;
  const int n = whisper_full_n_segments(context);
  for (int i = 0; i < n; ++i) {
    const char* segment = whisper_full_get_segment_text(context, i);
    if (segment != nullptr) text += segment;
  }
  // Checked only after joining, so that the bytes of a character divided between two segments are
  // together again.
  return replace_invalid_utf8(text);
}

bool is_blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\r") == std::string_view::npos;
}

namespace {

// Decodes one provisional-text job and writes its partial event, unless the
// decode was abandoned or its text is noise, or the utterance has closed.
void run_partial(PartialDecoder& decoder, PartialTask& job, Queue& queue,
                 std::map<std::string, PartialAgreement>& agreements) {
  const std::optional<std::string> decoded = decoder.decode(job);
  if (!decoded) return;
  // The agreement is kept per source across jobs, and is updated even if the utterance has closed
  // meanwhile and emit_partial then writes nothing.
  const PartialAgreement::Shown shown = agreements[job.source].next(job.started_at_sample, *decoded);
  queue.emit_partial({{"type", "partial"},
                      {"source", job.source},
                      {"startSample", job.started_at_sample},
                      {"endSample", job.end_sample},
                      {"text", shown.text},
                      {"stableText", shown.stable}},
                     job.source, job.started_at_sample);
}

}  // namespace

void worker(whisper_context* context, whisper_full_params params, Queue& queue,
            std::atomic<bool>& stop, PartialDecoder* partials) {
  if (stop) return;
  Task task;
  PartialTask job;
  std::map<std::string, PartialAgreement> agreements;
  const auto next = [&] {
    // Without a decoder pop is used, which does not hand out partial jobs.
    if (partials == nullptr) return queue.pop(task) ? Queue::Work::kTask : Queue::Work::kNone;
    return queue.take(task, job);
  };
  try {
    for (Queue::Work work; (work = next()) != Queue::Work::kNone;) {
      if (stop) return;
      if (work == Queue::Work::kPartial) {
        run_partial(*partials, job, queue, agreements);
        // Frees the audio now instead of holding it while the next wait lasts.
        job = PartialTask();
        if (stop) return;
        continue;
      }
      // whisper_full takes the parameters by value: every task starts from
      // the same untouched set.
      if (whisper_full(context, params, task.samples.data(), static_cast<int>(task.samples.size())) != 0) {
        throw std::runtime_error("Local speech inference failed");
      }
      if (stop) return;
      const std::string text = assemble_text(context);
      // A blank result writes no sentence, but the task is still completed below, so progress
      // moves on.
      if (!is_blank(text)) {
        emit({{"type", "sentence"},
              {"source", task.source},
              {"sourceSequence", task.source_sequence},
              {"startedAtSample", task.started_at_sample},
              {"endedAtSample", task.ended_at_sample},
              {"finalizedAtSample", task.finalized_at_sample},
              {"text", text},
              {"final", true},
              {"continues", task.continues}});
      }
      // Completing comes before progress, or the event would still count this task as pending and
      // hold the position at its start.
      queue.complete();
      queue.progress();
      if (stop) return;
    }
  } catch (const std::exception& e) {
    task = Task();
    job = PartialTask();
    // Set before the error is written, so the protocol thread sees the stop even if writing
    // throws.
    stop = true;
    try {
      emit_error("inference_failed", e.what());
    } catch (const std::exception&) {
      // Nothing more can be reported; the protocol thread still sees `stop`.
    }
    queue.finish();
  }
}

// The order matters. `stop` is set first, so that a worker woken by finish() does not go on to
// recognise what is left; finish() precedes join(), since a worker waiting in the queue would
// otherwise never return. Without an exception, the join lasts until the remaining tasks are done.
ThreadGuard::~ThreadGuard() {
  if (std::uncaught_exceptions() > 0) stop = true;
  queue.finish();
  if (thread.joinable()) thread.join();
}

}  // namespace varden

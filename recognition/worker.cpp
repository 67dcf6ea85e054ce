#include "recognition/worker.h"

#include <exception>
#include <stdexcept>

#include <nlohmann/json.hpp>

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
  return replace_invalid_utf8(text);
}

bool is_blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\r") == std::string_view::npos;
}

void worker(whisper_context* context, whisper_full_params params, Queue& queue,
            std::atomic<bool>& stop) {
  if (stop) return;
  Task task;
  try {
    while (queue.pop(task)) {
      if (stop) return;
      // whisper_full takes the parameters by value: every task starts from
      // the same untouched set.
      if (whisper_full(context, params, task.samples.data(), static_cast<int>(task.samples.size())) != 0) {
        throw std::runtime_error("Local speech inference failed");
      }
      if (stop) return;
      const std::string text = assemble_text(context);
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
      queue.complete();
      queue.progress();
      if (stop) return;
    }
  } catch (const std::exception& e) {
    task = Task();
    stop = true;
    try {
      emit_error("inference_failed", e.what());
    } catch (const std::exception&) {
      // Nothing more can be reported; the protocol thread still sees `stop`.
    }
    queue.finish();
  }
}

ThreadGuard::~ThreadGuard() {
  if (std::uncaught_exceptions() > 0) stop = true;
  queue.finish();
  if (thread.joinable()) thread.join();
}

}  // namespace varden

#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <thread>

#include <whisper.h>

#include "recognition/partial_decoder.h"
#include "recognition/queue.h"

namespace varden {

// The recognition thread: takes tasks from the queue one at a time,
// recognises each with the speech context and a copy of `params`, and writes
// a sentence for every task whose text is not blank, then a progress event.
// On a failure it sets `stop`, writes one "inference_failed" error and
// finishes the queue. It returns when the queue is finished and empty, or as
// soon as it finds `stop` set.
//
// With `partials`, while no task is ready it also decodes the open
// utterances' provisional-text jobs and writes a partial event for each
// text that is not noise, on the partial decoder's own state; a task that
// becomes ready abandons such a decode.
void worker(whisper_context* context, whisper_full_params params, Queue& queue,
            std::atomic<bool>& stop, PartialDecoder* partials = nullptr);

// The text of the last recognition on the context: the segment texts joined
// as they are. Bytes that are not valid UTF-8 (a character split across
// tokens) are replaced with U+FFFD so that the sentence can still be written.
std::string assemble_text(whisper_context* context);

// True when the text holds nothing but spaces, tabs, line feeds and carriage returns.
bool is_blank(std::string_view text);

// Ends the worker with the session scope: on the way out, sets `stop` if an
// exception is unwinding the scope, finishes the queue and joins the thread.
class ThreadGuard {
 public:
  ThreadGuard(Queue& queue, std::thread& thread, std::atomic<bool>& stop)
      : queue(queue), thread(thread), stop(stop) {}
  ~ThreadGuard();
  ThreadGuard(const ThreadGuard&) = delete;
  ThreadGuard& operator=(const ThreadGuard&) = delete;

 private:
  Queue& queue;
  std::thread& thread;
  std::atomic<bool>& stop;
};

}  // namespace varden

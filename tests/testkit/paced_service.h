#pragma once

#include <cstdint>
#include <string>

#include "testkit/child.h"

namespace testkit {

// Runs the service with the shared models on `input` (protocol lines, as
// session_input makes them) the way a parent streaming a file faster than
// real time has to: the service refuses work beyond a backlog of 16
// utterances, so this parent writes a line only after the service has
// acknowledged the one before it (a progress event counting its samples) and
// while at most `max_pending_segments` utterances and `max_pending_samples`
// samples wait for recognition; otherwise it waits for the worker's progress
// events. Once the service reports an error or closes its output, nothing
// more is written.
//
// With two sources the input must keep their stream positions close
// together: utterances one source closed ahead of the other are held back
// until the other catches up, and waiting for them would never end.
// Every wait for the service ends after `timeout_seconds`, which kills it.
// Safe to call from several threads at once.
ChildResult run_service_paced(const std::string& input, int silence_ms = 500,
                              const std::string& model = speech_model(), uint64_t max_pending_segments = 6,
                              uint64_t max_pending_samples = 480000, int timeout_seconds = 240);

}  // namespace testkit

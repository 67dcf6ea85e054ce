#pragma once

#include <string>

namespace testkit {

// How a session ended, as its caller saw it.
enum class Ending {
  kDone,          // status 0
  kWorkerFailed,  // status 1 after the worker's own error, with no fatal error
  kFatal,         // the protocol thread failed: one fatal error, status 1
};

// Checks the whole event output of one session against the rules every
// session keeps, whatever its input: each line one JSON object with a string
// "type" and a line feed after it; nothing but a fatal error before ready;
// ready at most once; per source, speech-start and speech-end alternate,
// starting with speech-start, no source has more sentences than closed
// utterances, and none has an utterance open at done; a partial (exactly
// its six members) comes only inside an open utterance of its source, with
// that utterance's start, and its stableText begins its text and never
// shrinks within the utterance; error events have exactly "code", "message" and "type", with
// code "fatal" or "inference_failed"; and the session closes as `ending`
// says: with done (kDone) or a fatal error (kFatal) as its one last line,
// or (kWorkerFailed) with an inference_failed error and neither of them.
// Returns what broke first, or the empty string.
std::string event_rule_violation(const std::string& out, Ending ending);

}  // namespace testkit

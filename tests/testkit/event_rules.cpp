/*
 * Checks the whole output of a service run against the event protocol and returns the first
 * violation as text, or an empty string when there is none. A single pass parses line by line and
 * tracks whether the session is ready, which sources have an open utterance and whether a closing
 * event has come. The expected ending decides which closing event is accepted, and its absence can
 * be noticed only after the last line.
 */
#include "testkit/event_rules.h"

#include <map>

#include <nlohmann/json.hpp>

namespace testkit {

std::string event_rule_violation(const std::string& out, Ending ending) {
  using nlohmann::json;
  if (!out.empty() && out.back() != '\n') return "output does not end with a line feed";
  bool ready = false;
  bool closed = false;
  bool worker_failed = false;
  std::map<std::string, bool> in_speech;
  std::map<std::string, int> utterances, sentences;
  std::map<std::string, uint64_t> opened_at;      // startedAtSample of each source's open utterance
  std::map<std::string, std::string> last_stable;  // stableText of the open utterance's last partial
  for (size_t begin = 0; begin < out.size();) {
    // The check at the top ensures a final line feed, so find always succeeds here.
    const size_t end = out.find('\n', begin);
    const std::string line = out.substr(begin, end - begin);
    begin = end + 1;
    if (closed) return "a line after the closing event: " + line;
    json e;
    try {
      e = json::parse(line);
    } catch (const std::exception&) {
      return "not a JSON line: " + line;
    }
    if (!e.is_object() || !e.contains("type") || !e["type"].is_string()) return "no string type: " + line;
    const std::string type = e["type"];
    if (type == "error") {
      if (e.size() != 3 || !e.contains("code") || !e["code"].is_string() || !e.contains("message") ||
          !e["message"].is_string()) {
        return "malformed error: " + line;
      }
      // Unlike a worker error, a fatal one is accepted before ready. It closes the output, so
      // nothing may follow it.
      if (e["code"] == "fatal") {
        if (ending != Ending::kFatal) return "fatal error in a session that did not fail: " + line;
        closed = true;
      } else if (e["code"] == "inference_failed") {
        if (!ready) return "worker error before ready";
        worker_failed = true;
      } else {
        return "unknown error code: " + line;
      }
      continue;
    }
    if (type == "ready") {
      if (ready) return "a second ready";
      ready = true;
      continue;
    }
    if (!ready) return "event before ready: " + line;
    if (type == "speech-start" || type == "speech-end") {
      if (!e.contains("source") || !e["source"].is_string()) return "no source: " + line;
      bool& open = in_speech[e["source"]];
      // A start needs the source closed and an end needs it open: a speech-end while open is false
      // compares false != true and is rejected. open refers into the map, so flipping it below
      // updates the source's state.
      if (open != (type == "speech-end")) return "speech-start and speech-end out of turn: " + line;
      open = !open;
      if (open) {
        if (!e.contains("startedAtSample") || !e["startedAtSample"].is_number_unsigned()) return "no start: " + line;
        opened_at[e["source"]] = e["startedAtSample"].get<uint64_t>();
        // Stable text has to grow only within one utterance, so each start clears it.
        last_stable[e["source"]].clear();
      }
      if (!open) utterances[e["source"]] += 1;
    } else if (type == "sentence") {
      if (!e.contains("source") || !e["source"].is_string()) return "no source: " + line;
      // utterances rises at speech-end, so a sentence may come late but not before its utterance
      // has ended: one sent during the first open utterance gives 1 > 0.
      if (++sentences[e["source"]] > utterances[e["source"]]) return "sentence without its utterance: " + line;
    } else if (type == "partial") {
      if (e.size() != 6 || !e.contains("source") || !e["source"].is_string() || !e.contains("startSample") ||
          !e["startSample"].is_number_unsigned() || !e.contains("endSample") || !e["endSample"].is_number_unsigned() ||
          !e.contains("text") || !e["text"].is_string() || !e.contains("stableText") || !e["stableText"].is_string()) {
        return "malformed partial: " + line;
      }
      const std::string source = e["source"];
      if (!in_speech[source]) return "partial outside an open utterance: " + line;
      if (e["startSample"].get<uint64_t>() != opened_at[source]) return "partial of another utterance: " + line;
      if (e["endSample"].get<uint64_t>() <= opened_at[source]) return "partial that covers nothing: " + line;
      const std::string text = e["text"], stable = e["stableText"];
      // A stableText longer than text fails as well, because the part compared is then too short
      // to be equal.
      if (text.compare(0, stable.size(), stable) != 0) return "stableText does not begin text: " + line;
      // The new stable text must begin with the previous one: after "the c", "the cat" passes,
      // while "the" and "a cat" fail.
      if (stable.compare(0, last_stable[source].size(), last_stable[source]) != 0) return "stableText shrank: " + line;
      last_stable[source] = stable;
    } else if (type == "done") {
      if (ending != Ending::kDone) return "done in a session that did not succeed";
      if (worker_failed) return "done after a worker error";
      // Only done requires every utterance to be closed; a fatal error may cut one off.
      for (const auto& [source, open] : in_speech) {
        if (open) return "an utterance of " + source + " still open at done";
      }
      closed = true;
    } else if (type != "progress") {
      return "unknown event: " + line;
    }
  }
  // This ending has no closing event: done and fatal were both rejected in the loop, so the worker
  // error is the only evidence to look for.
  if (ending == Ending::kWorkerFailed) {
    if (!worker_failed) return "status 1 without a fatal or worker error";
  } else if (!closed) {
    return ending == Ending::kDone ? "no done" : "no fatal error";
  }
  return "";
}

}  // namespace testkit

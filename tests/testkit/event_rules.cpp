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
  for (size_t begin = 0; begin < out.size();) {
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
      if (open != (type == "speech-end")) return "speech-start and speech-end out of turn: " + line;
      open = !open;
      if (!open) utterances[e["source"]] += 1;
    } else if (type == "sentence") {
      if (!e.contains("source") || !e["source"].is_string()) return "no source: " + line;
      if (++sentences[e["source"]] > utterances[e["source"]]) return "sentence without its utterance: " + line;
    } else if (type == "done") {
      if (ending != Ending::kDone) return "done in a session that did not succeed";
      if (worker_failed) return "done after a worker error";
      for (const auto& [source, open] : in_speech) {
        if (open) return "an utterance of " + source + " still open at done";
      }
      closed = true;
    } else if (type != "progress") {
      return "unknown event: " + line;
    }
  }
  if (ending == Ending::kWorkerFailed) {
    if (!worker_failed) return "status 1 without a fatal or worker error";
  } else if (!closed) {
    return ending == Ending::kDone ? "no done" : "no fatal error";
  }
  return "";
}

}  // namespace testkit

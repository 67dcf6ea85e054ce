/*
 * Splits the input into lines and writes them to a child one at a time, reading its events between
 * writes. An init line waits for ready; audio and end-source lines wait for a progress event that
 * matches the running totals in `sent`, then for a short backlog; other lines go straight out. A
 * failed write or wait ends the loop, and the child is still finished so that its result comes
 * back.
 */
#include "testkit/paced_service.h"

#include <map>

#include <nlohmann/json.hpp>

#include "testkit/interactive_child.h"

namespace testkit {

ChildResult run_service_paced(const std::string& input, int silence_ms, const std::string& model,
                              uint64_t max_pending_segments, uint64_t max_pending_samples, int timeout_seconds) {
  InteractiveChild child(VARDEN_ASR_BINARY, {model, vad_model(), "en", std::to_string(silence_ms), ""});

  // Reads events until one satisfies `done`; false once the service has
  // failed, stopped writing or let the timeout pass.
  const auto read_until = [&](const auto& done) {
    while (const auto line = child.read_line(timeout_seconds)) {
      const auto event = nlohmann::json::parse(*line, nullptr, false);
      if (!event.is_object() || event.value("type", "") == "error") return false;
      if (done(event)) return true;
    }
    return false;
  };
  std::map<std::string, uint64_t> sent;  // samples written, per source
  // The totals are cumulative and must match exactly for every source: after two lines of 320
  // samples, only a receivedSamples of 640 passes.
  const auto acknowledges = [&](const nlohmann::json& e) {
    if (e.value("type", "") != "progress") return false;
    for (const auto& [name, count] : sent) {
      if (e["perSource"][name]["receivedSamples"].get<uint64_t>() != count) return false;
    }
    return true;
  };
  // Both limits apply to the sum over all sources, not to each one.
  const auto short_backlog = [&](const nlohmann::json& e) {
    if (e.value("type", "") != "progress") return false;
    uint64_t segments = 0, samples = 0;
    for (const auto& [name, counts] : e["perSource"].items()) {
      segments += counts["pendingSegments"].get<uint64_t>();
      samples += counts["pendingSamples"].get<uint64_t>();
    }
    return segments <= max_pending_segments && samples <= max_pending_samples;
  };

  for (size_t begin = 0; begin < input.size();) {
    size_t end = input.find('\n', begin);
    end = end == std::string::npos ? input.size() : end + 1;
    const std::string line = input.substr(begin, end - begin);
    begin = end;
    if (!child.write(line, timeout_seconds)) break;
    const auto message = nlohmann::json::parse(line, nullptr, false);
    const std::string type = message.is_object() ? message.value("type", "") : "";
    bool alive = true;
    if (type == "init") {
      alive = read_until([](const nlohmann::json& e) { return e.value("type", "") == "ready"; });
    } else if (type == "audio" || type == "end-source") {
      if (type == "audio") sent[message["source"].get<std::string>()] += message["sampleCount"].get<uint64_t>();
      nlohmann::json ack;
      // The acknowledging event is kept because it may already show a short backlog; waiting for a
      // further one could then last until the timeout.
      alive = read_until([&](const nlohmann::json& e) { return acknowledges(e) && (ack = e, true); }) &&
              (short_backlog(ack) || read_until(short_backlog));
    }
    if (!alive) break;
  }
  return child.finish(timeout_seconds);
}

}  // namespace testkit

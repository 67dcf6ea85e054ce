#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <whisper.h>

#include "recognition/partial_decoder.h"
#include "recognition/partial_settings.h"
#include "recognition/queue.h"
#include "recognition/worker.h"
#include "segmentation/detector.h"
#include "segmentation/partial_schedule.h"
#include "segmentation/segmenter.h"
#include "segmentation/settings.h"
#include "segmentation/source.h"
#include "service/line_reader.h"

namespace varden {

// Makes a new detector for a source named at init; null when it cannot.
using DetectorFactory = std::function<std::unique_ptr<Detector>()>;

// The protocol thread's session: handles init, audio and end-source lines and
// the end of input. Every broken rule throws with its message; the caller
// turns that into the one fatal error event. Destroying the session finishes
// the queue and joins the worker before the queue and the sources go.
class Session {
 public:
  Session(whisper_context* context, whisper_full_params base_params,
          const SegmentationSettings& settings, DetectorFactory make_detector);

  // Handles one line (already cut at its first zero byte).
  void handle_line(std::string_view line);
  // Handles the end of input; `read_failed` when input ended by a failure
  // rather than cleanly. Returns the exit status.
  int end_of_input(bool read_failed);
  // True once the worker has failed.
  bool stopped() const { return stop_; }

 private:
  void handle_init(const nlohmann::json& message);
  void handle_audio(const nlohmann::json& message, Source& source);
  void handle_end_source(const nlohmann::json& message, Source& source);
  // The init members for provisional text; absent, it stays off.
  static PartialSettings partial_settings(const nlohmann::json& message);

  whisper_context* context_;
  const whisper_full_params base_params_;
  DetectorFactory make_detector_;
  bool initialized_ = false;
  std::vector<uint8_t> pcm_bytes_;  // decode buffer, reserved once
  std::optional<PartialSchedule> partial_schedule_;  // with provisional text only

  // Destroyed in reverse order: the guard joins the worker first.
  Sources sources_;
  Queue queue_;
  Segmenter segmenter_;
  std::atomic<bool> stop_{false};
  std::unique_ptr<PartialDecoder> partial_decoder_;  // with provisional text only
  std::thread worker_thread_;
  ThreadGuard guard_;
};

// The protocol loop: reads lines until the end of input and returns the exit
// status, or throws the session's failure.
int run_session(LineReader& reader, Session& session);

}  // namespace varden

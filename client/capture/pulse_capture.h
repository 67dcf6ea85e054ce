#pragma once

#include <memory>

#include "capture/capture_timeline.h"
#include "capture/live_capture.h"

namespace varden::transcribe {

// Live capture through a PulseAudio sound server (or PipeWire's PulseAudio
// server, which current Linux desktops run). The microphone is the server's
// default source, the system audio the monitor of its default sink, followed
// when they change (a monitor never stands in for the microphone); a device
// name picks another source (or, for the system audio, a sink whose monitor
// is taken), which is kept. The server converts to 16 kHz mono pcm16 itself.
class PulseCapture final : public LiveCapture {
 public:
  // Connects to the sound server that PULSE_SERVER or the client
  // configuration names, else the user's own; never starts one. Throws
  // CaptureError "cannot connect to the sound server: ...".
  explicit PulseCapture(TimelineSettings timeline = {}, int timeout_seconds = 10,
                        RecoverySettings recovery = {});
  ~PulseCapture() override;
  PulseCapture(const PulseCapture&) = delete;
  PulseCapture& operator=(const PulseCapture&) = delete;

  std::vector<CaptureDevice> devices() override;
  std::vector<std::string> start(const std::vector<CaptureRequest>& requests) override;
  bool next(CaptureEvent& event, std::chrono::steady_clock::time_point deadline) override;
  bool finished() override;
  void stop() override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace varden::transcribe

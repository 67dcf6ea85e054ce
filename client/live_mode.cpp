#include "live_mode.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <iostream>
#include <memory>
#include <optional>

#include "capture/capture_sources.h"
#include "output/level_meter.h"
#include "capture/pulse_capture.h"
#include "session/service_process.h"
#include "session/transcriber.h"
#include "session_inputs.h"
#include "stop_watcher.h"

namespace varden::transcribe {
namespace {

std::atomic<bool> stop_requested{false};
std::atomic<int> signals_seen{0};
// Whether standard error is a terminal, where the progress line may stand.
std::atomic<bool> progress_on_terminal{false};

// The first signal asks for a stop that loses nothing; the next one ends
// the client at once, the service and an unfinished output file with it.
void on_signal(int sig) {
  if (signals_seen.fetch_add(1) == 0) {
    stop_requested = true;
    StopWatcher::wake_from_signal();
    return;
  }
  ServiceProcess::kill_running();
  OutputFile::remove_unfinished();
  // The shell's prompt then starts on a clean line, not on the progress line.
  if (progress_on_terminal) {
    const ssize_t ignored = write(STDERR_FILENO, "\r\033[K", 4);
    (void)ignored;
  }
  _exit(128 + sig);
}

int fail(std::ostream& err, const std::string& message) {
  err << "varden-asr-transcribe: " << message << "\n" << std::flush;
  return 1;
}

}  // namespace

int list_devices(std::ostream& out, std::ostream& err) {
  std::vector<CaptureDevice> devices;
  try {
    PulseCapture capture;
    devices = capture.devices();
  } catch (const CaptureError& e) {
    return fail(err, e.what());
  }
  size_t width = 4;
  for (const auto& d : devices) width = std::max(width, d.name.size());
  out << "Devices to record from (--microphone-device / --system-device NAME):\n";
  for (const auto& d : devices) {
    out << "  " << d.name << std::string(width - d.name.size() + 2, ' ') << d.description;
    if (d.default_microphone) out << "  [default microphone]";
    if (d.default_system) out << "  [default system]";
    out << "\n";
  }
  if (devices.empty()) out << "  (none)\n";
  out << std::flush;
  return out ? 0 : 1;
}

int run_live(const Options& options, OutputFile& out) {
  std::vector<CaptureRequest> requests;
  for (const std::string& source : options.capture)
    requests.push_back({source, source == "microphone" ? options.microphone_device
                                                       : options.system_device});
  // Capture starts before the service, so a missing device is reported at
  // once, and nothing said while the model loads is lost.
  std::unique_ptr<PulseCapture> capture;
  std::vector<std::string> devices;
  try {
    capture = std::make_unique<PulseCapture>(TimelineSettings{}, options.timeout_seconds,
                                             RecoverySettings{options.reconnect_seconds});
    devices = capture->start(requests);
  } catch (const CaptureError& e) {
    return fail(std::cerr, e.what());
  }

  progress_on_terminal = isatty(STDERR_FILENO) == 1;
  struct sigaction action {};
  action.sa_handler = on_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);

  Transcriber transcriber(options, out, std::cerr, isatty(STDERR_FILENO) == 1);
  ProgressLine& line = transcriber.progress_line();
  LevelMeter meter(options.capture);
  line.set_meter(&meter);
  CaptureSources sources(
      *capture, options.capture,
      [&](const std::string& notice) { line.note("varden-asr-transcribe: " + notice); }, &meter,
      options.duration_seconds);
  std::unique_ptr<SessionInputs> sent;
  try {
    sent = std::make_unique<SessionInputs>(
        sources.sources(), options,
        [&line](const std::string& note) { line.note("varden-asr-transcribe: " + note); });
  } catch (const std::exception& e) {
    return fail(std::cerr, e.what());
  }
  // Another device on either side is another acoustic path.
  if (EchoStage* echo = sent->echo_stage()) sources.on_restart([echo](size_t) { echo->restart(); });

  // Stops the capture at the moment of the signal, whatever the session is
  // busy with; with a duration, once every source has surely reached it.
  const auto stop_at = std::chrono::steady_clock::now() +
                       std::chrono::microseconds(std::llround(options.duration_seconds * 1e6)) +
                       std::chrono::milliseconds(300);
  std::optional<StopWatcher> watcher;
  try {
    watcher.emplace([] { return stop_requested.load(); },
                    options.duration_seconds > 0 ? stop_at : StopWatcher::Clock::time_point::max(),
                    [&] { capture->stop(); });
  } catch (const std::exception& e) {
    return fail(std::cerr, e.what());
  }

  std::string what;
  for (size_t i = 0; i < requests.size(); ++i)
    what += (i ? " and " : "") + requests[i].source + " (" + devices[i] + ")";
  line.note("varden-asr-transcribe: capturing " + what +
            (options.duration_seconds > 0 ? "" : "; Ctrl-C stops"));
  return transcriber.run(sent->sources());
}

}  // namespace varden::transcribe

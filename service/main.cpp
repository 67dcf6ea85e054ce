// varden-asr: a local speech-recognition service. A desktop application
// starts it as a child process with five arguments and drives it with one
// JSON object per line on standard input; events come back the same way on
// standard output.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>

#include <whisper.h>

#include "segmentation/detector.h"
#include "segmentation/settings.h"
#include "service/line_reader.h"
#include "service/output.h"
#include "service/protocol_channel.h"
#include "service/session.h"
#include "service/startup.h"

int main(int argc, char** argv) {
  using namespace varden;
  // Standard output carries the events and nothing else, whatever the
  // libraries do.
  set_output(take_protocol_channel());
  // An assertion that fails inside the tensor library ends the process; it
  // must not start a debugger on the way (ggml's default, read at the time).
  setenv("GGML_NO_BACKTRACE", "1", 1);
  // A parent that closes our standard output must not kill us with SIGPIPE:
  // writes then fail quietly and the session ends at the end of its input.
  std::signal(SIGPIPE, SIG_IGN);
  std::ios::sync_with_stdio(false);

  // Everything the session builds lives inside this scope, so it is all
  // released (the worker joined first) before the failure is written.
  try {
    Options options = parse_arguments(argc, argv);
    whisper_log_set(log_error, nullptr);
    if (std::getenv("VARDEN_ASR_DIAGNOSTICS") != nullptr) {
      std::fprintf(stderr, "CPU kernels: %s\n", whisper_print_system_info());
      std::fflush(stderr);
    }
    SpeechContext context = load_speech_model(options.model);
    options.prompt = fit_prompt(context.get(), options.prompt);
    const whisper_full_params base_params = recognition_params(options);
    const SegmentationSettings settings = segmentation_settings(options.silence_ms, whisper_vad_default_params());
    const std::string& vad_path = options.vad;
    Session session(context.get(), base_params, settings,
                    [&vad_path] { return load_detector(vad_path, detector_context_params()); });
    LineReader reader(std::cin);
    return run_session(reader, session);
  } catch (const std::exception& e) {
    emit_error("fatal", e.what());
    return 1;
  }
}

// libFuzzer target: arbitrary bytes as the service's standard input.
//
// Each input runs a whole session the way main does: LineReader over the
// bytes, Session, run_session, and on a failure the one fatal error event.
// Recognition runs on the worker thread with a fixture speech model (fast,
// and its text never depends on the audio); the voice-activity network is
// replaced by LevelDetector, so loud samples open utterances and the fuzzer
// reaches segmentation, the queue and the worker from the bytes alone.
//
// Besides the sanitizers, every run checks what came out against the rules
// of the event stream (testkit::event_rule_violation) and aborts, leaving
// the input as an artifact, when one is broken.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include <whisper.h>

#include "segmentation/settings.h"
#include "service/line_reader.h"
#include "service/output.h"
#include "service/session.h"
#include "service/startup.h"
#include "testkit/event_rules.h"
#include "testkit/fixture_model.h"
#include "testkit/level_detector.h"

namespace {

struct Engine {
  varden::Options options;
  varden::SpeechContext context;
  whisper_full_params params{};
  varden::SegmentationSettings settings;
};

Engine* engine = nullptr;

void quiet_log(enum ggml_log_level, const char*, void*) {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  whisper_log_set(quiet_log, nullptr);
  engine = new Engine;
  const std::filesystem::path model =
      std::filesystem::temp_directory_path() / ("varden-fuzz-model-" + std::to_string(getpid()) + ".bin");
  testkit::write_fixture_model(model.string(), {" Fuzz", "ed", " text", "."});
  engine->options.language = "en";
  engine->options.silence_ms = 200;
  engine->context = varden::load_speech_model(model.string());
  std::filesystem::remove(model);
  engine->params = varden::recognition_params(engine->options);
  // The fixture model's text does not depend on the audio, so a short audio
  // context and one thread change nothing but the cost of recognition, which
  // would otherwise take most of every run.
  engine->params.audio_ctx = 64;
  engine->params.n_threads = 1;
  engine->settings = varden::segmentation_settings(engine->options.silence_ms, whisper_vad_default_params());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char* buffer = nullptr;
  size_t length = 0;
  std::FILE* out = open_memstream(&buffer, &length);
  varden::set_output(out);
  testkit::Ending ending;
  {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    // The same scope and handler as main: the session is gone, its worker
    // joined, before the failure is written.
    try {
      varden::Session session(engine->context.get(), engine->params, engine->settings,
                              [] { return std::make_unique<testkit::LevelDetector>(); });
      varden::LineReader reader(in);
      ending = varden::run_session(reader, session) == 0 ? testkit::Ending::kDone : testkit::Ending::kWorkerFailed;
    } catch (const std::exception& e) {
      varden::emit_error("fatal", e.what());
      ending = testkit::Ending::kFatal;
    }
  }
  varden::set_output(stdout);
  std::fclose(out);
  const std::string text(buffer, length);
  std::free(buffer);
  const std::string violation = testkit::event_rule_violation(text, ending);
  if (!violation.empty()) {
    std::fprintf(stderr, "event rule broken: %s\n--- output ---\n%s--- end ---\n", violation.c_str(), text.c_str());
    std::abort();
  }
  return 0;
}

/*
 * Times whisper_full over the same utterances on a processor context and, where a graphics device
 * is found and wanted, on a second context loaded through varden::load_speech_model. Both use one
 * set of recognition parameters, so the means that time_devices returns differ by context alone.
 * An unloadable processor model or a failed recognition throws.
 */
#include "bench/devices.h"

#include <chrono>
#include <stdexcept>

#include <ggml-backend.h>
#include <whisper.h>

#include "service/startup.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

double recognise(whisper_context* ctx, const whisper_full_params& params, const std::vector<float>& samples) {
  const Clock::time_point t0 = Clock::now();
  if (whisper_full(ctx, params, samples.data(), static_cast<int>(samples.size())) != 0)
    throw std::runtime_error("whisper_full failed");
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The graphics device the library picks for a context with use_gpu set (the
// first one of graphics type), or none.
std::string graphics_device() {
  for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
    ggml_backend_dev_t dev = ggml_backend_dev_get(i);
    const auto type = ggml_backend_dev_type(dev);
    if (type == GGML_BACKEND_DEVICE_TYPE_GPU || type == GGML_BACKEND_DEVICE_TYPE_IGPU)
      return ggml_backend_dev_description(dev);
  }
  return "";
}

}  // namespace

DeviceCost time_devices(const std::string& label, const std::string& model,
                        const std::vector<std::vector<float>>& utterances, bool on_device) {
  // Utterance 0 only warms the contexts up, so a second one is needed; this also keeps the divisor
  // of the means at 1 or more.
  if (utterances.size() < 2) throw std::runtime_error("need a warm-up utterance and one to time");
  DeviceCost cost;
  cost.model = label;
  cost.device = graphics_device();

  varden::Options options;
  options.model = model;
  options.language = "en";
  options.silence_ms = 500;
  const whisper_full_params params = varden::recognition_params(options);

  varden::SpeechContext gpu;
  // Otherwise gpu stays null, each use below tests for that, and gpu_seconds remains 0. The
  // device's name is filled in even when on_device is false.
  if (on_device && !cost.device.empty()) gpu = varden::load_speech_model(model);
  whisper_context_params cpu_params = whisper_context_default_params();
  cpu_params.use_gpu = false;
  varden::SpeechContext cpu(whisper_init_from_file_with_params(model.c_str(), cpu_params));
  if (!cpu) throw std::runtime_error("cannot load " + model);

  recognise(cpu.get(), params, utterances[0]);
  if (gpu) recognise(gpu.get(), params, utterances[0]);
  for (size_t i = 1; i < utterances.size(); ++i) {
    cost.cpu_seconds += recognise(cpu.get(), params, utterances[i]);
    if (gpu) cost.gpu_seconds += recognise(gpu.get(), params, utterances[i]);
    cost.speech_seconds += static_cast<double>(utterances[i].size()) / kSampleRate;
  }
  // Five utterances give four timed ones, and the sums become means over those four.
  cost.utterances = static_cast<int>(utterances.size() - 1);
  cost.cpu_seconds /= cost.utterances;
  cost.gpu_seconds /= cost.utterances;
  cost.speech_seconds /= cost.utterances;
  return cost;
}

}  // namespace bench

// The service's detectors with a graphics device in sight: they are made for
// the processor, because the speech library's detector cannot run on a
// graphics backend (its model would be placed on the device while the
// detector computes on the processor, and the library aborts).

#include <gtest/gtest.h>

#include <vector>

#include <ggml-backend.h>

#include "segmentation/detector.h"
#include "testkit/child.h"
#include "testkit/gpu.h"
#include "testkit/wav.h"

namespace {

bool graphics_device_seen() {
  for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
    const auto type = ggml_backend_dev_type(ggml_backend_dev_get(i));
    if (type == GGML_BACKEND_DEVICE_TYPE_GPU || type == GGML_BACKEND_DEVICE_TYPE_IGPU) return true;
  }
  return false;
}

// Runs a detector made with `params` on the first second of the recording.
int detect_once(const whisper_vad_context_params& params) {
  const std::vector<float> speech = testkit::to_float(testkit::read_wav(testkit::shared_path("audio/jfk.wav")));
  auto detector = varden::load_detector(testkit::vad_model(), params);
  if (!detector || !detector->detect(speech.data(), 16384)) return -1;
  return detector->n_probs();
}

TEST(DetectorTest, ServiceDetectorsStayOnTheProcessorWhenAGraphicsDeviceIsThere) {
  if (!testkit::vulkan_built()) GTEST_SKIP() << "built without the Vulkan backend";
  ASSERT_STRNE(VARDEN_LAVAPIPE_ICD, "") << "Mesa's lavapipe is missing (mesa-vulkan-drivers)";
  testkit::set_env(testkit::lavapipe_env());
  whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
  ASSERT_TRUE(graphics_device_seen());

  const whisper_vad_context_params params = varden::detector_context_params();
  EXPECT_FALSE(params.use_gpu);
  EXPECT_EQ(detect_once(params), 32);

  // The fault that the setting avoids, shown in this same environment.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  whisper_vad_context_params on_gpu = params;
  on_gpu.use_gpu = true;
  EXPECT_DEATH(detect_once(on_gpu), "cannot run the operation");
}

}  // namespace

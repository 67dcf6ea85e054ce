#include "testkit/gpu.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace testkit {

bool vulkan_built() { return VARDEN_VULKAN_BUILT; }

std::map<std::string, std::string> lavapipe_env() {
  return {
      {"GGML_VK_VISIBLE_DEVICES", "0"},
      {"VK_ICD_FILENAMES", VARDEN_LAVAPIPE_ICD},
      {"MESA_SHADER_CACHE_DIR", VARDEN_SHADER_CACHE},
      // As many rasterizer threads as recognition has compute threads, so that
      // tests run side by side do not crowd each other out.
      {"LP_NUM_THREADS", "4"},
  };
}

std::map<std::string, std::string> no_device_env() {
  return {
      {"GGML_VK_VISIBLE_DEVICES", "0"},
      {"VK_ICD_FILENAMES", std::string(VARDEN_TEST_TMP) + "/no-such-vulkan-driver.json"},
  };
}

void set_env(const std::map<std::string, std::string>& env) {
  for (const auto& [key, value] : env) setenv(key.c_str(), value.c_str(), 1);
}

bool runs_on_lavapipe(int pid) {
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name.rfind("llvmpipe-", 0) == 0) return true;
  }
  return false;
}

}  // namespace testkit

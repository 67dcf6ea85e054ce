#include "devices.h"

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <iomanip>
#include <sstream>

#include <ggml-backend.h>
#include <whisper.h>
#if VARDEN_VULKAN_LOADER
#include <vulkan/vulkan.h>
#endif

namespace varden::transcribe {
namespace {

// Only the library's errors reach standard error; its chatter about what it
// found would say the same as the listing, less clearly.
void errors_only(ggml_log_level level, const char* text, void*) {
  if (level == GGML_LOG_LEVEL_ERROR) std::fputs(text, stderr);
}

std::string kind_of(enum ggml_backend_dev_type type) {
  switch (type) {
    case GGML_BACKEND_DEVICE_TYPE_CPU: return "processor";
    case GGML_BACKEND_DEVICE_TYPE_GPU: return "graphics";
    case GGML_BACKEND_DEVICE_TYPE_IGPU: return "integrated graphics";
    case GGML_BACKEND_DEVICE_TYPE_ACCEL: return "accelerator";
  }
  return "other";
}

std::string gib(size_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f GiB", double(bytes) / (1024.0 * 1024.0 * 1024.0));
  return text;
}

// The physical devices the Vulkan loader offers; nothing when no driver
// answers (or the build has no Vulkan).
std::optional<uint32_t> vulkan_device_count() {
#if VARDEN_VULKAN_LOADER
  VkApplicationInfo app{};
  app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  app.apiVersion = VK_API_VERSION_1_0;
  VkInstanceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  info.pApplicationInfo = &app;
  VkInstance instance = VK_NULL_HANDLE;
  if (vkCreateInstance(&info, nullptr, &instance) != VK_SUCCESS) return std::nullopt;
  uint32_t count = 0;
  const VkResult listed = vkEnumeratePhysicalDevices(instance, &count, nullptr);
  vkDestroyInstance(instance, nullptr);
  if (listed == VK_SUCCESS || listed == VK_INCOMPLETE) return count;
#endif
  return std::nullopt;
}

// The first index in GGML_VK_VISIBLE_DEVICES (read as the library reads it:
// numbers separated by commas or spaces) that is not below `count`.
std::optional<unsigned long> index_beyond(const std::string& visible, uint32_t count) {
  std::string list = visible;
  std::replace(list.begin(), list.end(), ',', ' ');
  std::istringstream in(list);
  for (unsigned long index; in >> index;)
    if (index >= count) return index;
  return std::nullopt;
}

}  // namespace

DeviceReport DeviceReport::find() {
  whisper_log_set(errors_only, nullptr);
  // A build with loadable backends starts with none registered: the ones the
  // service loads with its model.
  if (ggml_backend_reg_count() == 0) ggml_backend_load_all();
  DeviceReport report;
  std::stringstream built(VARDEN_GRAPHICS_BACKENDS);
  for (std::string name; std::getline(built, name, ',');) report.built.push_back(name);
  for (size_t i = 0; i < ggml_backend_reg_count(); ++i)
    report.backends.push_back(ggml_backend_reg_name(ggml_backend_reg_get(i)));

  // The speech library's own rule with the service's context parameters: with
  // use_gpu set, the gpu_device-th device of graphics or integrated-graphics
  // type, counted in the library's device order; without one, the processor.
  const whisper_context_params params = whisper_context_default_params();
  int graphics_seen = 0;
  for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
    ggml_backend_dev_t dev = ggml_backend_dev_get(i);
    ggml_backend_dev_props props{};
    ggml_backend_dev_get_props(dev, &props);
    Device d;
    d.name = props.name ? props.name : "";
    d.description = props.description ? props.description : "";
    d.kind = kind_of(props.type);
    d.memory_total = props.memory_total;
    d.memory_free = props.memory_free;
    report.devices.push_back(d);
    if (props.type == GGML_BACKEND_DEVICE_TYPE_GPU || props.type == GGML_BACKEND_DEVICE_TYPE_IGPU) {
      if (graphics_seen == params.gpu_device && report.recognition < 0) report.recognition = int(i);
      ++graphics_seen;
    }
  }
  whisper_log_set(nullptr, nullptr);
  if (std::find(report.built.begin(), report.built.end(), "Vulkan") != report.built.end() &&
      std::find(report.backends.begin(), report.backends.end(), "Vulkan") == report.backends.end()) {
    if (const char* visible = std::getenv("GGML_VK_VISIBLE_DEVICES")) report.vulkan_visible = visible;
    report.vulkan_devices = vulkan_device_count();
  }
  return report;
}

void DeviceReport::print(std::ostream& out) const {
  out << "Graphics backends in this build:";
  if (built.empty()) out << " none (a build for the processor only)";
  for (size_t i = 0; i < built.size(); ++i) out << (i ? ", " : " ") << built[i];
  out << "\n";
  for (const std::string& name : built) {
    // A backend whose driver layer cannot start (no Vulkan driver installed,
    // or none that answers) does not register at all.
    if (std::find(backends.begin(), backends.end(), name) != backends.end()) continue;
    const std::optional<unsigned long> wrong =
        name == "Vulkan" && vulkan_devices && !vulkan_visible.empty()
            ? index_beyond(vulkan_visible, *vulkan_devices)
            : std::nullopt;
    if (wrong)
      out << name << ": not started: GGML_VK_VISIBLE_DEVICES=" << vulkan_visible << " names device "
          << *wrong << ", but the driver has " << *vulkan_devices
          << (*vulkan_devices == 1 ? " device" : " devices") << ", numbered from 0\n";
    else
      out << name << ": no driver could be started\n";
  }
  out << "Devices:\n";
  for (const Device& d : devices) {
    out << "  " << std::left << std::setw(10) << d.name << std::setw(21) << d.kind << d.description;
    if (d.memory_total > 0) out << " (" << gib(d.memory_total) << ")";
    out << "\n";
  }
  if (recognition >= 0) {
    const Device& d = devices[size_t(recognition)];
    out << "Recognition runs on: " << d.name << " (" << d.description << ")\n";
  } else {
    out << "Recognition runs on: the processor (no usable graphics device)\n";
  }
  out << "Voice-activity detection runs on: the processor\n";
}

}  // namespace varden::transcribe

#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace varden::transcribe {

// One compute device as the speech library sees it.
struct Device {
  std::string name;         // the library's device name: "CPU", "Vulkan0", ...
  std::string description;  // the driver's name for it
  std::string kind;         // "processor", "graphics", "integrated graphics" or "accelerator"
  size_t memory_total = 0;  // bytes; 0 when the device does not say
  size_t memory_free = 0;
};

// The devices of this process, read from the speech library linked into the
// client, which is the library the service runs. The service inherits the
// client's environment, so the variables that steer device selection
// (GGML_VK_VISIBLE_DEVICES, VK_ICD_FILENAMES, ...) apply to both alike.
struct DeviceReport {
  std::vector<std::string> built;     // the graphics backends compiled into the library
  std::vector<std::string> backends;  // the backends that started in this process
  std::vector<Device> devices;
  // Index into devices of the graphics device that recognition uses, or -1
  // when recognition runs on the processor. The voice-activity detectors
  // always run on the processor.
  int recognition = -1;
  // When the Vulkan backend was built but did not start: the devices the
  // Vulkan driver offers (nothing when no driver answers), and the
  // GGML_VK_VISIBLE_DEVICES that picks among them ("" when unset).
  std::optional<uint32_t> vulkan_devices;
  std::string vulkan_visible;

  // Asks the library. Its log lines are kept off standard error meanwhile.
  static DeviceReport find();

  // The listing printed by --devices.
  void print(std::ostream& out) const;
};

}  // namespace varden::transcribe

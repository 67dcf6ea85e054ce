#pragma once

#include <map>
#include <string>

namespace testkit {

// The graphics-processor path, tested on Mesa's software Vulkan device
// (lavapipe). The speech library skips devices of the processor type unless
// GGML_VK_VISIBLE_DEVICES names them, so these environments are explicit;
// every other test runs with whatever the machine has, where lavapipe stays
// unused.

// True when the speech library was built with its Vulkan backend.
bool vulkan_built();

// Shows the speech library lavapipe as its only graphics device. Pipelines
// that lavapipe compiles are kept in a cache folder of the build tree, so only
// the first run of the tree pays for compiling them.
std::map<std::string, std::string> lavapipe_env();

// A Vulkan loader that finds no driver at all: no graphics device.
std::map<std::string, std::string> no_device_env();

// Sets an environment in this process; call it before anything asks the
// speech library about its devices, which it looks up once per process.
void set_env(const std::map<std::string, std::string>& env);

// True while the process has lavapipe's rasterizer threads, which exist only
// once a Vulkan device was made on lavapipe.
bool runs_on_lavapipe(int pid);

}  // namespace testkit

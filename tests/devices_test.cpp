// Which device recognises: the client's device listing, checked against the
// device the speech library itself picks when the service loads its model.

#include "devices.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "service/startup.h"
#include "testkit/child.h"
#include "testkit/gpu.h"

namespace {

using varden::transcribe::DeviceReport;

std::vector<std::string> log_lines;

void keep_log(ggml_log_level, const char* text, void*) { log_lines.push_back(text); }

bool logged_part(const std::string& part) {
  for (const std::string& l : log_lines)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

std::string listing(const std::map<std::string, std::string>& env) {
  const auto r = testkit::run_child(VARDEN_TRANSCRIBE_BINARY, {"--devices"}, "", env);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  return r.out;
}

class DevicesTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::vulkan_built()) GTEST_SKIP() << "built without the Vulkan backend";
    ASSERT_STRNE(VARDEN_LAVAPIPE_ICD, "") << "Mesa's lavapipe is missing (mesa-vulkan-drivers)";
  }
};

// The listing names the device on which the service's start-up code then
// really places the model.
TEST_F(DevicesTest, ListingNamesTheDeviceTheModelIsLoadedOn) {
  testkit::set_env(testkit::lavapipe_env());
  const DeviceReport report = DeviceReport::find();
  ASSERT_GE(report.recognition, 0);
  const auto& device = report.devices.at(size_t(report.recognition));
  EXPECT_EQ(device.name, "Vulkan0");
  EXPECT_EQ(device.kind, "graphics");
  EXPECT_NE(device.description.find("llvmpipe"), std::string::npos) << device.description;
  EXPECT_EQ(report.devices.back().kind, "processor");

  whisper_log_set(keep_log, nullptr);
  const varden::SpeechContext ctx = varden::load_speech_model(testkit::speech_model());
  whisper_log_set(nullptr, nullptr);
  EXPECT_TRUE(logged_part("using " + device.name + " backend")) << testing::PrintToString(log_lines);
  EXPECT_TRUE(logged_part(device.name + " total size")) << testing::PrintToString(log_lines);

  std::ostringstream printed;
  report.print(printed);
  EXPECT_NE(printed.str().find("Recognition runs on: Vulkan0 (llvmpipe"), std::string::npos) << printed.str();
}

// The program's listing in the three situations a user meets: a graphics
// device; only lavapipe installed, which the library leaves alone because
// it is the processor in disguise; no Vulkan driver.
TEST_F(DevicesTest, ClientPrintsWhereRecognitionRuns) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::string> parts;
  };
  const std::string processor = "Recognition runs on: the processor (no usable graphics device)\n";
  const std::vector<Case> cases = {
      {"lavapipe shown", testkit::lavapipe_env(),
       {"Graphics backends in this build: Vulkan\nDevices:\n", "  Vulkan0   graphics             llvmpipe",
        "Recognition runs on: Vulkan0 (llvmpipe", "Voice-activity detection runs on: the processor\n"}},
      {"lavapipe only", {{"VK_ICD_FILENAMES", VARDEN_LAVAPIPE_ICD}, {"GGML_VK_VISIBLE_DEVICES", "\x01unset"}},
       {"Graphics backends in this build: Vulkan\nDevices:\n", processor}},
      {"no Vulkan driver", testkit::no_device_env(),
       {"Graphics backends in this build: Vulkan\nVulkan: no driver could be started\n", processor}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = listing(c.env);
    for (const std::string& part : c.parts) EXPECT_NE(out.find(part), std::string::npos) << out;
    EXPECT_NE(out.find("  CPU       processor"), std::string::npos) << out;
  }
}

// A GGML_VK_VISIBLE_DEVICES that names a device the driver does not have
// is said to be that, not taken for a missing driver.
TEST_F(DevicesTest, AVisibleDeviceThatDoesNotExistIsNamed) {
  auto env = testkit::lavapipe_env();
  env["GGML_VK_VISIBLE_DEVICES"] = "0,3";
  const auto r = testkit::run_child(VARDEN_TRANSCRIBE_BINARY, {"--devices"}, "", env);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.out.find("Vulkan: not started: GGML_VK_VISIBLE_DEVICES=0,3 names device 3, but the "
                       "driver has 1 device, numbered from 0\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Recognition runs on: the processor"), std::string::npos) << r.out;
}

}  // namespace

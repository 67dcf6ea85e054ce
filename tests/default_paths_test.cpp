// Where the client looks for the service and the models: beside itself in an
// installed tree, wherever that tree has been moved; the build tree's paths
// anywhere else.

#include "default_paths.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using varden::transcribe::DefaultPaths;
namespace fs = std::filesystem;

DefaultPaths build_tree() {
  DefaultPaths d;
  d.service = "/src/build/service/varden-asr";
  d.model = "/src/models/speech.bin";
  d.vad = "/src/build/models/detector.bin";
  return d;
}

TEST(DefaultPaths, InstalledTreeIsFoundBesideTheExecutable) {
  const fs::path root = fs::path(VARDEN_TEST_TMP) / "default_paths" / "moved tree";
  fs::remove_all(root);
  fs::create_directories(root / "bin");
  fs::create_directories(root / "share" / "varden-asr" / "models");

  const DefaultPaths d = DefaultPaths::for_executable((root / "bin" / "client").string(), build_tree());
  EXPECT_TRUE(d.installed);
  EXPECT_EQ(d.service, (root / "bin" / "varden-asr").string());
  EXPECT_EQ(d.model, (root / "share" / "varden-asr" / "models" / "speech.bin").string());
  EXPECT_EQ(d.vad, (root / "share" / "varden-asr" / "models" / "detector.bin").string());
}

TEST(DefaultPaths, ElsewhereTheBuildTreePathsHold) {
  const fs::path root = fs::path(VARDEN_TEST_TMP) / "default_paths" / "build";
  fs::remove_all(root);
  fs::create_directories(root / "client");
  // A share folder without varden-asr in it is someone else's.
  fs::create_directories(root / "share" / "other");
  for (const std::string exe : {(root / "client" / "client").string(), std::string()}) {
    const DefaultPaths d = DefaultPaths::for_executable(exe, build_tree());
    EXPECT_FALSE(d.installed) << exe;
    EXPECT_EQ(d.service, build_tree().service) << exe;
    EXPECT_EQ(d.model, build_tree().model) << exe;
    EXPECT_EQ(d.vad, build_tree().vad) << exe;
  }
}

}  // namespace

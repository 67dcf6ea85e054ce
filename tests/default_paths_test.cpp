// Where the client looks for the service and the models: beside itself in an
// installed tree, wherever that tree has been moved; the build tree's paths,
// relative to the client, in the build tree; and nowhere else.

#include "default_paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

using varden::transcribe::DefaultPaths;
namespace fs = std::filesystem;

DefaultPaths build_tree() {
  DefaultPaths d;
  d.service = "../service/varden-asr";
  d.model = "../../models/speech.bin";
  d.vad = "../models/detector.bin";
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

TEST(DefaultPaths, TheBuildTreeIsFoundRelativeToTheClientAndNothingElse) {
  const fs::path root = fs::path(VARDEN_TEST_TMP) / "default_paths" / "src";
  fs::remove_all(root);
  fs::create_directories(root / "build" / "client");
  fs::create_directories(root / "build" / "service");
  std::ofstream(root / "build" / "service" / "varden-asr") << "";
  // A share folder without varden-asr in it is someone else's.
  fs::create_directories(root / "build" / "share" / "other");
  const DefaultPaths d = DefaultPaths::for_executable((root / "build" / "client" / "client").string(), build_tree());
  EXPECT_FALSE(d.installed);
  EXPECT_EQ(d.missing, "");
  EXPECT_EQ(d.service, (root / "build" / "service" / "varden-asr").string());
  EXPECT_EQ(d.model, (root / "models" / "speech.bin").string());
  EXPECT_EQ(d.vad, (root / "build" / "models" / "detector.bin").string());

  // The client copied out on its own: it looks only beside itself, and says
  // that it is in neither tree.
  const fs::path alone = fs::path(VARDEN_TEST_TMP) / "default_paths" / "alone" / "bin";
  fs::remove_all(alone.parent_path());
  fs::create_directories(alone);
  const DefaultPaths moved = DefaultPaths::for_executable((alone / "client").string(), build_tree());
  EXPECT_FALSE(moved.installed);
  for (const std::string& p : {moved.service, moved.model, moved.vad})
    EXPECT_EQ(p.rfind(alone.parent_path().parent_path().string(), 0), 0u) << p;
  EXPECT_NE(moved.missing.find((alone.parent_path() / "share" / "varden-asr").string()), std::string::npos)
      << moved.missing;
  EXPECT_NE(DefaultPaths::for_executable("", build_tree()).missing, "");
}

}  // namespace

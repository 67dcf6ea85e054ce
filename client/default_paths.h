#pragma once

#include <string>

namespace varden::transcribe {

// The service and the models the client uses when the command line names
// none.
struct DefaultPaths {
  std::string service;
  std::string model;
  std::string vad;
  // True when they were found relative to the client in an installed tree;
  // false for the build tree's paths.
  bool installed = false;
  // Where the client looked, when it is in neither tree (a client copied or
  // moved on its own); "" when it found one.
  std::string missing;

  // The paths for a client at `executable`. In an installed tree, a
  // share/varden-asr folder beside the client's own folder: the service beside
  // the client and the models in share/varden-asr/models/, under the file
  // names of `build_tree`'s models. Otherwise `build_tree`'s paths, which are
  // relative to the client's folder in the build tree, taken from the
  // client's folder; where its service is not there either, `missing` says
  // so. So the installed tree works wherever it is moved or copied, and
  // nothing reaches into the folders the client was built in.
  static DefaultPaths for_executable(const std::string& executable, const DefaultPaths& build_tree);

  // The paths of the running client.
  static DefaultPaths find();

  // The running executable's own path, links resolved; empty when the system
  // does not say.
  static std::string running_executable();
};

}  // namespace varden::transcribe

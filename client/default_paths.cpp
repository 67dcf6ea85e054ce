/*
 * Works out the service and model paths from where the running executable lies. The build tree's
 * paths, compiled in as macros, and the executable's own path go into one function, which tries
 * the installed layout first and falls back to the build tree. File system lookups report through
 * an error code, so a failed one ends in the fallback, a filled `missing` or an empty path.
 */
#include "default_paths.h"

#include <filesystem>
#include <system_error>
#include <vector>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace varden::transcribe {

namespace fs = std::filesystem;

DefaultPaths DefaultPaths::for_executable(const std::string& executable,
                                          const DefaultPaths& build_tree) {
  const fs::path bin = fs::path(executable).parent_path();
  const fs::path share = bin.parent_path() / "share" / "varden-asr";
  std::error_code ec;
  // With an empty path `share` would be relative to the working directory, so that case must not
  // count as an installed tree.
  if (!executable.empty() && fs::is_directory(share, ec)) {
    const fs::path models = share / "models";
    DefaultPaths installed;
    installed.service = (bin / "varden-asr").string();
    installed.model = (models / fs::path(build_tree.model).filename()).string();
    installed.vad = (models / fs::path(build_tree.vad).filename()).string();
    installed.installed = true;
    return installed;
  }
  DefaultPaths built;
  // Folds ".." as text, without following links: ../models/a.bin for a client in /x/build/client
  // gives /x/build/models/a.bin.
  built.service = (bin / build_tree.service).lexically_normal().string();
  built.model = (bin / build_tree.model).lexically_normal().string();
  built.vad = (bin / build_tree.vad).lexically_normal().string();
  if (executable.empty() || !fs::exists(built.service, ec))
    built.missing = executable.empty()
                        ? "the system does not say where the client is"
                        : "the client is in no installed tree (" + share.lexically_normal().string() +
                              " is missing) and in no build tree";
  return built;
}

DefaultPaths DefaultPaths::find() {
  DefaultPaths build_tree;
  build_tree.service = VARDEN_BUILD_TREE_SERVICE;
  build_tree.model = VARDEN_BUILD_TREE_MODEL;
  build_tree.vad = VARDEN_BUILD_TREE_VAD;
  return for_executable(running_executable(), build_tree);
}

std::string DefaultPaths::running_executable() {
  std::error_code ec;
#if defined(__APPLE__)
  uint32_t size = 0;
  // With no buffer this call only stores the needed size, which the allocation below relies on.
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> path(size + 1, '\0');
  if (_NSGetExecutablePath(path.data(), &size) != 0) return "";
  const fs::path resolved = fs::canonical(path.data(), ec);
#else
  const fs::path resolved = fs::read_symlink("/proc/self/exe", ec);
#endif
  return ec ? std::string() : resolved.string();
}

}  // namespace varden::transcribe

#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace varden::transcribe {

// What --version reports: the version and commit of this build, and the
// speech library's backends as the service gets them. The service beside the
// client is built from the same tree and loads the same libraries (the shared
// speech library, and in a release the backends beside the executables), so
// loading them here shows what the service runs on without asking the service,
// whose command line and protocol stay as they are.
struct BuildInfo {
  // One loadable build of the processor backend, found beside the executable.
  struct CpuVariant {
    std::string name;  // "haswell" for libggml-cpu-haswell.so
    int score = 0;     // the library's own rating for this processor; 0: it cannot run here
  };

  std::string version;
  std::string commit;
  std::string cpu_build;  // "variants", "native" or "portable"
  std::vector<std::string> backends;  // registered after loading, in the library's order
  std::vector<CpuVariant> cpu_variants;  // by name; empty unless cpu_build is "variants"

  // Loads the backends (the speech library's log lines kept off standard
  // error meanwhile) and rates the processor variants beside the executable,
  // where the tensor library looks for them.
  static BuildInfo find();

  // The variant the library picks on this processor: the highest score; -1
  // when none can run.
  int picked() const;

  // The text printed by --version.
  void print(std::ostream& out) const;
};

}  // namespace varden::transcribe

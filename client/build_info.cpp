/*
 * Collects what this build can run on and prints it with the version and commit. find() fills the
 * struct: it has the tensor library register its backends, then opens each processor library
 * beside the executable for its rating. picked() and print() work only from the stored fields, so
 * find() comes first.
 */
#include "build_info.h"

#include <dlfcn.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <ggml-backend.h>
#include <whisper.h>

#include "commit.h"
#include "default_paths.h"

namespace varden::transcribe {
namespace {

namespace fs = std::filesystem;

void quiet(ggml_log_level, const char*, void*) {}

// The rating a processor-backend library gives itself for this processor,
// through the function the tensor library calls to choose among them.
int score_of(const fs::path& library) {
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return 0;
  int score = 0;
  using score_fn = int (*)();
  // A library that cannot be opened or lacks this function scores 0, which picked() passes over.
  // The call must precede dlclose, since its code lies in the library.
  if (auto* fn = reinterpret_cast<score_fn>(dlsym(handle, "ggml_backend_score"))) score = fn();
  dlclose(handle);
  return score;
}

}  // namespace

BuildInfo BuildInfo::find() {
  BuildInfo info;
  info.version = VARDEN_VERSION;
  info.commit = VARDEN_COMMIT;
  info.cpu_build = VARDEN_CPU_BUILD;

  whisper_log_set(quiet, nullptr);
  // A build with loadable backends starts with none: the same libraries the
  // service loads when it loads its model.
  if (ggml_backend_reg_count() == 0) ggml_backend_load_all();
  for (size_t i = 0; i < ggml_backend_reg_count(); ++i)
    info.backends.push_back(ggml_backend_reg_name(ggml_backend_reg_get(i)));
  // A null callback puts the library's default logging back.
  whisper_log_set(nullptr, nullptr);

  const fs::path dir = fs::path(DefaultPaths::running_executable()).parent_path();
  const std::string prefix = "libggml-cpu-", suffix = ".so";
  std::error_code ec;
  // With `ec`, a directory that cannot be opened gives an empty walk instead of an exception.
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string file = entry.path().filename().string();
    // The length test comes first so that the suffix position cannot wrap below zero and the name
    // is never empty. "libggml-cpu-haswell.so" has 22 characters, 12 of prefix and 3 of suffix,
    // leaving "haswell".
    if (file.size() <= prefix.size() + suffix.size() || file.compare(0, prefix.size(), prefix) != 0 ||
        file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    info.cpu_variants.push_back(
        {file.substr(prefix.size(), file.size() - prefix.size() - suffix.size()), score_of(entry.path())});
  }
  // Directory order is unspecified; sorting keeps the output stable.
  std::sort(info.cpu_variants.begin(), info.cpu_variants.end(),
            [](const CpuVariant& a, const CpuVariant& b) { return a.name < b.name; });
  return info;
}

int BuildInfo::picked() const {
  int best = -1;
  // On equal scores the earlier name wins: 0, 5, 5 gives index 1.
  for (size_t i = 0; i < cpu_variants.size(); ++i)
    if (cpu_variants[i].score > 0 && (best < 0 || cpu_variants[i].score > cpu_variants[size_t(best)].score))
      best = int(i);
  return best;
}

void BuildInfo::print(std::ostream& out) const {
  out << "varden-asr-transcribe " << version << "\n"
      << "Commit: " << commit << "\n"
      << "The service, varden-asr, is built from the same tree and loads the same libraries.\n"
      << "Backends:";
  if (backends.empty()) out << " none could be loaded";
  for (size_t i = 0; i < backends.size(); ++i) out << (i ? ", " : " ") << backends[i];
  out << "\n";
  // A single built-in backend leaves no variants to list, so both such cases return early.
  if (cpu_build == "native") {
    out << "Processor backend: one, built in, for the build machine's processor (it may not run on an older one)\n";
    return;
  }
  if (cpu_build == "portable") {
    out << "Processor backend: one, built in, for any processor of its architecture (without vector extensions)\n";
    return;
  }
  out << "Processor variants:";
  if (cpu_variants.empty()) out << " none found beside the executable";
  for (size_t i = 0; i < cpu_variants.size(); ++i) out << (i ? ", " : " ") << cpu_variants[i].name;
  out << "\n";
  const int best = picked();
  out << "Picked for this processor: "
      << (best >= 0 ? cpu_variants[size_t(best)].name : std::string("none (no variant runs here)")) << "\n";
}

}  // namespace varden::transcribe

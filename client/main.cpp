// varden-asr-transcribe: transcribes audio files, or live capture, through
// the varden-asr speech service, started as a child process exactly as a
// desktop application starts it. See Options::usage for the command line.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>

#include "build_info.h"
#include "default_paths.h"
#include "devices.h"
#include "input/file_source.h"
#include "live_mode.h"
#include "model_header.h"
#include "options.h"
#include "output/output_file.h"
#include "session/service_process.h"
#include "session/transcriber.h"
#include "session_inputs.h"

using namespace varden::transcribe;

namespace {

// Interrupted by the user: the service's group and an unfinished output
// file go too, then the client ends by the same signal.
void interrupted(int sig) {
  ServiceProcess::kill_running();
  OutputFile::remove_unfinished();
  signal(sig, SIG_DFL);
  raise(sig);
}

int fail(const std::string& message) {
  std::cerr << "varden-asr-transcribe: " << message << "\n";
  return 1;
}

// Writes a listing to standard output. The status: 1 with a message when
// it could not be written (a full disk), quietly when its reader has gone
// away.
int print_listing(const std::string& text) {
  try {
    OutputFile().write(text);
  } catch (const WriteError& e) {
    return e.reader_gone ? 1 : fail(e.what());
  }
  return 0;
}

// Why `path` cannot be the speech model, or "" when it may be one. Only its
// first bytes are looked at; the service loads the rest.
std::string not_a_model(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";  // the service says why
  if (st.st_size == 0) return "it is empty";
  if (!ModelHeader::read(path))
    return "it is not a speech model in whisper.cpp's format";
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  // A service that ends early closes its input; the write then fails with
  // EPIPE instead of killing the client, which goes on to report why. The
  // same holds for a reader of the client's own output that goes away.
  signal(SIGPIPE, SIG_IGN);

  const DefaultPaths defaults = DefaultPaths::find();
  Options options;
  try {
    options = Options::parse(std::vector<std::string>(argv + 1, argv + argc),
                             defaults.service, defaults.model, defaults.vad);
  } catch (const UsageError& e) {
    std::cerr << "varden-asr-transcribe: " << e.what() << "\n"
              << "Try 'varden-asr-transcribe --help'.\n";
    return 2;
  }
  if (options.help) return print_listing(Options::usage("varden-asr-transcribe"));
  if (options.version) {
    std::ostringstream text;
    BuildInfo::find().print(text);
    return print_listing(text.str());
  }
  if (options.list_devices) {
    std::ostringstream text;
    const int status = list_devices(text, std::cerr);
    return status != 0 ? status : print_listing(text.str());
  }
  if (options.devices) {
    std::ostringstream text;
    DeviceReport::find().print(text);
    return print_listing(text.str());
  }

  // An output that is one of the audio files would overwrite it.
  for (const auto& input : {options.system_file, options.microphone_file}) {
    if (options.output_file && input && OutputFile::same_file(*options.output_file, FileSource::path_of(*input))) {
      std::cerr << "varden-asr-transcribe: --output " << *options.output_file << " is the audio file "
                << FileSource::path_of(*input) << ": the transcript would overwrite it\n";
      return 2;
    }
  }

  // Every path is checked before any audio is read. The service would
  // refuse these too, but later and in fewer words.
  const std::pair<const std::string*, const char*> paths[] = {
      {&options.service, "the service"}, {&options.model, "the speech model"}, {&options.vad, "the voice-activity model"}};
  for (const auto& [path, what] : paths) {
    if (access(path->c_str(), R_OK) != 0) {
      std::string message = std::string("cannot read ") + what + " " + *path + ": " + std::strerror(errno);
      const bool by_default = *path == defaults.service || *path == defaults.model || *path == defaults.vad;
      if (by_default && !defaults.missing.empty())
        message += " (" + defaults.missing + "; pass --service, --model and --vad)";
      else if (*path == defaults.vad && !defaults.installed)
        message += " (scripts/setup makes the default voice-activity model; or pass --vad FILE)";
      return fail(message);
    }
    struct stat st {};
    if (stat(path->c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      return fail(std::string("cannot read ") + what + " " + *path + ": it is a directory");
  }
  if (const std::string why = not_a_model(options.model); !why.empty())
    return fail("cannot use " + options.model + " as the speech model: " + why);
  if (const auto header = ModelHeader::read(options.model);
      header && !header->multilingual() && options.language != "en" &&
      options.language != "english") {
    std::cerr << "varden-asr-transcribe: " << options.model
              << " is an English-only model: --language " << options.language
              << " is ignored, recognition is in English\n";
  }

  std::unique_ptr<OutputFile> out;  // declared first: it outlives the sources
  std::vector<std::unique_ptr<AudioSource>> sources;
  try {
    out = options.output_file ? std::make_unique<OutputFile>(*options.output_file)
                              : std::make_unique<OutputFile>();
    if (options.system_file)
      sources.push_back(std::make_unique<FileSource>("system", *options.system_file));
    if (options.microphone_file)
      sources.push_back(std::make_unique<FileSource>("microphone", *options.microphone_file));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (!options.capture.empty()) return run_live(options, *out);
  std::vector<AudioSource*> inputs;
  for (const auto& s : sources) inputs.push_back(s.get());

  for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, interrupted);
  Transcriber transcriber(options, *out, std::cerr, isatty(STDERR_FILENO) == 1);
  ProgressLine& line = transcriber.progress_line();
  std::unique_ptr<SessionInputs> sent;
  try {
    sent = std::make_unique<SessionInputs>(
        inputs, options, [&line](const std::string& note) { line.note("varden-asr-transcribe: " + note); });
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return transcriber.run(sent->sources());
}

// varden-asr-transcribe: transcribes audio files through the varden-asr
// speech service, started as a child process exactly as a desktop
// application starts it. See Options::usage for the command line.

#include <signal.h>
#include <unistd.h>

#include <iostream>

#include "audio_file.h"
#include "devices.h"
#include "options.h"
#include "transcriber.h"

using namespace varden::transcribe;

int main(int argc, char** argv) {
  // A service that ends early closes its input; the write then fails with
  // EPIPE instead of killing the client, which goes on to report why.
  signal(SIGPIPE, SIG_IGN);

  Options options;
  try {
    options = Options::parse(std::vector<std::string>(argv + 1, argv + argc),
                             VARDEN_DEFAULT_SERVICE, VARDEN_DEFAULT_MODEL, VARDEN_DEFAULT_VAD);
  } catch (const UsageError& e) {
    std::cerr << "varden-asr-transcribe: " << e.what() << "\n"
              << "Try 'varden-asr-transcribe --help'.\n";
    return 2;
  }
  if (options.help) {
    std::cout << Options::usage("varden-asr-transcribe");
    return 0;
  }
  if (options.devices) {
    DeviceReport::find().print(std::cout);
    return 0;
  }

  std::vector<SourceAudio> sources;
  try {
    if (options.system_file) sources.push_back({"system", read_audio_file(*options.system_file)});
    if (options.microphone_file)
      sources.push_back({"microphone", read_audio_file(*options.microphone_file)});
  } catch (const std::exception& e) {
    std::cerr << "varden-asr-transcribe: " << e.what() << "\n";
    return 1;
  }
  // The service would refuse these too, but later and in fewer words.
  for (const std::string* path : {&options.service, &options.model, &options.vad}) {
    if (access(path->c_str(), R_OK) != 0) {
      std::cerr << "varden-asr-transcribe: cannot read " << *path;
      if (*path == VARDEN_DEFAULT_VAD)
        std::cerr << " (scripts/setup makes the default voice-activity model; or pass --vad FILE)";
      std::cerr << "\n";
      return 1;
    }
  }

  Transcriber transcriber(options, std::cout, std::cerr, isatty(STDERR_FILENO) == 1);
  return transcriber.run(sources);
}

#pragma once

#include <ostream>

#include "options.h"
#include "output/output_file.h"

namespace varden::transcribe {

// varden-asr-transcribe --list-devices: the devices of the sound server,
// with the defaults marked. Returns the exit status.
int list_devices(std::ostream& out, std::ostream& err);

// varden-asr-transcribe --capture: records the sources live and runs the
// session over them until SIGINT, SIGTERM or SIGHUP (or --duration) stops
// the capture; the session then ends each source with its exact count and
// waits for every sentence. A second SIGINT or SIGTERM ends the client at
// once with 128 + the signal's number. Returns the exit status.
int run_live(const Options& options, OutputFile& out);

}  // namespace varden::transcribe

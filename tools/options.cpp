/*
 * Turns the command line into an Options value in one pass from left to right, then checks that
 * there is something to transcribe. The caller's default paths go in first and arguments overwrite
 * them. Mistakes of any kind leave as a UsageError whose message names the option or the argument
 * at fault, so no half-filled Options is returned. Paths are not opened or tested here.
 */
#include "options.h"

#include <charconv>

namespace varden::transcribe {
namespace {

// Accepts the text only if all of it is a number within low..high, both ends included. from_chars
// skips no blanks and takes no plus sign; an empty or overflowing text sets ec. For "800ms" it
// reads 800 but stops at the m, so ptr differs from end and the text is refused.
int parse_int(const std::string& option, const std::string& text, int low, int high) {
  int value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || value < low || value > high)
    throw UsageError(option + " needs a whole number from " + std::to_string(low) + " to " +
                     std::to_string(high) + ", got '" + text + "'");
  return value;
}

}  // namespace

Options Options::parse(const std::vector<std::string>& args, const std::string& default_service,
                       const std::string& default_model, const std::string& default_vad) {
  Options o;
  o.service = default_service;
  o.model = default_model;
  o.vad = default_vad;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Consumes the next argument by advancing the loop's own index, so the loop does not see it
    // again as an option. It is taken as it stands, even with a leading dash. arg was bound before
    // the step and still names the option in messages.
    auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size()) throw UsageError(arg + " needs a value");
      return args[++i];
    };
    // The two audio options may appear once each, because a second file would silently replace the
    // first. Other options with a value may be repeated, and the last one wins.
    auto file = [&](std::optional<std::string>& slot) {
      if (slot) throw UsageError(arg + " given twice");
      slot = value();
      if (slot->empty()) throw UsageError(arg + " needs a file name");
    };
    if (arg == "-h" || arg == "--help") {
      o.help = true;
    } else if (arg == "--devices") {
      o.devices = true;
    } else if (arg == "--system") {
      file(o.system_file);
    } else if (arg == "--microphone") {
      file(o.microphone_file);
    } else if (arg == "--model") {
      o.model = value();
    } else if (arg == "--vad") {
      o.vad = value();
    } else if (arg == "--service") {
      o.service = value();
    } else if (arg == "--language") {
      o.language = value();
      if (o.language.empty()) throw UsageError("--language needs a language code or auto");
    } else if (arg == "--silence-ms") {
      o.silence_ms = parse_int(arg, value(), 200, 6000);
    } else if (arg == "--prompt") {
      o.prompt = value();
    } else if (arg == "--block-samples") {
      o.block_samples = parse_int(arg, value(), 1, 16000);
    } else if (arg == "--timeout") {
      o.timeout_seconds = parse_int(arg, value(), 1, 86400);
    } else if (arg == "--realtime") {
      o.realtime = true;
    } else if (arg == "--format") {
      const std::string& f = value();
      if (f == "text") o.format = OutputFormat::text;
      else if (f == "jsonl") o.format = OutputFormat::jsonl;
      else if (f == "srt") o.format = OutputFormat::srt;
      else throw UsageError("--format must be text, jsonl or srt, got '" + f + "'");
    } else {
      throw UsageError("unknown argument '" + arg + "'");
    }
  }
  // Help and the device list need no audio, so they skip the check below. The whole line has been
  // parsed by now, which means an unknown argument is reported even beside --help.
  if (o.help || o.devices) return o;
  if (!o.system_file && !o.microphone_file)
    throw UsageError("give at least one audio file with --system FILE or --microphone FILE");
  return o;
}

// The ranges and several defaults in this text are typed by hand. When a parse_int limit above
// changes, change it here too.
std::string Options::usage(const std::string& program) {
  return "Usage: " + program + R"( [options] --system FILE | --microphone FILE

Transcribes audio files through the varden-asr speech service, started as a
child process the way a desktop application starts it. One file per source;
with both, the two are streamed side by side on one timeline.

Audio:
  --system FILE         audio of the "system" source (WAV, FLAC, OGG, ...)
  --microphone FILE     audio of the "microphone" source
  --block-samples N     samples per audio message, 1..16000 (default 16000)
  --realtime            send audio at the pace of the clock, like a live capture;
                        by default it is sent as fast as the service keeps up

Recognition:
  --model FILE          speech model in whisper.cpp's format (default: the
                        bundled demo model)
  --vad FILE            voice-activity model in whisper.cpp's format (default:
                        the Silero model converted at set-up)
  --language CODE       recognition language, or auto (default: en)
  --silence-ms N        silence that ends an utterance, 200..6000 (default 800)
  --prompt TEXT         initial prompt for recognition (default: none)

Output:
  --format FORMAT       text (default): one line per sentence with its time span
                        and source; jsonl: every event as the service wrote it;
                        srt: subtitles
  --service FILE        the varden-asr executable (default: the one built
                        alongside this client)
  --timeout SECONDS     how long to wait for the service to answer a message
                        before giving up (default 60)
  --devices             list the compute devices the speech library sees and
                        the one recognition runs on, then exit
  -h, --help            this text

The exit status is 0 when the service finished the session, 1 when it reported
an error, died or stopped answering, 2 on a command-line mistake.
)";
}

}  // namespace varden::transcribe

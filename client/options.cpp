/*
 * Turns the command line into an Options value in two stages. A loop first takes the arguments one
 * by one, fetches the value an option needs and checks it alone; once the loop is done, the rules
 * between options are checked, so the order in which different options are written does not change
 * the result. A mistake in either stage leaves as a UsageError, and the caller gets no half-filled
 * Options. The help text is plain text kept by hand: the ranges and defaults it quotes are also in
 * the parsing code and in the field initialisers, so they have to change together.
 */
#include "options.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include <whisper.h>

namespace varden::transcribe {
namespace {

// Whether the speech library knows the language, as the service asks it:
// its codes ("de") and names ("german"), or "auto".
bool known_language(const std::string& language) {
  // Answered before the library is asked: "auto" stands for detection and is not in the library's
  // language table, so the lookup below would turn it down.
  if (language == "auto") return true;
  // The library reports an unknown language in a log line of its own; the
  // client says it in its own words instead.
  whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
  // The lookup gives a language's id or -1, and ids start at 0 (English), so 0 has to count as
  // known.
  const bool known = whisper_lang_id(language.c_str()) >= 0;
  // The log callback is one setting for the whole process, so the silent one must not outlive the
  // lookup. Null brings back the library's default logging, not a callback that was set before
  // this call.
  whisper_log_set(nullptr, nullptr);
  return known;
}

// Both bounds are allowed values. The option's name is passed in only for the message, which also
// quotes the text as typed.
int parse_int(const std::string& option, const std::string& text, int low, int high) {
  int value = 0;
  const char* end = text.data() + text.size();
  // from_chars skips no blanks and takes no leading plus sign, so " 800" and "+800" are refused.
  // It reports empty text and a number too large for int through ec, without throwing.
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // The comparison of ptr with end catches trailing characters: "800ms" parses as 800 without an
  // error, but ptr stops at the "m".
  if (ec != std::errc() || ptr != end || value < low || value > high)
    throw UsageError(option + " needs a whole number from " + std::to_string(low) + " to " +
                     std::to_string(high) + ", got '" + text + "'");
  return value;
}

}  // namespace

// --system, --microphone, --output, --record and --capture refuse to be given twice. Other options
// that take a value keep the last one: --silence-ms 500 --silence-ms 900 leaves 900.
Options Options::parse(const std::vector<std::string>& args, const std::string& default_service,
                       const std::string& default_model, const std::string& default_vad) {
  Options o;
  // The defaults go in first and unchecked, and an option then overwrites its own. The tests for
  // an empty name apply only to values from the command line.
  o.service = default_service;
  o.model = default_model;
  o.vad = default_vad;
  // These two remember that an option was typed, which its value cannot tell: --block-samples
  // 16000 equals the field's default, yet it must survive the smaller block size that a live
  // capture otherwise gets.
  bool block_given = false;
  bool check_given = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Moves i on to the option's value, and the loop's own ++i then steps past it. Each call
    // consumes one argument, so a branch must call it once and keep the result. The value is taken
    // whatever it looks like: --prompt --realtime sets the prompt to "--realtime". arg still names
    // the option afterwards, since it is bound to the element and not to i.
    auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size()) throw UsageError(arg + " needs a value");
      return args[++i];
    };
    // For names that already hold a default: there is no telling whether one was given before, so
    // a repeat simply replaces it.
    auto path = [&]() -> const std::string& {
      const std::string& p = value();
      if (p.empty()) throw UsageError(arg + " needs a file name");
      return p;
    };
    // For names without a default: an empty slot means not given yet, which is how a repeat is
    // noticed.
    auto file = [&](std::optional<std::string>& slot) {
      if (slot) throw UsageError(arg + " given twice");
      slot = value();
      if (slot->empty()) throw UsageError(arg + " needs a file name");
    };
    if (arg == "-h" || arg == "--help") {
      // Parsing goes on after this and the other flags that end the run early, so a mistake later
      // on the line is still reported: --help --bogus throws.
      o.help = true;
    } else if (arg == "--version") {
      o.version = true;
    } else if (arg == "--devices") {
      o.devices = true;
    } else if (arg == "--system") {
      file(o.system_file);
    } else if (arg == "--microphone") {
      file(o.microphone_file);
    } else if (arg == "--model") {
      o.model = path();
    } else if (arg == "--vad") {
      o.vad = path();
    } else if (arg == "--service") {
      o.service = path();
    } else if (arg == "--output") {
      file(o.output_file);
    } else if (arg == "--record") {
      if (o.record_dir) throw UsageError(arg + " given twice");
      o.record_dir = value();
      if (o.record_dir->empty()) throw UsageError("--record needs a folder");
    } else if (arg == "--language") {
      o.language = value();
      if (o.language.empty()) throw UsageError("--language needs a language code or auto");
      if (!known_language(o.language))
        throw UsageError("--language '" + o.language +
                         "' is not a language the speech library knows (a code such as en or "
                         "de, a name such as german, or auto)");
    } else if (arg == "--silence-ms") {
      o.silence_ms = parse_int(arg, value(), 200, 6000);
    } else if (arg == "--prompt") {
      // The one text value that may be empty, which is the same as giving no prompt.
      o.prompt = value();
    } else if (arg == "--block-samples") {
      o.block_samples = parse_int(arg, value(), 1, 16000);
      block_given = true;
    } else if (arg == "--timeout") {
      o.timeout_seconds = parse_int(arg, value(), 1, 86400);
    } else if (arg == "--realtime") {
      o.realtime = true;
    } else if (arg == "--format") {
      const std::string& f = value();
      if (f == "text") o.format = OutputFormat::text;
      else if (f == "jsonl") o.format = OutputFormat::jsonl;
      else if (f == "srt") o.format = OutputFormat::srt;
      else if (f == "vtt") o.format = OutputFormat::vtt;
      else if (f == "json") o.format = OutputFormat::json;
      else throw UsageError("--format must be text, jsonl, srt, vtt or json, got '" + f + "'");
    } else if (arg == "--capture") {
      // A list that was accepted holds at least one name, so a list that is not empty means the
      // option was already seen.
      if (!o.capture.empty()) throw UsageError("--capture given twice");
      const std::string& list = value();
      // Cuts the list at its commas. For "microphone,system" the first comma is at 10, giving
      // "microphone"; from becomes 11, no further comma is found, and the rest, "system", is the
      // last name. An empty list or a trailing comma yields an empty name, which the test below
      // refuses.
      for (size_t from = 0;;) {
        const size_t comma = list.find(',', from);
        // Without a comma the length is npos, which substr takes as everything up to the end. from
        // may equal the list's size, after a trailing comma, and substr then returns an empty
        // string.
        const std::string name = list.substr(from, comma == std::string::npos ? comma : comma - from);
        if ((name != "microphone" && name != "system") ||
            std::find(o.capture.begin(), o.capture.end(), name) != o.capture.end())
          throw UsageError("--capture takes microphone, system or microphone,system, got '" +
                           list + "'");
        o.capture.push_back(name);
        if (comma == std::string::npos) break;
        from = comma + 1;
      }
    } else if (arg == "--microphone-device") {
      o.microphone_device = value();
      if (o.microphone_device.empty()) throw UsageError(arg + " needs a device name");
    } else if (arg == "--system-device") {
      o.system_device = value();
      if (o.system_device.empty()) throw UsageError(arg + " needs a device name");
    } else if (arg == "--duration") {
      const std::string& text = value();
      char* end = nullptr;
      // strtod also reads forms such as "1e3" (1000), "inf" and "nan", so the range test has to
      // deal with those.
      o.duration_seconds = std::strtod(text.c_str(), &end);
      // Written as !(x > 0) because each comparison with NaN is false: x <= 0 would let "nan"
      // through. Infinity fails the upper limit.
      if (text.empty() || *end != '\0' || !(o.duration_seconds > 0) || o.duration_seconds > 86400)
        throw UsageError("--duration needs a number of seconds above 0, up to 86400, got '" +
                         text + "'");
    } else if (arg == "--reconnect") {
      const std::string& text = value();
      char* end = nullptr;
      o.reconnect_seconds = std::strtod(text.c_str(), &end);
      // Zero is allowed here, so the test for empty text matters: strtod gives 0 for "" and leaves
      // end on the terminating null, which would pass as a valid 0.
      if (text.empty() || *end != '\0' || !(o.reconnect_seconds >= 0) || o.reconnect_seconds > 3600)
        throw UsageError("--reconnect needs a number of seconds from 0 up to 3600, got '" + text + "'");
    } else if (arg == "--echo-cancel" || arg == "--echo-check") {
      const std::string& v = value();
      if (v != "on" && v != "off") throw UsageError(arg + " takes on or off, got '" + v + "'");
      (arg == "--echo-cancel" ? o.echo_cancel : o.echo_check) = v == "on";
      // Only --echo-check is remembered. Asked for by name, it stays on even when the canceller is
      // off; otherwise it goes off with the canceller.
      if (arg == "--echo-check") check_given = true;
    } else if (arg == "--partials") {
      const std::string& v = value();
      if (v != "on" && v != "off") throw UsageError(arg + " takes on or off, got '" + v + "'");
      // Either value fills the optional, so an explicit "off" stays distinct from unset, where the
      // choice is left for later.
      o.partials = v == "on";
    } else if (arg == "--list-devices") {
      o.list_devices = true;
    } else {
      std::string message = "unknown argument '" + arg + "'";
      // A file name on its own: the source it belongs to is missing.
      if (arg.empty() || arg[0] != '-' || arg == "-")
        message += "; name the source an audio file is for: --microphone " + arg + " or --system " + arg;
      throw UsageError(message);
    }
  }
  // These requests need no audio source, so they return before the checks that would demand one.
  if (o.help || o.version || o.list_devices || o.devices) return o;
  // Without the canceller the output is what it always was, unless the
  // check is asked for by name.
  if (!o.echo_cancel && !check_given) o.echo_check = false;
  auto captures = [&](const char* source) {
    return std::find(o.capture.begin(), o.capture.end(), source) != o.capture.end();
  };
  if (!o.capture.empty()) {
    // Past this point either files or a capture are set, never both, and the checks further down
    // rely on it.
    if (o.system_file || o.microphone_file)
      throw UsageError("give audio files or --capture, not both");
    if (o.realtime) throw UsageError("--realtime is for files; a live capture is real time anyway");
    // Live audio goes out as it is recorded, in blocks of 100 ms.
    if (!block_given) o.block_samples = 1600;
  } else if (!o.system_file && !o.microphone_file) {
    throw UsageError(
        "give at least one audio file with --system FILE or --microphone FILE, or capture live "
        "audio with --capture microphone,system");
  }
  // Standard input can be read once: one source, all of it or one channel.
  auto standard_input = [](const std::optional<std::string>& file) {
    // rfind with position 0 can match only at the start, so this tests for a prefix: "-" and
    // "-:left" are standard input, "-call.wav" is a file.
    return file && (*file == "-" || file->rfind("-:", 0) == 0);
  };
  if (standard_input(o.system_file) && standard_input(o.microphone_file))
    throw UsageError("standard input can feed one source only; save it to a file to take a "
                     "channel of it for each source");
  // Also refuses a device name given with audio files, because the capture list is empty then.
  if (!o.microphone_device.empty() && !captures("microphone"))
    throw UsageError("--microphone-device needs --capture microphone");
  if (!o.system_device.empty() && !captures("system"))
    throw UsageError("--system-device needs --capture system");
  // Zero means not given: the option itself accepts only values above 0.
  if (o.duration_seconds > 0 && o.capture.empty())
    throw UsageError("--duration needs --capture");
  return o;
}

// The program name goes into the three usage lines as it is. The rest is a raw string, printed
// exactly as laid out here, line breaks and indentation included.
std::string Options::usage(const std::string& program) {
  return "Usage: " + program + R"( [options] --system FILE | --microphone FILE
       )" + program + R"( [options] --capture microphone|system|microphone,system
       )" + program + R"( --list-devices | --devices

Transcribes audio files, or live audio from the microphone and what the
computer plays, through the varden-asr speech service, started as a child
process the way a desktop application starts it. One file per source;
with both, the two are streamed side by side on one timeline.

Audio files:
  --system FILE         audio of the "system" source (WAV, FLAC, OGG, MP3, ...);
                        - reads standard input; pipes and FIFOs work as files
  --microphone FILE     audio of the "microphone" source
                        FILE:left, FILE:right or FILE:N (N from 1) takes one
                        channel of the file instead of the mix of all, so
                        --system call.wav:left --microphone call.wav:right
                        puts one party of a call recording in each source
                        (a file whose name really ends that way is taken whole)
  --block-samples N     samples per audio message, 1..16000 (default 16000;
                        1600 for a live capture)
  --realtime            send audio at the pace of the clock, like a live capture;
                        by default it is sent as fast as the service keeps up

Live capture (through the PulseAudio sound server, or PipeWire's):
  --capture SOURCES     record and transcribe live: microphone, system or
                        microphone,system, on one timeline from the start of
                        the capture; Ctrl-C (or SIGTERM) stops, every sentence
                        said before it is still printed; a second Ctrl-C ends
                        at once (exit status 130)
  --microphone-device NAME  record the microphone from NAME (default: the
                        sound server's default input)
  --system-device NAME  record the system audio from NAME, a monitor or an
                        output (default: the monitor of the default output)
  --duration SECONDS    stop by itself after that long
  --reconnect SECONDS   how long a sound server or a named device that went
                        away is waited for, silence standing in, before its
                        source ends (default 30)
  --list-devices        list the devices that can be recorded from, with the
                        defaults marked

Recognition:
  --model FILE          speech model in whisper.cpp's format (default: the
                        bundled demo model)
  --vad FILE            voice-activity model in whisper.cpp's format (default:
                        the Silero model converted at set-up)
  --language CODE       recognition language, or auto (default: en)
  --silence-ms N        silence that ends an utterance, 200..6000 (default 800)
  --prompt TEXT         initial prompt for recognition (default: none)

Echo (with both sources, for calls on loudspeakers):
  --echo-cancel on|off  take the system audio that the loudspeakers play back
                        into the microphone out of it, so that the far end is
                        not heard twice (default on). Turn it off with a
                        headset, or when the microphone audio was already
                        cleaned of echo: then it only costs the microphone's
                        words a little
  --echo-check on|off   leave out a microphone sentence that starts within
                        0.1 s before to 0.5 s after a system sentence and has
                        at least half of its words in order: an echo the
                        canceller let through (default on). Standard error
                        counts what is left out; the json output lists it
                        under "echoes"; jsonl is the service's exact stream,
                        never filtered. With --echo-cancel off it is off too
                        unless asked for

Output:
  --format FORMAT       text (default): one line per sentence with its time span
                        and source, as it is recognised; jsonl: every event as
                        the service wrote it; srt or vtt: subtitles; json: one
                        document with the sources and the sentences. srt, vtt
                        and json are written at the end, in order of time
  --partials on|off     provisional text of what is being said, before its
                        sentence: on a terminal (text output) shown in place,
                        the part two decodes agreed on plain, the rest dim,
                        then replaced by the sentence; with jsonl the service's
                        partial events pass through; srt, vtt and json keep
                        sentences only (default: on for a live capture shown
                        on a terminal, off otherwise)
  --record DIR          keep each source's audio exactly as it was sent to the
                        service in DIR (created if missing), as 16 kHz mono
                        16-bit WAV: SOURCE-YYYYMMDD-HHMMSS-PID.wav, never
                        replacing a file; written as it goes, so a run that
                        is interrupted or killed still leaves a readable file
  --output FILE         write to FILE instead of standard output. A regular
                        file, or a symlink to one, is replaced (keeping its
                        mode) only when the run succeeds: a failed run leaves
                        an older file as it was. A FIFO, a device, /dev/stdout
                        or a process substitution is written directly: a
                        failed run leaves there what it wrote before failing
  --service FILE        the varden-asr executable (default: the one built
                        alongside this client)
  --timeout SECONDS     how long the service may stay silent before the client
                        gives up, while audio is sent and after it (default 60);
                        recognition reports progress, and a service that has
                        utterances in hand and uses processor time is working,
                        so only a stuck service is silent that long
  --devices             list the compute devices the speech library sees and
                        the one recognition runs on, then exit
  --version             the client's version
  -h, --help            this text

The exit status is 0 when the service finished the session and the output was
written, 1 when the service reported an error, died or stopped answering, when
an audio file cannot be read, the sound server or a device cannot be used, or
the output cannot be written, 2 on a command-line mistake, 130 after a second
Ctrl-C.
It is 3 when the audio was cut short: an audio file that ends before the end
its header announces or that cannot be decoded to its end, or a live capture
that ended because the sound server or every device went away. Everything
that could be read is transcribed and the output written as on success;
standard error then names the input and the time where its audio stopped.
)";
}

}  // namespace varden::transcribe

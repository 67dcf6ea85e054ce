#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace varden::transcribe {

enum class OutputFormat { text, jsonl, srt, vtt, json };

// A mistake on the command line; the message says what is wrong.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The client's command line.
struct Options {
  std::optional<std::string> system_file;      // --system
  std::optional<std::string> microphone_file;  // --microphone
  std::string model;                           // --model
  std::string vad;                             // --vad
  std::string service;                         // --service
  std::string language = "en";                 // --language
  int silence_ms = 800;                        // --silence-ms, 200..6000
  std::string prompt;                          // --prompt
  int block_samples = 16000;                   // --block-samples, 1..16000
  bool realtime = false;                       // --realtime
  OutputFormat format = OutputFormat::text;    // --format
  int timeout_seconds = 60;                    // --timeout
  std::optional<std::string> output_file;      // --output; standard output without
  std::optional<std::string> record_dir;       // --record: each source's audio as sent, kept there
  // Live capture instead of files: the sources in the order given.
  std::vector<std::string> capture;            // --capture microphone,system
  std::string microphone_device;               // --microphone-device; the default without
  std::string system_device;                   // --system-device; the default without
  double duration_seconds = 0;                 // --duration; 0 = until stopped
  // How long a sound server or a device that went away is waited for.
  double reconnect_seconds = 30;               // --reconnect, 0..3600
  bool list_devices = false;                   // --list-devices
  bool help = false;                           // -h, --help
  bool version = false;                        // --version
  bool devices = false;                        // --devices
  // With both sources: the microphone cleaned of the system audio that the
  // loudspeakers play into it, and microphone sentences that repeat a
  // system sentence left out of the text, srt, vtt and json outputs.
  bool echo_cancel = true;                     // --echo-cancel on|off
  bool echo_check = true;                      // --echo-check on|off
  // Provisional text of the utterances still open: shown in place on a
  // terminal, passed through with jsonl. Unset: on for a live capture
  // whose text output is a terminal (output/partial_display.h).
  std::optional<bool> partials;                // --partials on|off

  // Parses the arguments after the program name. Paths that are not given
  // take the defaults passed in (the built service and the bundled models).
  // Throws UsageError.
  static Options parse(const std::vector<std::string>& args, const std::string& default_service,
                       const std::string& default_model, const std::string& default_vad);

  static std::string usage(const std::string& program);
};

}  // namespace varden::transcribe

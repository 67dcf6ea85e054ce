#include "options.h"

#include <gtest/gtest.h>

using varden::transcribe::Options;
using varden::transcribe::OutputFormat;
using varden::transcribe::UsageError;

namespace {

// Fixed defaults for service, model and voice file: a test that sees "svc", "model.bin" or
// "vad.bin" knows the command line left that field alone.
Options parse(std::vector<std::string> args) {
  return Options::parse(args, "svc", "model.bin", "vad.bin");
}

TEST(Options, DefaultsAndOverrides) {
  Options d = parse({"--system", "a.wav"});
  EXPECT_EQ(*d.system_file, "a.wav");
  EXPECT_FALSE(d.microphone_file);
  EXPECT_EQ(d.service, "svc");
  EXPECT_EQ(d.model, "model.bin");
  EXPECT_EQ(d.vad, "vad.bin");
  // Files default to 16000 samples a block, which is also the largest value allowed; live capture
  // uses 1600.
  EXPECT_EQ(d.block_samples, 16000);
  EXPECT_EQ(d.format, OutputFormat::text);
  EXPECT_FALSE(d.realtime);

  // Each value differs from the default checked above where there is one, so an ignored option
  // would show. --silence-ms 200 and --block-samples 1 are also the lowest values their ranges
  // accept.
  Options o = parse({"--microphone", "m.flac", "--system", "s.ogg", "--model", "big.bin",
                     "--vad", "v.bin", "--language", "auto", "--silence-ms", "200",
                     "--prompt", "", "--block-samples", "1", "--realtime", "--format", "srt",
                     "--timeout", "5", "--service", "other", "--output", "out.srt"});
  EXPECT_EQ(*o.microphone_file, "m.flac");
  EXPECT_EQ(*o.system_file, "s.ogg");
  EXPECT_EQ(o.model, "big.bin");
  EXPECT_EQ(o.vad, "v.bin");
  EXPECT_EQ(o.language, "auto");
  EXPECT_EQ(o.silence_ms, 200);
  // An empty prompt is a legal value, unlike an empty --model or --language, which Mistakes
  // expects to be refused.
  EXPECT_EQ(o.prompt, "");
  EXPECT_EQ(o.block_samples, 1);
  EXPECT_TRUE(o.realtime);
  EXPECT_EQ(o.format, OutputFormat::srt);
  EXPECT_EQ(o.timeout_seconds, 5);
  EXPECT_EQ(o.service, "other");
  EXPECT_EQ(*o.output_file, "out.srt");

  // The language is kept as typed: "german" is accepted but not turned into "de".
  for (const char* language : {"de", "german", "auto", "en"})
    EXPECT_EQ(parse({"--system", "a", "--language", language}).language, language);
  EXPECT_EQ(parse({"--system", "a", "--format", "vtt"}).format, OutputFormat::vtt);
  EXPECT_EQ(parse({"--system", "a", "--format", "json"}).format, OutputFormat::json);
}

TEST(Options, HelpVersionAndListingsNeedNoAudio) {
  EXPECT_TRUE(parse({"--help"}).help);
  EXPECT_TRUE(parse({"--version"}).version);
  EXPECT_TRUE(parse({"--list-devices"}).list_devices);
  EXPECT_TRUE(parse({"--devices"}).devices);
}

TEST(Options, LiveCapture) {
  Options o = parse({"--capture", "system,microphone", "--microphone-device", "usb-mic",
                     "--system-device", "hdmi", "--duration", "2.5"});
  EXPECT_EQ(o.capture, (std::vector<std::string>{"system", "microphone"}));
  EXPECT_EQ(o.microphone_device, "usb-mic");
  EXPECT_EQ(o.system_device, "hdmi");
  EXPECT_EQ(o.duration_seconds, 2.5);
  EXPECT_EQ(o.block_samples, 1600);  // 100 ms blocks unless told otherwise
  EXPECT_EQ(parse({"--capture", "microphone", "--block-samples", "512"}).block_samples, 512);
  EXPECT_EQ(parse({"--capture", "microphone"}).duration_seconds, 0);
  EXPECT_EQ(parse({"--capture", "microphone"}).reconnect_seconds, 30);
  EXPECT_EQ(parse({"--capture", "microphone", "--reconnect", "0.5"}).reconnect_seconds, 0.5);
}

TEST(Options, Mistakes) {
  struct Case {
    std::vector<std::string> args;
    const char* message_part;
  };
  const Case cases[] = {
      {{}, "at least one audio file"},
      {{"--model", "x.bin"}, "at least one audio file"},
      {{"--system"}, "--system needs a value"},
      {{"--system", ""}, "needs a file name"},
      {{"--system", "a", "--system", "b"}, "given twice"},
      {{"--system", "a", "--block-samples", "0"}, "from 1 to 16000"},
      {{"--system", "a", "--block-samples", "16001"}, "from 1 to 16000"},
      {{"--system", "a", "--block-samples", "12x"}, "got '12x'"},
      {{"--system", "a", "--silence-ms", "199"}, "from 200 to 6000"},
      {{"--system", "a", "--silence-ms", "6001"}, "from 200 to 6000"},
      {{"--system", "a", "--timeout", "0"}, "--timeout"},
      {{"--system", "a", "--format", "xml"}, "text, jsonl, srt, vtt or json"},
      {{"--system", "a", "--language", ""}, "--language"},
      // Said here in so many words; the service would only say "Invalid
      // recognition options".
      {{"--system", "a", "--language", "xx"}, "--language 'xx' is not a language"},
      {{"--system", "a", "--language", "Auto"}, "--language 'Auto' is not a language"},
      {{"--system", "a", "--model", ""}, "--model needs a file name"},
      {{"--system", "a", "--vad", ""}, "--vad needs a file name"},
      {{"--system", "a", "--service", ""}, "--service needs a file name"},
      {{"--system", "a", "--output", ""}, "--output needs a file name"},
      {{"--system", "a", "--output", "x", "--output", "y"}, "given twice"},
      {{"--system", "a", "--loud"}, "unknown argument '--loud'"},
      {{"--system", "a", "--record", ""}, "--record needs a folder"},
      {{"--system", "-", "--microphone", "-:right"}, "standard input can feed one source only"},
      {{"a.wav"}, "unknown argument 'a.wav'; name the source an audio file is for: --microphone a.wav or --system a.wav"},
      {{"--capture", "speakers"}, "--capture takes microphone, system or microphone,system"},
      {{"--capture", "system,system"}, "got 'system,system'"},
      {{"--capture", "microphone,"}, "got 'microphone,'"},
      {{"--capture", "system", "--capture", "system"}, "--capture given twice"},
      {{"--capture", "system", "--system", "a.wav"}, "audio files or --capture, not both"},
      {{"--capture", "system", "--realtime"}, "--realtime is for files"},
      {{"--capture", "system", "--microphone-device", "m"}, "--microphone-device needs --capture microphone"},
      {{"--capture", "microphone", "--system-device", "s"}, "--system-device needs --capture system"},
      {{"--capture", "system", "--system-device", ""}, "--system-device needs a device name"},
      {{"--system", "a", "--duration", "5"}, "--duration needs --capture"},
      {{"--capture", "system", "--duration", "0"}, "above 0"},
      {{"--capture", "system", "--duration", "5s"}, "got '5s'"},
      {{"--capture", "system", "--duration", "nan"}, "got 'nan'"},
      {{"--capture", "system", "--reconnect", "-1"}, "--reconnect needs a number of seconds"},
      {{"--capture", "system", "--reconnect", "nan"}, "got 'nan'"},
  };
  for (const Case& c : cases) {
    try {
      parse(c.args);
      ADD_FAILURE() << "accepted: " << testing::PrintToString(c.args);
    } catch (const UsageError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos)
          << e.what() << " for " << testing::PrintToString(c.args);
    }
  }
}

TEST(Options, EchoCancellationAndItsCheck) {
  struct Case {
    std::vector<std::string> args;
    bool cancel, check;
  };
  // The check follows cancellation unless set itself: "--echo-cancel off" alone gives false,
  // false, and adding "--echo-check on" gives false, true. The reverse doesn't hold, as turning
  // the check off leaves cancellation on.
  const std::vector<Case> cases{
      {{}, true, true},
      {{"--echo-cancel", "off"}, false, false},  // off: the output as it always was
      {{"--echo-cancel", "off", "--echo-check", "on"}, false, true},
      {{"--echo-check", "off"}, true, false},
      {{"--echo-cancel", "on", "--echo-check", "on"}, true, true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"--system", "s.wav", "--microphone", "m.wav"};
    // The case's flags go after two valid sources, so even the empty case is a complete command
    // line and shows the defaults.
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Options o = parse(args);
    EXPECT_EQ(o.echo_cancel, c.cancel) << testing::PrintToString(c.args);
    EXPECT_EQ(o.echo_check, c.check) << testing::PrintToString(c.args);
  }
  // Only the exact lowercase words count, so "ON" is an error, as "Auto" is for --language.
  for (const char* bad : {"yes", "", "ON"})
    EXPECT_THROW(parse({"--system", "s.wav", "--echo-cancel", bad}), UsageError) << bad;
  // Here the flag ends the line, so it has no value at all, unlike the empty string above.
  EXPECT_THROW(parse({"--system", "s.wav", "--echo-check"}), UsageError);
}

}  // namespace

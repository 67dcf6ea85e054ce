// Start-up, framing and message-level errors, through the real binary.

#include <gtest/gtest.h>

#include "service/utf8.h"
#include "testkit/child.h"

namespace {

using nlohmann::json;
using testkit::fatal_line;
using testkit::run_child;
using testkit::run_service;

const std::string kUsage = "Expected model, VAD, language, silence-ms and prompt";

std::vector<std::string> args(const std::string& language, const std::string& silence,
                              const std::string& model = testkit::speech_model()) {
  return {model, testkit::vad_model(), language, silence, ""};
}

// The text the JSON library gives for a line, as the service passes it on.
std::string library_error(const std::string& line) {
  try {
    (void)json::parse(line).at("type").get<std::string>();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(Startup, WrongArgumentCountFailsBeforeAnythingElse) {
  for (size_t n : {0u, 4u, 6u}) {
    std::vector<std::string> a(n, "x");
    const auto r = run_child(VARDEN_ASR_BINARY, a, "");
    EXPECT_EQ(r.out, fatal_line(kUsage)) << n;
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "") << n;
  }
}

TEST(Startup, ChecksSilenceLengthLanguageAndModel) {
  const struct {
    std::string language, silence, model;
    std::string error;  // the fatal message; "Missing init" means start-up passed
  } cases[] = {
      {"en", "199", testkit::speech_model(), "Invalid recognition options"},
      {"en", "200", testkit::speech_model(), "Missing init"},
      {"en", "6000", testkit::speech_model(), "Missing init"},
      {"en", "6001", testkit::speech_model(), "Invalid recognition options"},
      {"en", "300ms", testkit::speech_model(), "Missing init"},
      {"en", " +500", testkit::speech_model(), "Missing init"},
      {"en", "ms", testkit::speech_model(), "stoi"},
      {"en", "99999999999", testkit::speech_model(), "stoi"},
      {"auto", "500", testkit::speech_model(), "Missing init"},
      {"Auto", "500", testkit::speech_model(), "Invalid recognition options"},
      {"xx", "500", testkit::speech_model(), "Invalid recognition options"},
      {"german", "500", testkit::speech_model(), "Missing init"},  // the library knows names too
      {"en", "500", "no-such-model.bin", "Could not load local speech model"},
      {"xx", "500", "no-such-model.bin", "Invalid recognition options"},  // arguments first
  };
  for (const auto& c : cases) {
    const auto r = run_child(VARDEN_ASR_BINARY, args(c.language, c.silence, c.model), "");
    EXPECT_EQ(r.out, fatal_line(c.error)) << c.language << " " << c.silence << " " << c.model;
    EXPECT_EQ(r.exit_status, 1);
  }
}

TEST(Startup, DiagnosticsLineWhenTheVariableExistsEvenEmpty) {
  auto r = run_child(VARDEN_ASR_BINARY, args("en", "500"), "", {{"VARDEN_ASR_DIAGNOSTICS", ""}});
  ASSERT_EQ(r.err.rfind("CPU kernels: ", 0), 0u) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1);
  EXPECT_EQ(r.out, fatal_line("Missing init"));
  r = run_child(VARDEN_ASR_BINARY, args("en", "500"), "", {{"VARDEN_ASR_DIAGNOSTICS", "\x01unset"}});
  EXPECT_EQ(r.err, "");
}

TEST(Framing, LineLimitsAndSeparators) {
  const std::string init = testkit::init_line({"microphone"});
  const std::string init_body = init.substr(0, init.size() - 1);
  // An init padded with an ignored member to exactly the longest line.
  std::string longest = init_body.substr(0, init_body.size() - 1) + ",\"pad\":\"\"}";
  longest.insert(longest.size() - 2, 65537 - longest.size(), 'x');
  ASSERT_EQ(longest.size(), 65537u);
  const std::string too_long = longest.substr(0, longest.size() - 2) + "x\"}";
  const std::string ready = R"({"protocolVersion":2,"sources":["microphone"],"type":"ready"})" "\n";
  const std::string no_end = fatal_line("Input ended without end-source");
  const struct {
    std::string name, input, out;
  } cases[] = {
      {"longest line", longest + "\n", ready + no_end},
      {"one byte more", too_long + "\n", fatal_line("Protocol line too long or input failure")},
      {"one byte more at the end", init + too_long, ready + fatal_line("Protocol line too long or input failure")},
      {"blank line", "\n", fatal_line("Empty protocol message")},
      {"zero byte", std::string("\0\n", 2), fatal_line("Empty protocol message")},
      {"zero byte cuts", init_body + std::string("\0garbage\n", 9), ready + no_end},
      {"no final line feed", init_body, ready + no_end},
      {"carriage return", init_body + "\r\n", ready + no_end},
      {"blank after init", init + "\n", ready + fatal_line("Empty protocol message")},
  };
  for (const auto& c : cases) {
    const auto r = run_service(c.input);
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.exit_status, 1) << c.name;
  }
}

TEST(Framing, JsonAndTypeErrorsPassTheLibraryTextThrough) {
  for (const std::string line : {"{", "{\"type\":\"init\"} x", "{\"type\":\"init\"} // c", "[]", "\"init\"",
                                 "{}", "{\"type\":2}", "{\"type\":null}", "nul"}) {
    const auto r = run_service(line + "\n");
    const std::string expected = library_error(line);
    ASSERT_FALSE(expected.empty()) << line;
    EXPECT_EQ(r.out, fatal_line(expected)) << line;
    EXPECT_EQ(r.exit_status, 1);
  }
  EXPECT_EQ(run_service("{\"type\":\"Init\"}\n").out, fatal_line("Unknown protocol message"));
  EXPECT_EQ(run_service("{\"type\":\"progress\"}\n").out, fatal_line("Unknown protocol message"));
}

TEST(Framing, FatalMessageWithInvalidUtf8IsStillOneValidLine) {
  const std::string line = "{\"type\":\"\xff\xfe\"}";
  const std::string raw = library_error(line);
  ASSERT_NE(raw, varden::replace_invalid_utf8(raw)) << "the library's message no longer quotes the input";
  const auto r = run_service(line + "\n");
  EXPECT_EQ(r.out, fatal_line(varden::replace_invalid_utf8(raw)));
  EXPECT_EQ(r.exit_status, 1);
  const auto events = testkit::parse_events(r.out);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0]["message"].get<std::string>().find("\xEF\xBF\xBD"), std::string::npos);
}

TEST(Framing, IntegerRulesOnTheWire) {
  const struct {
    const char* value;
    std::string error;
  } cases[] = {
      {"2.0", "Invalid integer: protocolVersion"},
      {"1e3", "Invalid integer: protocolVersion"},
      {"-1", "Invalid integer: protocolVersion"},
      {"\"2\"", "Invalid integer: protocolVersion"},
      {"18446744073709551616", "Invalid integer: protocolVersion"},
      {"9007199254740991", "Local speech protocol version or format mismatch"},
      {"9007199254740992", "Integer too large: protocolVersion"},
  };
  for (const auto& c : cases) {
    const std::string line = std::string("{\"type\":\"init\",\"protocolVersion\":") + c.value +
                             ",\"sampleRate\":16000,\"channels\":1,\"sampleFormat\":\"pcm16\","
                             "\"sessionId\":\"s\",\"sources\":[\"system\"]}\n";
    EXPECT_EQ(run_service(line).out, fatal_line(c.error)) << c.value;
  }
}

}  // namespace

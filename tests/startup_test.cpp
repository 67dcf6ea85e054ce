// Start-up, framing and message-level errors, through the real binary.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include <ggml.h>

#include "service/startup.h"
#include "testkit/child.h"
#include "testkit/fixture_model.h"
#include "testkit/quantized_model.h"
#include "testkit/wav.h"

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
  ASSERT_NE(raw.find('\xff'), std::string::npos) << "the library's message no longer quotes the input";
  // Each invalid byte becomes one U+FFFD.
  std::string replaced;
  for (const char c : raw)
    replaced += (c == '\xff' || c == '\xfe') ? std::string("\xEF\xBF\xBD") : std::string(1, c);
  const auto r = run_service(line + "\n");
  EXPECT_EQ(r.out, fatal_line(replaced));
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

// Bad model files, made at test time from the shared models.

std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int32_t i32_at(const std::string& bytes, size_t at) {
  if (at + 4 > bytes.size()) throw std::out_of_range("model layout: offset past the end of the file");
  int32_t v = 0;
  std::memcpy(&v, bytes.data() + at, sizeof v);
  return v;
}

std::string with_i32(std::string bytes, size_t at, int32_t v) {
  std::memcpy(&bytes[at], &v, sizeof v);
  return bytes;
}

std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Where the tensor records of a model file start, and where each one's data
// starts, walking the records from `at`.
struct TensorRecords {
  std::vector<size_t> starts, data;
  size_t end = 0;  // where the last record ends
};

TensorRecords tensor_records(const std::string& m, size_t at) {
  TensorRecords r;
  while (at < m.size()) {
    const int32_t n_dims = i32_at(m, at), name = i32_at(m, at + 4), type = i32_at(m, at + 8);
    int64_t n = 1;
    for (int i = 0; i < n_dims; ++i) n *= i32_at(m, at + 12 + 4 * i);
    r.starts.push_back(at);
    at += 12 + 4 * n_dims + name;
    r.data.push_back(at);
    at += ggml_row_size(static_cast<ggml_type>(type), n);
  }
  r.end = at;
  return r;
}

// Offsets in a speech model: hyper-parameters, mel filters, vocabulary, tensors.
struct SpeechLayout {
  size_t filters = 48, vocab = 0, tensors = 0;
  TensorRecords records;
};

SpeechLayout speech_layout(const std::string& m) {
  SpeechLayout l;
  l.vocab = l.filters + 8 + 4 * static_cast<size_t>(i32_at(m, l.filters)) * i32_at(m, l.filters + 4);
  size_t at = l.vocab + 4;
  for (int32_t i = 0, n = i32_at(m, l.vocab); i < n; ++i) at += 4 + static_cast<size_t>(i32_at(m, at));
  l.tensors = at;
  l.records = tensor_records(m, at);
  return l;
}

// Offsets in a voice-activity model: type name, version and window, layers, tensors.
struct VadLayout {
  size_t name = 4, hparams = 0, tensors = 0;
  TensorRecords records;
};

VadLayout vad_layout(const std::string& m) {
  VadLayout l;
  l.hparams = l.name + 4 + static_cast<size_t>(i32_at(m, l.name)) + 5 * 4;
  l.tensors = l.hparams + 4 + 12 * static_cast<size_t>(i32_at(m, l.hparams)) + 4 * 4;
  l.records = tensor_records(m, l.tensors);
  return l;
}

struct BadFile {
  std::string name, bytes;
};

// Cuts at several places inside each part of a model, then the other kind of
// model, an empty file, a sound file and random bytes (also behind a valid
// magic number, so that they reach the checks beyond it).
std::vector<BadFile> bad_files(const std::string& model, const std::vector<BadFile>& cuts_and_changes,
                               const std::string& other_kind) {
  std::vector<BadFile> files = cuts_and_changes;
  files.push_back({"the other kind of model", read_bytes(other_kind)});
  files.push_back({"an empty file", ""});
  files.push_back({"a sound file", read_bytes(testkit::shared_path("audio/jfk.wav"))});
  files.push_back({"random bytes", random_bytes(100000, 1)});
  files.push_back({"random bytes behind the magic", model.substr(0, 4) + random_bytes(100000, 2)});
  return files;
}

// Runs the service on each bad file in turn (as the model `slot`, 0 for the
// speech model or 1 for the voice-activity model) and checks that it ends
// with `message` as the only line on standard output, and exit status 1.
void expect_load_failure(const std::vector<BadFile>& files, int slot, const std::string& input,
                         const std::string& message) {
  const std::string path = std::string(VARDEN_TEST_TMP) + "/bad-model-" + std::to_string(getpid()) + ".bin";
  for (const auto& f : files) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << f.bytes;
    std::vector<std::string> a = {testkit::speech_model(), testkit::vad_model(), "en", "500", ""};
    a[static_cast<size_t>(slot)] = path;
    const auto r = run_child(VARDEN_ASR_BINARY, a, input, {}, 120);
    EXPECT_EQ(r.out, fatal_line(message)) << f.name;
    EXPECT_EQ(r.exit_status, 1) << f.name;
    EXPECT_EQ(r.signal, 0) << f.name;
    EXPECT_NE(r.err, "") << f.name << ": the library says nothing about what is wrong";
  }
  std::remove(path.c_str());
}

TEST(Startup, BadSpeechModelFileFailsToLoad) {
  const std::string m = read_bytes(testkit::speech_model());
  const SpeechLayout l = speech_layout(m);
  ASSERT_GT(l.records.starts.size(), 10u);
  ASSERT_EQ(l.records.end, m.size());
  const size_t middle = l.records.starts[l.records.starts.size() / 2];
  const std::vector<BadFile> cuts_and_changes = {
      {"cut after the magic", m.substr(0, 4)},
      {"cut inside the hyper-parameters", m.substr(0, 22)},
      {"cut inside the mel filters", m.substr(0, l.filters + 1000)},
      {"cut after the vocabulary size", m.substr(0, l.vocab + 4)},
      {"cut inside the vocabulary", m.substr(0, (l.vocab + l.tensors) / 2)},
      {"cut at the end of the vocabulary", m.substr(0, l.tensors)},
      {"cut inside a tensor header", m.substr(0, l.tensors + 10)},
      {"cut inside the first tensor", m.substr(0, l.records.data[0] + 100)},
      {"cut between two tensors", m.substr(0, middle)},
      {"cut inside a tensor in the middle", m.substr(0, middle + 30)},
      {"one byte short", m.substr(0, m.size() - 1)},
      {"attention heads that do not divide the state", with_i32(m, 4 + 3 * 4, i32_at(m, 4 + 2 * 4) + 1)},
      {"a tensor of the wrong type", with_i32(m, l.records.starts[0] + 8, i32_at(m, l.records.starts[0] + 8) ^ 1)},
      {"a tensor of the wrong shape", with_i32(m, l.records.starts[0] + 12, i32_at(m, l.records.starts[0] + 12) + 1)},
      // Rows of 96 values in blocks of 256, as the library's quantize tool
      // writes them; the tensor library aborts on such a tensor.
      {"quantized to q4_K, whose block does not divide its rows", testkit::quantize_model(m, GGML_TYPE_Q4_K)},
  };
  expect_load_failure(bad_files(m, cuts_and_changes, testkit::vad_model()), 0, "",
                      "Could not load local speech model");
}

TEST(Startup, BadVadModelFileFailsAtInit) {
  const std::string m = read_bytes(testkit::vad_model());
  const VadLayout l = vad_layout(m);
  ASSERT_GT(l.records.starts.size(), 4u);
  ASSERT_EQ(l.records.end, m.size());
  const size_t middle = l.records.starts[l.records.starts.size() / 2];
  const std::vector<BadFile> cuts_and_changes = {
      {"cut after the magic", m.substr(0, 4)},
      {"cut inside the model type", m.substr(0, l.name + 6)},
      {"cut inside the hyper-parameters", m.substr(0, l.hparams + 10)},
      {"cut at the end of the header", m.substr(0, l.tensors)},
      {"cut inside the first tensor", m.substr(0, l.records.data[0] + 100)},
      {"cut between two tensors", m.substr(0, middle)},
      {"one byte short", m.substr(0, m.size() - 1)},
      {"another window size", with_i32(m, l.hparams - 8, 256)},
      {"a tensor of the wrong shape", with_i32(m, l.records.starts[0] + 12, i32_at(m, l.records.starts[0] + 12) + 1)},
  };
  expect_load_failure(bad_files(m, cuts_and_changes, testkit::speech_model()), 1,
                      testkit::init_line({"microphone"}), "Could not load local VAD model");
}

// Every weight type a speech model file can name: a fixture model with rows
// of 256 values, which every block divides, quantized at test time, loads and
// says what the unquantized model says. In q1_0 a weight keeps only its sign,
// which the fixture's zero weights do not survive: that model must load and
// recognise, whatever it says.
TEST(Startup, QuantizedSpeechModelsLoadAndRecognise) {
  const std::string path = std::string(VARDEN_TEST_TMP) + "/quantized-model-" + std::to_string(getpid()) + ".bin";
  testkit::write_fixture_model(path, {" Every", " weight", " type", "."}, {}, 256);
  const std::string f16 = read_bytes(path);
  // The recording's first words, one utterance: each model is loaded and
  // recognises once.
  std::vector<int16_t> samples = testkit::read_wav(testkit::shared_path("audio/jfk.wav"));
  samples.resize(3 * 16000);
  const std::string input = testkit::session_input({{"microphone", samples}});
  const auto sentences = [&](const char* type) {
    const auto r = run_child(VARDEN_ASR_BINARY, args("en", "500", path), input, {}, 300);
    EXPECT_EQ(r.exit_status, 0) << type << ": " << r.err;
    std::vector<std::string> texts;
    for (const auto& e : testkit::events_of(testkit::parse_events(r.out), "sentence")) {
      texts.push_back(e.at("text").get<std::string>());
    }
    return texts;
  };
  const std::vector<std::string> expected = sentences("f16");
  ASSERT_GE(expected.size(), 1u);
  ASSERT_EQ(expected[0], " Every weight type.");

  for (const ggml_type type : {GGML_TYPE_Q4_0, GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                               GGML_TYPE_Q1_0, GGML_TYPE_MXFP4, GGML_TYPE_NVFP4, GGML_TYPE_Q2_K, GGML_TYPE_Q3_K,
                               GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K, GGML_TYPE_IQ2_XXS, GGML_TYPE_IQ2_XS,
                               GGML_TYPE_IQ2_S, GGML_TYPE_IQ3_XXS, GGML_TYPE_IQ3_S, GGML_TYPE_IQ1_S, GGML_TYPE_IQ1_M,
                               GGML_TYPE_IQ4_NL, GGML_TYPE_IQ4_XS}) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << testkit::quantize_model(f16, type);
    const std::vector<std::string> said = sentences(ggml_type_name(type));
    if (type == GGML_TYPE_Q1_0) {
      EXPECT_EQ(said.size(), expected.size());
    } else {
      EXPECT_EQ(said, expected) << ggml_type_name(type);
    }
  }
  std::remove(path.c_str());
}

// The fixture model's text context is 448 tokens, so recognition takes at
// most 223 of a prompt; every byte that is not one of its words is a token.
TEST(Startup, LongPromptIsCutOnceToItsLastTokens) {
  const std::string path = std::string(VARDEN_TEST_TMP) + "/prompt-model-" + std::to_string(getpid()) + ".bin";
  testkit::write_fixture_model(path, {" Prompt", " test"});
  {
    const varden::SpeechContext ctx = varden::load_speech_model(path);
    const std::string fits(223, 'x');
    EXPECT_EQ(varden::fit_prompt(ctx.get(), ""), "");
    EXPECT_EQ(varden::fit_prompt(ctx.get(), fits), fits);
    EXPECT_EQ(varden::fit_prompt(ctx.get(), "ab" + fits), fits);
  }

  // Through the service: one line at start-up, none per utterance (the
  // recording gives several), whatever the prompt's length.
  std::vector<int16_t> samples = testkit::read_wav(testkit::shared_path("audio/jfk.wav"));
  const std::string input = testkit::session_input({{"microphone", samples}});
  const std::string expected =
      "Initial prompt of 2000 tokens is longer than the model takes (223): only its last 223 tokens are used\n";
  const auto r = run_child(VARDEN_ASR_BINARY, {path, testkit::vad_model(), "en", "500", std::string(2000, 'y')}, input);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, expected);
  EXPECT_GE(testkit::events_of(testkit::parse_events(r.out), "sentence").size(), 2u) << r.out;
  std::remove(path.c_str());
}

}  // namespace

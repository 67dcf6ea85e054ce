/*
 * Checks that a model written by write_fixture_model makes the speech library return a text chosen
 * in advance, whether the audio is silence, speech or noise, and that inputs the writer cannot
 * honour make it throw. A recognition test writes a model file, loads it through load_fixture,
 * runs it through recognise with the service's parameters, and compares text, segments and return
 * code. The error counter is shared by the whole process and fed by a log callback that
 * load_fixture installs, so a context has to be loaded that way before error counts mean anything.
 */
#include "testkit/fixture_model.h"

#include "service/startup.h"

#include <gtest/gtest.h>
#include <whisper.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <ostream>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using testkit::write_fixture_model;

using Context = std::unique_ptr<whisper_context, decltype(&whisper_free)>;

// Error-level messages the library has logged; the service passes exactly
// these on to its standard error.
std::atomic<int> g_errors{0};

// Messages of other levels are dropped, which keeps the library's chatter out of the test output
// while errors stay visible.
void quiet_log(ggml_log_level level, const char* text, void*) {
    if (level == GGML_LOG_LEVEL_ERROR) {
        ++g_errors;
        std::fputs(text, stderr);
    }
}

// The name becomes part of the file name, so each test passes its own to keep from overwriting
// another's model. A failed load comes back as a null Context, for which unique_ptr never calls
// whisper_free; callers assert on it before use.
Context load_fixture(const std::string& name, const std::vector<std::string>& tokens,
                     const testkit::FixtureConfidence& confidence = {}) {
    // Set before loading, so that errors logged during the load are printed too.
    whisper_log_set(quiet_log, nullptr);
    const std::string path = std::string(VARDEN_TEST_TMP) + "/fixture_model_" + name + ".bin";
    write_fixture_model(path, tokens, confidence);
    whisper_context_params cparams = whisper_context_default_params();
    cparams.use_gpu = true;
    return Context(whisper_init_from_file_with_params(path.c_str(), cparams), whisper_free);
}

// The service's recognition parameters, language "en" and no prompt.
whisper_full_params service_params() {
    // whisper_full_params holds its strings as raw pointers. Static storage keeps the options
    // alive for as long as a returned copy could refer to them.
    static const varden::Options options{"", "", "en", 500, ""};
    return varden::recognition_params(options);
}

struct Recognition {
    int rc;
    int errors;  // error-level log messages
    int segments;
    std::string text;
};

Recognition recognise(whisper_context* ctx, const whisper_full_params& params, const std::vector<float>& samples) {
    const int errors_before = g_errors;
    Recognition r{whisper_full(ctx, params, samples.data(), static_cast<int>(samples.size())), 0, 0, ""};
    // The counter is never reset, so the difference isolates this run: 3 before and 5 after gives
    // 2. Errors logged while the model was loading are therefore left out.
    r.errors = g_errors - errors_before;
    r.segments = whisper_full_n_segments(ctx);
    for (int i = 0; i < r.segments; ++i) {
        r.text += whisper_full_get_segment_text(ctx, i);
    }
    return r;
}

std::string concat(const std::vector<std::string>& tokens) {
    std::string s;
    for (const std::string& t : tokens) {
        s += t;
    }
    return s;
}

// The alphabet wraps, so tokens repeat beyond 26: letters(28) ends in "z", "a", "b".
std::vector<std::string> letters(size_t n) {
    std::vector<std::string> tokens;
    for (size_t i = 0; i < n; ++i) {
        tokens.push_back(std::string(1, static_cast<char>('a' + i % 26)));
    }
    return tokens;
}

// 16 kHz mono PCM16 with a 44-byte header.
std::vector<float> read_speech() {
    std::ifstream in(std::string(VARDEN_SHARED_DIR) + "/audio/jfk.wav", std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that cannot be opened reads as zero bytes and ends up here too, as does a header with
    // no samples behind it.
    if (bytes.size() <= 44) {
        throw std::runtime_error("cannot read jfk.wav");
    }
    std::vector<float> samples;
    // The bound i + 1 ignores an odd byte at the end instead of reading past the buffer.
    for (size_t i = 44; i + 1 < bytes.size(); i += 2) {
        // Going through uint8_t prevents sign extension: a negative char would otherwise fill the
        // upper bits and swamp the high byte.
        const auto lo = static_cast<uint8_t>(bytes[i]);
        const auto hi = static_cast<uint8_t>(bytes[i + 1]);
        // Little-endian pairs scaled to [-1, 1): bytes 00 40 give 16384 and so 0.5, bytes 00 80
        // give -32768 and so -1.0.
        samples.push_back(static_cast<int16_t>(lo | (hi << 8)) / 32768.0f);
    }
    return samples;
}

std::vector<float> noise(size_t n) {
    // The generator restarts from a fixed seed on each call, so a shorter result is a prefix of a
    // longer one: noise(1799) is noise(1800) without its last sample.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> amplitude(-0.8f, 0.8f);
    std::vector<float> samples(n);
    for (float& s : samples) {
        s = amplitude(rng);
    }
    return samples;
}

struct Clip {
    const char* name;
    std::vector<float> samples;
};

// Built once on first use, so the recording is read a single time. Other tests index this list
// directly, 0 for the short silence and 1 for the speech, so the order matters.
const std::vector<Clip>& clips() {
    static const std::vector<Clip> all = {
        {"silence 0.25 s", std::vector<float>(4000, 0.0f)},
        {"speech 11 s", read_speech()},
    };
    return all;
}

struct TextCase {
    const char* name;
    std::vector<std::string> tokens;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in TextCase's namespace. It
// prints the name in place of raw token bytes, some of which are not valid UTF-8.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class FixtureText : public testing::TestWithParam<TextCase> {};

TEST_P(FixtureText, EveryClipYieldsTheText) {
    const TextCase& c = GetParam();
    // One context serves all clips, so the later run also shows that the earlier one left nothing
    // behind that changes the text.
    Context ctx = load_fixture(std::string("text_") + c.name, c.tokens);
    ASSERT_NE(ctx, nullptr);
    for (const Clip& clip : clips()) {
        SCOPED_TRACE(clip.name);
        const Recognition r = recognise(ctx.get(), service_params(), clip.samples);
        ASSERT_EQ(r.rc, 0);
        EXPECT_EQ(r.text, concat(c.tokens));
        // Only an empty token list gives no segment; text made of blanks alone still counts as
        // one.
        EXPECT_EQ(r.segments, c.tokens.empty() ? 0 : 1);
        EXPECT_EQ(r.errors, 0);
    }
}

// The case names end up in test names and model file names, so they must be unique and keep to
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Texts, FixtureText,
    testing::Values(TextCase{"empty", {}},
                    TextCase{"space_full_stop", {" ", "."}},
                    TextCase{"vertical_tab", {"\x0b"}},
                    TextCase{"blank_bytes", {" ", "\t\r", "\n"}},
                    TextCase{"non_ascii_split_character", {"h", "\xc3\xa9", "llo", " w", "\xc3", "\xb6", "rld"}},
                    TextCase{"invalid_byte", {"ab", "\xff", "cd"}},
                    TextCase{"lead_byte_last", {"caf", "\xc3"}},
                    TextCase{"plain", {"hello", " world"}},
                    TextCase{"repeated_and_empty_tokens", {"he", "l", "", "l", "o", " ", "w", "o", "rld"}}),
    [](const testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

TEST(FixtureModel, TextSurvivesLanguageAutoAndInitialPrompt) {
    const std::vector<std::string> tokens{"hello", " world"};
    Context ctx = load_fixture("settings", tokens);
    ASSERT_NE(ctx, nullptr);
    struct Variant {
        const char* name;
        void (*apply)(whisper_full_params&);
    };
    const Variant variants[] = {
        {"language auto", [](whisper_full_params& p) { p.language = "auto"; }},
        {"initial prompt", [](whisper_full_params& p) { p.initial_prompt = "Earlier: hello, w\xc3\xb6rld 42!"; }},
    };
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.name);
        // Fresh parameters for each variant, so that the prompt case does not inherit the
        // automatic language.
        whisper_full_params params = service_params();
        v.apply(params);
        const Recognition r = recognise(ctx.get(), params, clips()[1].samples);
        ASSERT_EQ(r.rc, 0);
        EXPECT_EQ(r.text, "hello world");
        EXPECT_EQ(r.errors, 0);
    }
}

// The library drops a window's text as silence when the no-speech token is
// likely (above 0.6) at the start-of-transcript position and the text unsure
// (mean token log-probability below -1); either alone keeps it. With an
// initial prompt that position comes after the prompt, and the prompt's first
// position predicts the opposite, so reading the wrong one shows.
TEST(FixtureModel, NoSpeechRule) {
    const struct {
        const char* name;
        double no_speech;
        std::optional<double> token_logprob;
        bool dropped;
    } cases[] = {
        {"likely_unsure", 0.9, -2.0, true},
        {"likely_sure", 0.9, std::nullopt, false},
        {"unlikely_unsure", 0.3, -2.0, false},
        {"unlikely_sure", 0.3, std::nullopt, false},
    };
    const std::vector<std::string> tokens{"hello", " world"};
    for (const auto& c : cases) {
        Context ctx = load_fixture(std::string("no_speech_") + c.name, tokens, {c.no_speech, c.token_logprob});
        ASSERT_NE(ctx, nullptr);
        // The cast gives both list elements the type const char*; a bare nullptr would leave the
        // list's type impossible to deduce.
        for (const char* prompt : {static_cast<const char*>(nullptr), "Earlier: hello, world."}) {
            SCOPED_TRACE(std::string(c.name) + (prompt ? " with a prompt" : ""));
            whisper_full_params params = service_params();
            params.initial_prompt = prompt;
            const Recognition r = recognise(ctx.get(), params, clips()[1].samples);
            ASSERT_EQ(r.rc, 0);
            EXPECT_EQ(r.errors, 0);
            if (c.dropped) {
                EXPECT_EQ(r.segments, 0);
                // A dropped window leaves no segment 0 for the queries below.
                continue;
            }
            ASSERT_EQ(r.segments, 1);
            EXPECT_EQ(r.text, "hello world");
            EXPECT_NEAR(whisper_full_get_segment_no_speech_prob(ctx.get(), 0), c.no_speech, 0.01);
            const int n = whisper_full_n_tokens(ctx.get(), 0);
            EXPECT_EQ(n, 3);  // the two tokens and end-of-text
            for (int i = 0; i < n; ++i) {
                // An unset log-probability is expected near 0, a probability near 1. The
                // end-of-text token is held to the same value as the text, so the mean the library
                // compares with -1 is about -2 in the unsure cases.
                EXPECT_NEAR(whisper_full_get_token_data(ctx.get(), 0, i).plog, c.token_logprob.value_or(0.0), 0.05) << i;
            }
        }
    }
}

// Each case sets one field and leaves the other unset, so the refusal can only come from that
// field. A softmax over finite scores never reaches exactly 0 or 1, and a log-probability of 0 is
// the same as probability 1.
TEST(FixtureModel, RefusesConfidenceOutOfReach) {
    const std::string path = std::string(VARDEN_TEST_TMP) + "/fixture_model_unreachable.bin";
    for (const testkit::FixtureConfidence& confidence :
         {testkit::FixtureConfidence{0.0, std::nullopt}, testkit::FixtureConfidence{1.0, std::nullopt},
          testkit::FixtureConfidence{std::nullopt, 0.0}, testkit::FixtureConfidence{std::nullopt, -20.0}}) {
        EXPECT_THROW(write_fixture_model(path, {"hi"}, confidence), std::invalid_argument);
    }
}

// The library skips audio of fewer than 11 mel frames: 1800 samples
// (112.5 ms) is the shortest input that is decoded at all. Up to 30 s the
// text comes out once.
TEST(FixtureModel, AudioLengths) {
    Context ctx = load_fixture("lengths", {"hi"});
    ASSERT_NE(ctx, nullptr);
    const struct {
        size_t samples;
        const char* text;
    } cases[] = {{1799, ""}, {1800, "hi"}, {25 * 16000, "hi"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.samples);
        const Recognition r = recognise(ctx.get(), service_params(), noise(c.samples));
        ASSERT_EQ(r.rc, 0);
        EXPECT_EQ(r.text, c.text);
    }
}

// Parameters the library refuses, for provoking a recognition failure on a
// valid context.
TEST(FixtureModel, RefusedParametersFailRecognition) {
    Context ctx = load_fixture("refused", {"hi"});
    ASSERT_NE(ctx, nullptr);
    whisper_full_params wide_audio_ctx = service_params();
    // Taken from the loaded model, so the value stays one above its limit if the fixture's
    // dimensions change.
    wide_audio_ctx.audio_ctx = whisper_n_audio_ctx(ctx.get()) + 1;
    whisper_full_params too_many_decoders = service_params();
    too_many_decoders.greedy.best_of = 9;
    for (const whisper_full_params& params : {wide_audio_ctx, too_many_decoders}) {
        EXPECT_NE(recognise(ctx.get(), params, clips()[0].samples).rc, 0);
    }
}

// One decoding window holds at most 219 tokens before the end of text.
TEST(FixtureModel, LongestText) {
    Context ctx = load_fixture("longest", letters(219));
    ASSERT_NE(ctx, nullptr);
    const Recognition r = recognise(ctx.get(), service_params(), clips()[0].samples);
    ASSERT_EQ(r.rc, 0);
    // 219 is 8 * 26 + 11, so the expected text is eight alphabets followed by "a" to "k".
    EXPECT_EQ(r.text, concat(letters(219)));

    const std::string path = std::string(VARDEN_TEST_TMP) + "/fixture_model_too_long.bin";
    // One token more is refused by the writer itself, before any model is loaded.
    EXPECT_THROW(write_fixture_model(path, letters(220)), std::invalid_argument);
}

TEST(FixtureModel, RefusesNulBytes) {
    const std::string path = std::string(VARDEN_TEST_TMP) + "/fixture_model_nul.bin";
    // The explicit length keeps the NUL and the "c"; built from the pointer alone, the string
    // would end at "b" and be acceptable.
    EXPECT_THROW(write_fixture_model(path, {"a", std::string("b\0c", 3)}), std::invalid_argument);
}

}  // namespace

#include "testkit/fixture_model.h"

#include <ggml.h>

#include <bitset>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <utility>

// How the model works
//
// Every weight that reads the audio is zero, so the encoder output and the
// cross-attention contribute nothing and the result cannot depend on the
// samples. The decoder has one block whose attention weights are zero too:
// its hidden state is the embedding of the current input token plus the
// output of the block's feed-forward network, and the logits are that state,
// layer-normalised, times the (tied) token embedding.
//
// The text is a chain of tokens: the no-timestamps token that ends the
// decoder's prompt, then one vocabulary entry per wanted token, then
// end-of-text. Each link gets its own code, a zero-mean row of a Sylvester
// Hadamard matrix (entries +-1, mutually orthogonal, unchanged by layer
// normalisation), used as its token embedding. Every other token embeds as
// zero and so always scores a logit of exactly 0. The feed-forward network is
// a lookup table: hidden unit u fires only when the input carries link u's
// code and writes a large multiple of link u+1's code. So whatever comes
// before, the logits after link u peak at link u+1, about 60 above every
// other token. Because the next token depends only on the current one (the
// positional embeddings are zero), a longer prompt, an initial prompt or
// another thread count changes nothing.
//
// Library behaviour this relies on:
// - The vocabulary size 51864 makes an English-only model, so the special
//   token ids are fixed (end-of-text 50256, no-timestamps 50362) and the
//   prompt is start-of-transcript then no-timestamps; the language, "auto"
//   included, never enters it.
// - Blank suppression forbids end-of-text and the " " token at the first
//   step. For an empty text the chain therefore starts with an empty-string
//   token, which gives a segment text of "" and hence no segment. The
//   vocabulary ends with the 256 single-byte tokens, so token_to_id(" ")
//   names one of those and a wanted " " token is not suppressed; they also
//   let any initial prompt tokenise without "unknown token" errors.
// - The decoder takes at most n_text_ctx/2 - 4 = 220 steps per window,
//   end-of-text included.
// - A window's text is dropped as silence only when the no-speech token is
//   likely at the start-of-transcript position and the tokens' mean
//   log-probability is below -1. By default the start-of-transcript token
//   embeds as zero, so every token scores 0 there, and every chosen token has
//   a log-probability of about 0, so neither holds.
// - The loader accepts an encoder with no layers: convolutions, positional
//   embedding and final norm are all it then needs.
//
// Confidence (FixtureConfidence). Layer normalisation makes the logits
// depend only on the direction of the hidden state: with a state of
// orthogonal codes weighted a_k, token t scores kLogit * a_t / |a|. So a
// lower logit for the next link comes from one more code in what each
// hidden unit writes, a "dummy" code that no token embeds, which lengthens
// |a| without favouring any token. The no-speech probability is set the same
// way: the start-of-transcript token gets a code and a hidden unit of its
// own that writes the no-speech token's code plus the dummy. Its position is
// never sampled from (the decoder samples after the last prompt token), so
// the text is unchanged. The previous-text marker that starts a prompt with
// past text gets a unit too, predicting the opposite.

namespace testkit {
namespace {

constexpr int32_t kVocabSize = 51864;
constexpr int32_t kEndOfText = 50256;
constexpr int32_t kStartOfTranscript = 50257;
constexpr int32_t kPreviousText = 50360;
constexpr int32_t kNoSpeech = 50361;
constexpr int32_t kNoTimestamps = 50362;
constexpr int32_t kAudioCtx = 1500;  // a 30 s window: 3000 mel frames, halved by the second convolution
constexpr int32_t kTextCtx = 448;
constexpr int32_t kMels = 80;
constexpr int32_t kFftBins = 201;  // 400-sample frames
constexpr int32_t kFtypeF16 = 1;
constexpr size_t kMaxTokens = kTextCtx / 2 - 4 - 1;

constexpr float kDetect = 8.0f;     // pre-activation of a hidden unit: +kDetect when it fires, -kDetect otherwise
constexpr float kSuccessor = 16.0f;  // amplitude of the next link's code in the hidden state
constexpr float kLogit = 64.0f;     // logit of the next link

// Tokens that score 0 besides the one a unit favours: at the
// start-of-transcript position all of them (the no-speech probability is
// taken before any filtering); at a decoding step those the service's
// parameters leave, everything below the special tokens.
constexpr double kOthersAtStart = kVocabSize - 2;
constexpr double kOthersAtStep = kStartOfTranscript - 2;

class ModelFile {
public:
    explicit ModelFile(const std::string& path) : out_(path, std::ios::binary | std::ios::trunc) {
        if (!out_) {
            throw std::runtime_error("cannot create " + path);
        }
    }

    void i32(int32_t v) { out_.write(reinterpret_cast<const char*>(&v), sizeof v); }
    void u32(uint32_t v) { out_.write(reinterpret_cast<const char*>(&v), sizeof v); }
    void bytes(const std::string& s) { out_.write(s.data(), static_cast<std::streamsize>(s.size())); }
    void floats(const std::vector<float>& v) {
        out_.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
    }

    // One tensor record: dimensions, name length, type, extents (innermost
    // first), name, data. `values` is either empty (all zero) or holds every
    // element in ggml order.
    void tensor(const std::string& name, ggml_type type, const std::vector<int32_t>& ne,
                const std::vector<float>& values = {}) {
        size_t count = 1;
        for (int32_t n : ne) {
            count *= static_cast<size_t>(n);
        }
        if (!values.empty() && values.size() != count) {
            throw std::logic_error("wrong element count for " + name);
        }
        i32(static_cast<int32_t>(ne.size()));
        i32(static_cast<int32_t>(name.size()));
        i32(type);
        for (int32_t n : ne) {
            i32(n);
        }
        bytes(name);
        if (type == GGML_TYPE_F16) {
            std::vector<ggml_fp16_t> half(count, ggml_fp32_to_fp16(0.0f));
            for (size_t i = 0; i < values.size(); ++i) {
                half[i] = ggml_fp32_to_fp16(values[i]);
            }
            out_.write(reinterpret_cast<const char*>(half.data()),
                       static_cast<std::streamsize>(half.size() * sizeof(ggml_fp16_t)));
        } else {
            floats(values.empty() ? std::vector<float>(count, 0.0f) : values);
        }
    }

    void close(const std::string& path) {
        out_.close();
        if (!out_) {
            throw std::runtime_error("cannot write " + path);
        }
    }

private:
    std::ofstream out_;
};

// Entry c of zero-mean code `k`: row k+1 of the d x d Sylvester Hadamard matrix.
float code(int k, int c) { return std::bitset<32>(static_cast<unsigned>((k + 1) & c)).count() % 2 == 0 ? 1.0f : -1.0f; }

// The dummy amplitude that gives a token the probability `p` when the state
// is (input code + kSuccessor * that token's code + dummy) and `others`
// tokens score 0. The input token itself scores logit/kSuccessor.
float dummy_amplitude(double p, double others) {
    double logit = std::log(p / (1.0 - p) * others);
    for (int i = 0; i < 8; ++i) {
        logit = std::log(p / (1.0 - p) * (others + std::exp(logit / kSuccessor)));
    }
    const double norm = kLogit * kSuccessor / logit;
    const double rest = norm * norm - 1.0 - static_cast<double>(kSuccessor) * kSuccessor;
    if (!(logit >= 1.0) || rest < 0.0) {
        throw std::invalid_argument("fixture confidence out of reach");
    }
    return static_cast<float>(std::sqrt(rest));
}

// What one hidden unit does: it fires on the input token's code and adds the
// given multiples of other codes to the state.
struct Unit {
    int input;
    std::vector<std::pair<int, float>> writes;
};

}  // namespace

void write_fixture_model(const std::string& path, const std::vector<std::string>& tokens,
                         const FixtureConfidence& confidence, int32_t min_width) {
    for (const std::string& t : tokens) {
        if (t.find('\0') != std::string::npos) {
            throw std::invalid_argument("fixture tokens cannot hold a NUL byte");
        }
    }
    if (tokens.size() > kMaxTokens) {
        throw std::invalid_argument("too many fixture tokens for one decoding window");
    }

    // The wanted tokens take ids 0..n-1; an empty text still needs one
    // (empty) token, because end-of-text cannot come first.
    const std::vector<std::string> chain = tokens.empty() ? std::vector<std::string>{""} : tokens;
    const int n = static_cast<int>(chain.size());

    // Links: 0 = no-timestamps, 1..n = the wanted tokens, n+1 = end-of-text.
    std::vector<int32_t> link_ids{kNoTimestamps};
    for (int i = 0; i < n; ++i) {
        link_ids.push_back(i);
    }
    link_ids.push_back(kEndOfText);
    const int links = n + 2;

    // Codes: 0..links-1 for the links, then those the confidence needs.
    int codes = links;
    std::vector<std::pair<int32_t, int>> token_codes;  // token id, code
    for (int k = 0; k < links; ++k) {
        token_codes.emplace_back(link_ids[k], k);
    }
    const bool tuned = confidence.no_speech || confidence.token_logprob;
    const int dummy = tuned ? codes++ : -1;

    // Units 0..n: link u is followed by link u+1.
    float step_dummy = 0.0f;
    if (confidence.token_logprob) {
        const double logprob = *confidence.token_logprob;
        if (!(logprob <= -0.0001)) {
            throw std::invalid_argument("fixture token log-probability out of range");
        }
        step_dummy = dummy_amplitude(std::exp(logprob), kOthersAtStep);
    }
    std::vector<Unit> units;
    for (int u = 0; u <= n; ++u) {
        units.push_back({u, {{u + 1, kSuccessor}}});
        if (step_dummy != 0.0f) {
            units.back().writes.emplace_back(dummy, step_dummy);
        }
    }

    if (confidence.no_speech) {
        const double p = *confidence.no_speech;
        if (!(p >= 0.0001 && p <= 0.9999)) {
            throw std::invalid_argument("fixture no-speech probability out of range");
        }
        const int no_speech = codes++;
        const int start = codes++;
        const int previous = codes++;
        token_codes.emplace_back(kNoSpeech, no_speech);
        token_codes.emplace_back(kStartOfTranscript, start);
        token_codes.emplace_back(kPreviousText, previous);
        units.push_back({start, {{no_speech, kSuccessor}, {dummy, dummy_amplitude(p, kOthersAtStart)}}});
        units.push_back({previous, {{no_speech, kSuccessor}, {dummy, dummy_amplitude(1.0 - p, kOthersAtStart)}}});
    }

    // The state width: a power of two with a zero-mean code for every code
    // in use, and at least 32 so that the single attention head has a size
    // the graphics backends implement (Metal's flash attention starts at 32).
    int32_t d = 32;
    while (d - 1 < codes || d < min_width) {
        d *= 2;
    }
    const int32_t hidden = 4 * d;

    ModelFile f(path);

    f.u32(GGML_FILE_MAGIC);
    for (int32_t v : {kVocabSize, kAudioCtx, d, 1, 0, kTextCtx, d, 1, 1, kMels, kFtypeF16}) {
        f.i32(v);  // n_vocab, audio ctx/state/heads/layers, text ctx/state/heads/layers, n_mels, ftype
    }

    f.i32(kMels);
    f.i32(kFftBins);
    f.floats(std::vector<float>(static_cast<size_t>(kMels) * kFftBins, 0.0f));

    f.i32(n + 256);
    for (const std::string& t : chain) {
        f.u32(static_cast<uint32_t>(t.size()));
        f.bytes(t);
    }
    for (int b = 0; b < 256; ++b) {
        f.u32(1);
        f.bytes(std::string(1, static_cast<char>(b)));
    }

    const std::vector<float> ones(static_cast<size_t>(d), 1.0f);

    f.tensor("encoder.positional_embedding", GGML_TYPE_F32, {d, kAudioCtx});
    f.tensor("encoder.conv1.weight", GGML_TYPE_F16, {3, kMels, d});
    f.tensor("encoder.conv1.bias", GGML_TYPE_F32, {1, d});
    f.tensor("encoder.conv2.weight", GGML_TYPE_F16, {3, d, d});
    f.tensor("encoder.conv2.bias", GGML_TYPE_F32, {1, d});
    f.tensor("encoder.ln_post.weight", GGML_TYPE_F32, {d}, ones);
    f.tensor("encoder.ln_post.bias", GGML_TYPE_F32, {d});

    std::vector<float> embedding(static_cast<size_t>(d) * kVocabSize, 0.0f);
    for (const auto& [id, k] : token_codes) {
        for (int c = 0; c < d; ++c) {
            embedding[static_cast<size_t>(id) * d + c] = code(k, c);
        }
    }
    f.tensor("decoder.positional_embedding", GGML_TYPE_F32, {d, kTextCtx});
    f.tensor("decoder.token_embedding.weight", GGML_TYPE_F16, {d, kVocabSize}, embedding);
    // The hidden state is (link + kSuccessor * next link); scaling by kLogit/d
    // after normalisation makes the next link's logit about kLogit.
    f.tensor("decoder.ln.weight", GGML_TYPE_F32, {d}, std::vector<float>(static_cast<size_t>(d), kLogit / d));
    f.tensor("decoder.ln.bias", GGML_TYPE_F32, {d});

    // Feed-forward lookup: each unit reads the normalised code of its input
    // token and writes its codes.
    std::vector<float> up(static_cast<size_t>(hidden) * d, 0.0f);
    std::vector<float> up_bias(static_cast<size_t>(hidden), -kDetect);
    std::vector<float> down(static_cast<size_t>(d) * hidden, 0.0f);
    for (size_t u = 0; u < units.size(); ++u) {
        for (int c = 0; c < d; ++c) {
            up[u * d + c] = 2.0f * kDetect / d * code(units[u].input, c);
            for (const auto& [k, amplitude] : units[u].writes) {
                down[static_cast<size_t>(c) * hidden + u] += amplitude / kDetect * code(k, c);
            }
        }
    }

    const std::string block = "decoder.blocks.0.";
    f.tensor(block + "mlp_ln.weight", GGML_TYPE_F32, {d}, ones);
    f.tensor(block + "mlp_ln.bias", GGML_TYPE_F32, {d});
    f.tensor(block + "mlp.0.weight", GGML_TYPE_F16, {d, hidden}, up);
    f.tensor(block + "mlp.0.bias", GGML_TYPE_F32, {hidden}, up_bias);
    f.tensor(block + "mlp.2.weight", GGML_TYPE_F16, {hidden, d}, down);
    f.tensor(block + "mlp.2.bias", GGML_TYPE_F32, {d});
    for (const char* attn : {"attn", "cross_attn"}) {
        f.tensor(block + attn + "_ln.weight", GGML_TYPE_F32, {d}, ones);
        f.tensor(block + attn + "_ln.bias", GGML_TYPE_F32, {d});
        f.tensor(block + attn + ".query.weight", GGML_TYPE_F16, {d, d});
        f.tensor(block + attn + ".query.bias", GGML_TYPE_F32, {d});
        f.tensor(block + attn + ".key.weight", GGML_TYPE_F16, {d, d});
        f.tensor(block + attn + ".value.weight", GGML_TYPE_F16, {d, d});
        f.tensor(block + attn + ".value.bias", GGML_TYPE_F32, {d});
        f.tensor(block + attn + ".out.weight", GGML_TYPE_F16, {d, d});
        f.tensor(block + attn + ".out.bias", GGML_TYPE_F32, {d});
    }

    f.close(path);
}

}  // namespace testkit

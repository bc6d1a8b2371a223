// nalvo-whisper-model: writes synthetic speech models in whisper's ggml file format, so tests and
// benchmarks run the real loader and inference without the shipped model.
//
//   nalvo-whisper-model --out PATH [--dims tiny|base] [--type f16|q5_1] [--text TEXT]
//                       [--vocab 51865|51864] [--seed N]
//
// TEXT may spell any byte as \xHH, so a model can emit malformed UTF-8.
// Without --text the decoder is random and never ends by itself (cap its tokens). With --text the
// decoder is arranged so that greedy decoding emits the timestamp <|0.00|>, then TEXT byte by byte,
// then end-of-text, whatever the audio and language: every decoder matrix is zero, so each
// position's output is its token embedding plus its positional embedding, and the positional
// embeddings are chosen so that the final layer norm points at the next token's embedding.
// The vocabulary is byte-level: token i < 256 is the single byte i.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::uint32_t kFileMagic = 0x67676d6c;  // "ggml"
constexpr int kMultilingualVocab = 51865;
constexpr int kEnglishVocab = 51864;
constexpr int kFftBins = 201;  // 400-point FFT

enum class TensorType : std::int32_t { f32 = 0, f16 = 1, q5_1 = 7 };
enum class FileType : std::int32_t { f16 = 1, q5_1 = 9 };

struct Dims {
    int n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer;
    int n_text_ctx, n_text_state, n_text_head, n_text_layer;
    int n_mels;
};

// Small enough for a test to run in milliseconds, even under ThreadSanitizer.
constexpr Dims kTinyDims{64, 64, 2, 1, 128, 64, 2, 1, 80};
// The base model's shape: the encoder does the work of the shipped model.
constexpr Dims kBaseDims{1500, 512, 8, 6, 448, 512, 8, 6, 80};

struct Options {
    std::string out;
    Dims dims = kTinyDims;
    FileType type = FileType::f16;
    std::optional<std::string> text;
    int vocab = kMultilingualVocab;
    std::uint64_t seed = 1;
};

// Special token ids of whisper's layout for the two vocabulary sizes.
struct Specials {
    int eot, sot, transcribe, beg, text_tokens;
};
Specials specials_for(int vocab) {
    if (vocab == kMultilingualVocab) return {50257, 50258, 50359, 50364, 50257};
    return {50256, 50257, 50358, 50363, 50256};
}

// IEEE binary16 with round-to-nearest-even.
std::uint16_t to_half(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    const std::uint32_t sign = (bits >> 16) & 0x8000u;
    const std::uint32_t abs = bits & 0x7fffffffu;
    if (abs >= 0x7f800000u) return static_cast<std::uint16_t>(sign | 0x7c00u | (abs > 0x7f800000u ? 0x200u : 0u));
    if (abs >= 0x477ff000u) return static_cast<std::uint16_t>(sign | 0x7c00u);  // overflows to infinity
    if (abs < 0x38800000u) {                                                      // subnormal or zero
        const int shift = 113 - static_cast<int>(abs >> 23);
        if (shift > 24) return static_cast<std::uint16_t>(sign);
        const std::uint32_t mantissa = (abs & 0x7fffffu) | 0x800000u;
        std::uint32_t half = mantissa >> (shift + 13);
        const std::uint32_t rest = mantissa & ((1u << (shift + 13)) - 1);
        const std::uint32_t halfway = 1u << (shift + 12);
        if (rest > halfway || (rest == halfway && (half & 1u))) ++half;
        return static_cast<std::uint16_t>(sign | half);
    }
    std::uint32_t half = ((abs >> 13) - (112u << 10));
    const std::uint32_t rest = abs & 0x1fffu;
    if (rest > 0x1000u || (rest == 0x1000u && (half & 1u))) ++half;
    return static_cast<std::uint16_t>(sign | half);
}

class Writer {
public:
    explicit Writer(const std::string& path) : out_(path, std::ios::binary | std::ios::trunc) {}
    bool ok() const { return static_cast<bool>(out_); }
    void i32(std::int32_t v) { raw(&v, sizeof v); }
    void u32(std::uint32_t v) { raw(&v, sizeof v); }
    void raw(const void* data, std::size_t size) {
        out_.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    bool close() {
        out_.close();
        return static_cast<bool>(out_);
    }

private:
    std::ofstream out_;
};

// Deterministic on every platform: no distribution objects, whose output the standard leaves open.
class Random {
public:
    explicit Random(std::uint64_t seed) : engine_(seed) {}
    float uniform(float bound) {
        const double unit = static_cast<double>(engine_() >> 11) * 0x1.0p-53;
        return static_cast<float>((2.0 * unit - 1.0) * bound);
    }

private:
    std::mt19937_64 engine_;
};

// Values of one tensor, row-major with ne[0] fastest.
struct Tensor {
    std::string name;
    std::vector<int> ne;
    bool matrix = false;  // stored in the file's weight type; otherwise f32 (or f16 for convolutions)
    bool conv = false;
    std::vector<float> values;
};

std::size_t element_count(const std::vector<int>& ne) {
    std::size_t n = 1;
    for (int v : ne) n *= static_cast<std::size_t>(v);
    return n;
}

// q5_1: blocks of 32 values with an f16 scale and minimum, 32 high bits and 16 bytes of low nibbles.
void write_q5_1(Writer& out, const std::vector<float>& values) {
    for (std::size_t start = 0; start < values.size(); start += 32) {
        float lo = values[start], hi = values[start];
        for (std::size_t i = 0; i < 32; ++i) {
            lo = std::fmin(lo, values[start + i]);
            hi = std::fmax(hi, values[start + i]);
        }
        const float d = (hi - lo) / 31.0f;
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        std::uint32_t qh = 0;
        std::uint8_t qs[16] = {};
        for (int j = 0; j < 16; ++j) {
            const int q0 = static_cast<int>((values[start + j] - lo) * id + 0.5f);
            const int q1 = static_cast<int>((values[start + j + 16] - lo) * id + 0.5f);
            qs[j] = static_cast<std::uint8_t>((q0 & 0x0f) | ((q1 & 0x0f) << 4));
            qh |= static_cast<std::uint32_t>((q0 & 0x10) >> 4) << j;
            qh |= static_cast<std::uint32_t>((q1 & 0x10) >> 4) << (j + 16);
        }
        const std::uint16_t dh = to_half(d), mh = to_half(lo);
        out.raw(&dh, 2);
        out.raw(&mh, 2);
        out.raw(&qh, 4);
        out.raw(qs, sizeof qs);
    }
}

void write_tensor(Writer& out, const Tensor& t, FileType type) {
    TensorType stored = TensorType::f32;
    if (t.matrix) stored = type == FileType::q5_1 ? TensorType::q5_1 : TensorType::f16;
    if (t.conv) stored = TensorType::f16;
    out.i32(static_cast<std::int32_t>(t.ne.size()));
    out.i32(static_cast<std::int32_t>(t.name.size()));
    out.i32(static_cast<std::int32_t>(stored));
    for (int v : t.ne) out.i32(v);
    out.raw(t.name.data(), t.name.size());
    switch (stored) {
    case TensorType::f32: out.raw(t.values.data(), t.values.size() * sizeof(float)); break;
    case TensorType::f16: {
        std::vector<std::uint16_t> half(t.values.size());
        for (std::size_t i = 0; i < half.size(); ++i) half[i] = to_half(t.values[i]);
        out.raw(half.data(), half.size() * sizeof(std::uint16_t));
        break;
    }
    case TensorType::q5_1: write_q5_1(out, t.values); break;
    }
}

// Builds and writes tensors one at a time so a base-sized model never sits in memory whole.
class ModelWriter {
public:
    ModelWriter(Writer& out, const Options& options) : out_(out), options_(options), random_(options.seed) {}

    void vector(const std::string& name, int n, float fill) {
        emit({name, {n}, false, false, std::vector<float>(n, fill)});
    }
    void bias_2d(const std::string& name, int n) { emit({name, {1, n}, false, false, std::vector<float>(n, 0.0f)}); }
    void random(const std::string& name, std::vector<int> ne, bool matrix, bool conv, int fan_in, bool zero = false) {
        Tensor t{name, std::move(ne), matrix, conv, {}};
        t.values.resize(element_count(t.ne));
        const float bound = std::sqrt(3.0f / static_cast<float>(fan_in));
        if (!zero)
            for (float& v : t.values) v = random_.uniform(bound);
        emit(std::move(t));
    }
    void emit(Tensor t) { write_tensor(out_, t, options_.type); }

private:
    Writer& out_;
    const Options& options_;
    Random random_;
};

void write_layer(ModelWriter& w, const std::string& prefix, int s, bool zero_matrices) {
    const auto p = [&](const char* part) { return prefix + part; };
    w.vector(p("mlp_ln.weight"), s, 1.0f);
    w.vector(p("mlp_ln.bias"), s, 0.0f);
    w.random(p("mlp.0.weight"), {s, 4 * s}, true, false, s, zero_matrices);
    w.vector(p("mlp.0.bias"), 4 * s, 0.0f);
    w.random(p("mlp.2.weight"), {4 * s, s}, true, false, 4 * s, zero_matrices);
    w.vector(p("mlp.2.bias"), s, 0.0f);
    w.vector(p("attn_ln.weight"), s, 1.0f);
    w.vector(p("attn_ln.bias"), s, 0.0f);
    for (const char* m : {"attn.query", "attn.key", "attn.value", "attn.out"}) {
        w.random(p(m) + ".weight", {s, s}, true, false, s, zero_matrices);
        if (std::string_view(m) != "attn.key") w.vector(p(m) + ".bias", s, 0.0f);
    }
}

void write_cross_attention(ModelWriter& w, const std::string& prefix, int s, bool zero_matrices) {
    w.vector(prefix + "cross_attn_ln.weight", s, 1.0f);
    w.vector(prefix + "cross_attn_ln.bias", s, 0.0f);
    for (const char* m : {"cross_attn.query", "cross_attn.key", "cross_attn.value", "cross_attn.out"}) {
        w.random(prefix + m + ".weight", {s, s}, true, false, s, zero_matrices);
        if (std::string_view(m) != "cross_attn.key") w.vector(prefix + m + ".bias", s, 0.0f);
    }
}

// Token and positional embeddings that make greedy decoding emit <|0.00|>, the text, end-of-text.
struct CraftedDecoder {
    std::vector<float> token_embedding;       // [state, vocab]
    std::vector<float> positional_embedding;  // [state, ctx]
};

std::optional<CraftedDecoder> craft_decoder(const Options& o, std::string& error) {
    const Dims& d = o.dims;
    const Specials sp = specials_for(o.vocab);
    const int state = d.n_text_state;
    std::vector<int> sequence{sp.beg};
    for (unsigned char c : *o.text) sequence.push_back(c);
    sequence.push_back(sp.eot);

    // whisper decodes at most n_text_ctx / 2 - 4 tokens after the prompt of sot, language, task.
    const int prompt = 3;
    if (static_cast<int>(sequence.size()) > d.n_text_ctx / 2 - 4) {
        error = "text too long for this model's text context";
        return std::nullopt;
    }
    std::map<int, int> axis;  // token -> the embedding axis that stands for it
    for (int token : sequence) axis.emplace(token, static_cast<int>(axis.size()));
    if (static_cast<int>(axis.size()) > state) {
        error = "text has more distinct bytes than the model has dimensions";
        return std::nullopt;
    }

    // After the final layer norm, a position whose input is beta * e_k becomes close to
    // sqrt(state - 1) * e_k, so token k scores alpha * sqrt(state - 1) and every other token
    // about zero or below: far above the log of the vocabulary size.
    const float alpha = 4.0f, beta = 8.0f;
    CraftedDecoder c;
    c.token_embedding.assign(static_cast<std::size_t>(state) * o.vocab, 0.0f);
    c.positional_embedding.assign(static_cast<std::size_t>(state) * d.n_text_ctx, 0.0f);
    for (auto [token, k] : axis) c.token_embedding[static_cast<std::size_t>(token) * state + k] = alpha;
    const auto pe = [&](int position, int k) -> float& {
        return c.positional_embedding[static_cast<std::size_t>(position) * state + k];
    };
    // The task token has no embedding; it asks for <|0.00|>.
    pe(prompt - 1, axis[sequence[0]]) += beta;
    for (std::size_t j = 0; j + 1 < sequence.size(); ++j) {
        const int position = prompt + static_cast<int>(j);
        pe(position, axis[sequence[j + 1]]) += beta;
        pe(position, axis[sequence[j]]) -= alpha;  // cancels the input token's own embedding
    }
    return c;
}

bool write_model(const Options& o, std::string& error) {
    const Dims& d = o.dims;
    const Specials sp = specials_for(o.vocab);
    std::optional<CraftedDecoder> crafted;
    if (o.text) {
        crafted = craft_decoder(o, error);
        if (!crafted) return false;
    }
    if (o.type == FileType::q5_1 && (d.n_audio_state % 32 != 0 || d.n_text_state % 32 != 0)) {
        error = "q5_1 needs dimensions that are multiples of 32";
        return false;
    }

    Writer out(o.out);
    if (!out.ok()) {
        error = "cannot write " + o.out;
        return false;
    }
    out.u32(kFileMagic);
    for (int v : {o.vocab, d.n_audio_ctx, d.n_audio_state, d.n_audio_head, d.n_audio_layer, d.n_text_ctx,
                  d.n_text_state, d.n_text_head, d.n_text_layer, d.n_mels, static_cast<int>(o.type)})
        out.i32(v);

    // Mel filters: triangles spread over the spectrum; the values only shape the encoder's input.
    out.i32(d.n_mels);
    out.i32(kFftBins);
    std::vector<float> filters(static_cast<std::size_t>(d.n_mels) * kFftBins, 0.0f);
    for (int m = 0; m < d.n_mels; ++m) {
        const float centre = (m + 1.0f) * (kFftBins - 1) / (d.n_mels + 1.0f);
        const float width = static_cast<float>(kFftBins) / d.n_mels;
        for (int f = 0; f < kFftBins; ++f)
            filters[static_cast<std::size_t>(m) * kFftBins + f] = std::fmax(0.0f, 1.0f - std::fabs(f - centre) / width);
    }
    out.raw(filters.data(), filters.size() * sizeof(float));

    // Byte-level vocabulary; the rest of the text tokens get unique placeholder names and the
    // special tokens are added by the loader itself.
    out.i32(sp.text_tokens);
    for (int i = 0; i < sp.text_tokens; ++i) {
        std::string token = i < 256 ? std::string(1, static_cast<char>(i)) : "<|syn" + std::to_string(i) + "|>";
        out.u32(static_cast<std::uint32_t>(token.size()));
        out.raw(token.data(), token.size());
    }

    ModelWriter w(out, o);
    const int as = d.n_audio_state, ts = d.n_text_state;
    w.random("encoder.positional_embedding", {as, d.n_audio_ctx}, false, false, 3);
    w.random("encoder.conv1.weight", {3, d.n_mels, as}, false, true, 3 * d.n_mels);
    w.bias_2d("encoder.conv1.bias", as);
    w.random("encoder.conv2.weight", {3, as, as}, false, true, 3 * as);
    w.bias_2d("encoder.conv2.bias", as);
    w.vector("encoder.ln_post.weight", as, 1.0f);
    w.vector("encoder.ln_post.bias", as, 0.0f);
    for (int i = 0; i < d.n_audio_layer; ++i) write_layer(w, "encoder.blocks." + std::to_string(i) + ".", as, false);

    if (crafted) {
        w.emit({"decoder.positional_embedding",
                {ts, d.n_text_ctx},
                false,
                false,
                std::move(crafted->positional_embedding)});
        w.emit({"decoder.token_embedding.weight", {ts, o.vocab}, true, false, std::move(crafted->token_embedding)});
    } else {
        w.random("decoder.positional_embedding", {ts, d.n_text_ctx}, false, false, 3);
        w.random("decoder.token_embedding.weight", {ts, o.vocab}, true, false, 3);
    }
    w.vector("decoder.ln.weight", ts, 1.0f);
    w.vector("decoder.ln.bias", ts, 0.0f);
    for (int i = 0; i < d.n_text_layer; ++i) {
        const std::string prefix = "decoder.blocks." + std::to_string(i) + ".";
        write_layer(w, prefix, ts, crafted.has_value());
        write_cross_attention(w, prefix, ts, crafted.has_value());
    }
    if (!out.close()) {
        error = "failed writing " + o.out;
        return false;
    }
    return true;
}

// "\xHH" is the byte HH; everything else is taken as it is.
std::optional<std::string> unescape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.substr(i, 2) != "\\x") {
            out.push_back(text[i]);
            continue;
        }
        if (i + 4 > text.size()) return std::nullopt;
        unsigned value = 0;
        for (char c : text.substr(i + 2, 2)) {
            value <<= 4;
            if (c >= '0' && c <= '9') value |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') value |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') value |= static_cast<unsigned>(c - 'A' + 10);
            else return std::nullopt;
        }
        out.push_back(static_cast<char>(value));
        i += 3;
    }
    return out;
}

std::optional<Options> parse(int argc, char** argv, std::string& error) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (i + 1 >= argc) {
            error = "missing value for " + std::string(arg);
            return std::nullopt;
        }
        const std::string value = argv[++i];
        if (arg == "--out") {
            o.out = value;
        } else if (arg == "--dims") {
            if (value == "tiny") o.dims = kTinyDims;
            else if (value == "base") o.dims = kBaseDims;
            else {
                error = "--dims is tiny or base";
                return std::nullopt;
            }
        } else if (arg == "--type") {
            if (value == "f16") o.type = FileType::f16;
            else if (value == "q5_1") o.type = FileType::q5_1;
            else {
                error = "--type is f16 or q5_1";
                return std::nullopt;
            }
        } else if (arg == "--text") {
            o.text = unescape(value);
            if (!o.text) {
                error = "--text has a broken \\x escape";
                return std::nullopt;
            }
        } else if (arg == "--vocab") {
            if (value == "51865") o.vocab = kMultilingualVocab;
            else if (value == "51864") o.vocab = kEnglishVocab;
            else {
                error = "--vocab is 51865 or 51864";
                return std::nullopt;
            }
        } else if (arg == "--seed") {
            o.seed = std::stoull(value);
        } else {
            error = "unknown option " + std::string(arg);
            return std::nullopt;
        }
    }
    if (o.out.empty()) {
        error = "--out is required";
        return std::nullopt;
    }
    return o;
}

} // namespace

int main(int argc, char** argv) {
    std::string error;
    std::optional<Options> options;
    try {
        options = parse(argc, argv, error);
    } catch (const std::exception&) {
        error = "invalid number";
    }
    if (!options) {
        std::fprintf(stderr,
                     "nalvo-whisper-model: %s\nusage: nalvo-whisper-model --out PATH [--dims tiny|base] "
                     "[--type f16|q5_1] [--text TEXT] [--vocab 51865|51864] [--seed N]\n",
                     error.c_str());
        return 2;
    }
    if (!write_model(*options, error)) {
        std::fprintf(stderr, "nalvo-whisper-model: %s\n", error.c_str());
        std::remove(options->out.c_str());
        return 1;
    }
    return 0;
}

#include "tessel.h"

#include "ggml.h"
#include "ggml-backend.h"

#include <algorithm>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>

// The "tessel:" lines go straight to standard error, not through the engine's
// log callback, so they are seen whatever that callback filters.

namespace {

// Size of the part through which the output is copied into device memory.
constexpr uint64_t out_part_values = 64 * 1024;

std::string entry(const char * dir, const char * name) {
    return std::string(dir) + "/" + name;
}

template <typename F>
void lookup(void * lib, const char * name, F & fn) {
    fn = reinterpret_cast<F>(dlsym(lib, name));
}

// Reads the three "<port> <count>" entries of ports.txt. Anything after the
// third entry is ignored.
bool read_ports(FILE * f, whisper_tessel_context & ctx) {
    std::string *   names[]  = { &ctx.mel_name,  &ctx.pos_name,  &ctx.out_name  };
    uint64_t *      counts[] = { &ctx.mel_count, &ctx.pos_count, &ctx.out_count };
    for (int i = 0; i < 3; ++i) {
        char   name[256];
        size_t count = 0;
        // A count whose size in bytes does not fit 64 bits (as a negative
        // number reads) is as malformed as a missing one.
        if (std::fscanf(f, "%255s %zu", name, &count) != 2 || count > UINT64_MAX / 2) {
            return false;
        }
        *names[i]  = name;
        *counts[i] = count;
    }
    return true;
}

whisper_tessel_context * start(const char * path_encoder, whisper_tessel_context *& ctx) {
    const char * dylib = std::getenv("TESSEL_DYLIB");
    if (dylib == nullptr) {
        std::fputs("tessel: set TESSEL_DYLIB to libane_e5rt_dispatch.dylib\n", stderr);
        return nullptr;
    }

    // Immediate binding, symbols kept local to the library.
    void * lib = dlopen(dylib, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        const char * err = dlerror();
        std::fprintf(stderr, "tessel: dlopen(%s) failed: %s\n", dylib, err ? err : "unknown error");
        return nullptr;
    }

    ctx = new whisper_tessel_context{};
    ctx->lib = lib;

    // The compile function serves once, here; the other four are kept.
    decltype(&ane_e5rt_program_compile) compile = nullptr;
    lookup(lib, "ane_e5rt_program_compile",        compile);
    lookup(lib, "ane_e5rt_program_set_input_fp16",  ctx->set_input_fp16);
    lookup(lib, "ane_e5rt_program_get_output_fp16", ctx->get_output_fp16);
    lookup(lib, "ane_e5rt_program_execute",         ctx->execute);
    lookup(lib, "ane_e5rt_program_release",         ctx->release);
    if (!compile || !ctx->set_input_fp16 || !ctx->get_output_fp16 || !ctx->execute || !ctx->release) {
        std::fputs("tessel: missing dispatch symbols\n", stderr);
        return nullptr;
    }

    FILE * ports = std::fopen(entry(path_encoder, "ports.txt").c_str(), "r");
    if (ports == nullptr) {
        std::fprintf(stderr, "tessel: no ports.txt in %s\n", path_encoder);
        return nullptr;
    }
    const bool ports_ok = read_ports(ports, *ctx);
    std::fclose(ports);
    if (!ports_ok) {
        return nullptr;
    }

    const std::string path_model = entry(path_encoder, "model.mil");
    const std::string path_cache = entry(path_encoder, "cache");

    const char * in_names[2]  = { ctx->mel_name.c_str(), ctx->pos_name.c_str() };
    const uint64_t in_bytes[2] = { ctx->mel_count * 2, ctx->pos_count * 2 };
    const char * out_names[1] = { ctx->out_name.c_str() };
    const uint64_t out_bytes[1] = { ctx->out_count * 2 };

    ctx->program = compile(path_model.c_str(), path_cache.c_str(), 4,
                           in_names, in_bytes, 2, out_names, out_bytes, 1);
    if (ctx->program == nullptr) {
        std::fputs("tessel: compile failed\n", stderr);
        return nullptr;
    }

    // The positional input is bound once and stays bound for every execution;
    // the library takes the values over during the call.
    {
        std::vector<uint16_t> pos(ctx->pos_count, 0);
        FILE * f = std::fopen(entry(path_encoder, "pos.f16").c_str(), "rb");
        // Raw binary16 in the byte order of the little-endian hosts this runs on.
        const size_t n_read = f ? std::fread(pos.data(), sizeof(uint16_t), pos.size(), f) : 0;
        if (f) {
            std::fclose(f);
        }
        if (f == nullptr || n_read != pos.size()) {
            std::fputs("tessel: pos.f16 read failed\n", stderr);
            return nullptr;
        }
        ctx->set_input_fp16(ctx->program, ctx->pos_name.c_str(), pos.data(), pos.size());
    }

    ctx->mel_fp16.assign(ctx->mel_count, 0);
    ctx->out_fp16.assign(ctx->out_count, 0);
    ctx->out_part.assign(std::min<uint64_t>(ctx->out_count, out_part_values), 0.0f);

    std::fprintf(stderr, "tessel: encoder ready (mel=%s pos=%s out=%s)\n",
                 ctx->mel_name.c_str(), ctx->pos_name.c_str(), ctx->out_name.c_str());
    return ctx;
}

// Runs the program on one mel window; its output is left in out_fp16.
bool run(whisper_tessel_context * ctx, int64_t ne0, int64_t ne1, const float * mel) {
    const size_t n = size_t(ne0) * size_t(ne1);
    if (n != ctx->mel_count) {
        std::fprintf(stderr, "tessel: mel size %zu != %zu\n", n, size_t(ctx->mel_count));
        return false;
    }

    // Round to nearest, ties to even; widening back is exact.
    ggml_fp32_to_fp16_row(mel, ctx->mel_fp16.data(), int64_t(n));

    ctx->set_input_fp16(ctx->program, ctx->mel_name.c_str(), ctx->mel_fp16.data(), n);
    ctx->execute(ctx->program);
    ctx->get_output_fp16(ctx->program, ctx->out_name.c_str(), ctx->out_fp16.data(), ctx->out_fp16.size());
    return true;
}

} // namespace

extern "C" {

whisper_tessel_context * whisper_tessel_init(const char * path_encoder) {
    whisper_tessel_context * ctx = nullptr;
    whisper_tessel_context * ready = nullptr;
    try {
        ready = start(path_encoder, ctx);
    } catch (const std::bad_alloc &) {
        // Counts in ports.txt too large to stage (a negative count reads as a
        // huge one): refuse the directory rather than let the error escape
        // into the engine.
        std::fputs("tessel: port sizes too large\n", stderr);
        ready = nullptr;
    } catch (const std::length_error &) {
        std::fputs("tessel: port sizes too large\n", stderr);
        ready = nullptr;
    }
    if (ready == nullptr) {
        whisper_tessel_free(ctx);
    }
    return ready;
}

bool whisper_tessel_encode(whisper_tessel_context * ctx, int64_t ne0, int64_t ne1,
                           const float * mel, float * out) {
    if (!run(ctx, ne0, ne1, mel)) {
        return false;
    }
    ggml_fp16_to_fp32_row(ctx->out_fp16.data(), out, int64_t(ctx->out_fp16.size()));
    return true;
}

bool whisper_tessel_encode_tensor(whisper_tessel_context * ctx, int64_t ne0, int64_t ne1,
                                  const float * mel, struct ggml_tensor * out) {
    if (out->buffer == nullptr || out->type != GGML_TYPE_F32 || !ggml_is_contiguous(out) ||
        ctx->out_count > uint64_t(ggml_nelements(out))) {
        return false;
    }
    if (ggml_backend_buffer_is_host(out->buffer)) {
        return whisper_tessel_encode(ctx, ne0, ne1, mel, static_cast<float *>(out->data));
    }

    // Device memory is not the host's to write: widen a part at a time into
    // host memory and let the backend copy it in.
    if (!run(ctx, ne0, ne1, mel)) {
        return false;
    }
    for (uint64_t at = 0; at < ctx->out_count; at += ctx->out_part.size()) {
        const uint64_t n = std::min<uint64_t>(ctx->out_part.size(), ctx->out_count - at);
        ggml_fp16_to_fp32_row(ctx->out_fp16.data() + at, ctx->out_part.data(), int64_t(n));
        ggml_backend_tensor_set(out, ctx->out_part.data(), at * sizeof(float), n * sizeof(float));
    }
    return true;
}

void whisper_tessel_free(whisper_tessel_context * ctx) {
    if (ctx == nullptr) {
        return;
    }
    // The program's code lives in the library: release it before closing.
    if (ctx->program && ctx->release) {
        ctx->release(ctx->program);
    }
    if (ctx->lib) {
        dlclose(ctx->lib);
    }
    delete ctx;
}

}

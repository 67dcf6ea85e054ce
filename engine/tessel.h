#pragma once

// Neural-Engine encoder accelerator: runs the audio encoder of the Whisper model
// as a precompiled program through the dispatch library, in place of the
// engine's own encoder graph. The engine state creates one context when
// TESSEL_ENCODER names an encoder directory, and every encode step of that
// state goes through it.
//
// The encoder directory holds "ports.txt" (three lines "<port> <count>": the
// mel input, the positional input and the output, counts in binary16 values),
// "model.mil" and "cache" (handed to the dispatch library by path), and
// "pos.f16" (the positional input, raw little-endian binary16).

#include "tessel_dispatch.h"
#include "whisper.h"

#include <cstdint>
#include <string>
#include <vector>

struct whisper_tessel_context {
    void * lib     = nullptr; // the opened dispatch library
    void * program = nullptr; // the compiled encoder program

    decltype(&ane_e5rt_program_set_input_fp16)  set_input_fp16  = nullptr;
    decltype(&ane_e5rt_program_get_output_fp16) get_output_fp16 = nullptr;
    decltype(&ane_e5rt_program_execute)         execute         = nullptr;
    decltype(&ane_e5rt_program_release)         release         = nullptr;

    std::string mel_name;
    std::string pos_name;
    std::string out_name;

    uint64_t mel_count = 0; // values of the mel input
    uint64_t pos_count = 0; // values of the positional input
    uint64_t out_count = 0; // values of the output

    // Staging buffers, sized once at start-up and reused by every encode step.
    std::vector<uint16_t> mel_fp16;
    std::vector<uint16_t> out_fp16;
    // Widened output on its way into a tensor held in a device's memory, one
    // part at a time.
    std::vector<float> out_part;
};

extern "C" {

// Opens the dispatch library named by TESSEL_DYLIB, compiles the program of the
// encoder directory and binds its positional input. Returns null on any failure,
// after writing the reason to standard error and releasing what was made.
WHISPER_API whisper_tessel_context * whisper_tessel_init(const char * path_encoder);

// Runs the program on one mel window of ne0 x ne1 values (fastest dimension
// first) and writes its out_count output values to the front of out. Returns
// false, without running anything or writing out, when the window does not
// have the size of the program's mel input. The engine then fails that encode
// step, and with it the recognition, rather than decode a stale output.
WHISPER_API bool whisper_tessel_encode(whisper_tessel_context * ctx, int64_t ne0, int64_t ne1,
                                       const float * mel, float * out);

// The same encode step for an output tensor of whatever backend: its out_count
// values are written directly when the tensor lies in host memory, and copied
// in through the backend (ggml_backend_tensor_set) when it lies in a device's
// memory, as with a graphics backend. mel is host memory. Returns false,
// writing nothing, also when the tensor has no memory or fewer than out_count
// 32-bit float values.
WHISPER_API bool whisper_tessel_encode_tensor(whisper_tessel_context * ctx, int64_t ne0, int64_t ne1,
                                              const float * mel, struct ggml_tensor * out);

// Releases the program, closes the library and frees the context. Null is a no-op.
WHISPER_API void whisper_tessel_free(whisper_tessel_context * ctx);

}

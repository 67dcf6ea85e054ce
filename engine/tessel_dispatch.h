#pragma once

// The five functions of the Neural-Engine dispatch library, as the encoder
// accelerator calls them. The library is opened at run time by path
// (TESSEL_DYLIB); nothing of it is linked into the program. These declarations
// only give the function types their names, and let a stand-in library for the
// tests be checked against the same types.

#include <cstddef>
#include <cstdint>

extern "C" {

// Compiles the program in model_path for the given compute units, keeping its
// compiled form under cache_dir. Port sizes are in bytes. Returns the program,
// or null on failure.
void * ane_e5rt_program_compile(const char * model_path, const char * cache_dir, int32_t compute_units,
                                const char * const * input_names, const uint64_t * input_bytes, int32_t n_inputs,
                                const char * const * output_names, const uint64_t * output_bytes, int32_t n_outputs);

// Copies n_values binary16 values into the named input port; the values stay
// bound for every later execution. The status is not examined by the caller.
int ane_e5rt_program_set_input_fp16(void * program, const char * port, const uint16_t * values, size_t n_values);

// Runs the program on the inputs currently bound.
int ane_e5rt_program_execute(void * program);

// Copies n_values binary16 values of the named output port into values.
int ane_e5rt_program_get_output_fp16(void * program, const char * port, uint16_t * values, size_t n_values);

void ane_e5rt_program_release(void * program);

}

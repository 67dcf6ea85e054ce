// A stand-in for the Neural-Engine dispatch library, built only for tests.
//
// Every call is appended as one line to the file named by TEST_DISPATCH_LOG
// (nothing is recorded when it is unset), as are the library's load and unload.
// The program's behaviour is set by files in the encoder directory, the folder
// of the model path given to compile:
//   fail_compile   compile returns null
//   output.f16     raw binary16 values returned by get_output (zero-padded)
//   echo           holds an input port name; get_output returns that input's
//                  last values (zero-padded)
//   dump_inputs    every set_input also writes its values to input-<port>.f16
//   print_stdout   compile writes the file's text to standard output three
//                  ways: through stdio, straight to descriptor 1, and from a
//                  child process (as a debugger started on an abort would)
// Without output.f16 or echo the output is all zero.

#include "tessel_dispatch.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

std::mutex log_mutex;

void record(const std::string & line) {
    const char * path = std::getenv("TEST_DISPATCH_LOG");
    if (path == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(log_mutex);
    std::ofstream(path, std::ios::app) << line << "\n";
}

bool exists(const std::string & path) {
    return std::ifstream(path).good();
}

std::string read_file(const std::string & path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Program {
    std::string dir;
    std::map<std::string, std::vector<uint16_t>> inputs;
};

struct Lifetime {
    Lifetime()  { record("load"); }
    ~Lifetime() { record("unload"); }
} lifetime;

} // namespace

extern "C" {

void * ane_e5rt_program_compile(const char * model_path, const char * cache_dir, int32_t compute_units,
                                const char * const * input_names, const uint64_t * input_bytes, int32_t n_inputs,
                                const char * const * output_names, const uint64_t * output_bytes, int32_t n_outputs) {
    std::ostringstream line;
    line << "compile model=" << model_path << " cache=" << cache_dir << " units=" << compute_units
         << " inputs=" << n_inputs;
    for (int32_t i = 0; i < n_inputs; ++i) {
        line << " " << input_names[i] << ":" << input_bytes[i];
    }
    line << " outputs=" << n_outputs;
    for (int32_t i = 0; i < n_outputs; ++i) {
        line << " " << output_names[i] << ":" << output_bytes[i];
    }

    std::string dir = model_path;
    dir = dir.substr(0, dir.find_last_of('/') == std::string::npos ? 0 : dir.find_last_of('/'));
    if (exists(dir + "/print_stdout")) {
        const std::string text = read_file(dir + "/print_stdout");
        std::printf("stdio: %s\n", text.c_str());
        std::fflush(stdout);
        const std::string raw = "descriptor: " + text + "\n";
        (void) !write(STDOUT_FILENO, raw.data(), raw.size());
        (void) !std::system(("echo 'child: " + text + "'").c_str());
    }
    if (exists(dir + "/fail_compile")) {
        record(line.str() + " -> null");
        return nullptr;
    }
    record(line.str());
    return new Program{dir, {}};
}

int ane_e5rt_program_set_input_fp16(void * program, const char * port, const uint16_t * values, size_t n_values) {
    auto * p = static_cast<Program *>(program);
    record("set_input " + std::string(port) + " " + std::to_string(n_values));
    p->inputs[port].assign(values, values + n_values);
    if (exists(p->dir + "/dump_inputs")) {
        std::ofstream(p->dir + "/input-" + port + ".f16", std::ios::binary)
            .write(reinterpret_cast<const char *>(values), std::streamsize(n_values * sizeof(uint16_t)));
    }
    return 0;
}

int ane_e5rt_program_execute(void * program) {
    (void) program;
    record("execute");
    return 0;
}

int ane_e5rt_program_get_output_fp16(void * program, const char * port, uint16_t * values, size_t n_values) {
    auto * p = static_cast<Program *>(program);
    record("get_output " + std::string(port) + " " + std::to_string(n_values));

    std::vector<uint16_t> source;
    if (exists(p->dir + "/output.f16")) {
        const std::string bytes = read_file(p->dir + "/output.f16");
        source.resize(bytes.size() / sizeof(uint16_t));
        std::copy(bytes.data(), bytes.data() + source.size() * sizeof(uint16_t),
                  reinterpret_cast<char *>(source.data()));
    } else if (exists(p->dir + "/echo")) {
        std::istringstream in(read_file(p->dir + "/echo"));
        std::string name;
        in >> name;
        source = p->inputs[name];
    }
    const size_t n = std::min(n_values, source.size());
    std::copy(source.begin(), source.begin() + std::ptrdiff_t(n), values);
    std::fill(values + n, values + n_values, uint16_t(0));
    return 0;
}

#ifndef TEST_DISPATCH_WITHOUT_RELEASE
void ane_e5rt_program_release(void * program) {
    record("release");
    delete static_cast<Program *>(program);
}
#endif

}

#pragma once

#include <cstdio>
#include <mutex>
#include <string_view>

#include <ggml.h>
#include <nlohmann/json.hpp>

namespace varden {

// Serialises every write of an event line, from either thread.
extern std::mutex output_mutex;

// Writes one event as compact JSON (keys in byte order, UTF-8 as is) followed
// by a line feed, and flushes. Text that is not valid UTF-8 makes it throw
// before anything is written. Write errors are ignored: a parent that went
// away must not turn into a failure here.
void emit(const nlohmann::json& event);

// Writes {"code":code,"message":message,"type":"error"}. The message may come
// from anywhere (a parse error quotes the input), so invalid UTF-8 in it is
// replaced rather than refused: the error line is always written.
void emit_error(std::string_view code, std::string_view message);

// Log callback for the speech and tensor libraries: error-level text goes to
// standard error unchanged; everything else is dropped.
void log_error(enum ggml_log_level level, const char* text, void* user_data);

// While on, log_error drops the library's error lines written from the
// calling thread too: for a decode that was abandoned on purpose.
void mute_library_errors(bool on);

// Where events go; standard output unless a test or fuzz driver redirects it.
void set_output(std::FILE* stream);

}  // namespace varden

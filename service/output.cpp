/*
 * Writes events as whole lines to one stream shared by the threads, and filters the libraries' log
 * text onto standard error.
 */
#include "service/output.h"

#include <string>

#include "service/utf8.h"

namespace varden {

std::mutex output_mutex;

namespace {
std::FILE* output_stream = stdout;
// Kept per thread, so muting one thread's decode leaves errors from other threads visible.
thread_local bool errors_muted = false;
}  // namespace

void mute_library_errors(bool on) { errors_muted = on; }

void set_output(std::FILE* stream) {
  std::lock_guard<std::mutex> lock(output_mutex);
  output_stream = stream;
}

void emit(const nlohmann::json& event) {
  std::lock_guard<std::mutex> lock(output_mutex);
  // Strict mode throws here, ahead of the write, and the guard then releases the lock.
  std::string text = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), output_stream);
  std::fflush(output_stream);
}

void emit_error(std::string_view code, std::string_view message) {
  emit({{"type", "error"}, {"code", code}, {"message", replace_invalid_utf8(message)}});
}

void log_error(enum ggml_log_level level, const char* text, void* /*user_data*/) {
  if (level == GGML_LOG_LEVEL_ERROR && text != nullptr && !errors_muted) std::fputs(text, stderr);
}

}  // namespace varden

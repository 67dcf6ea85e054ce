/*
 * Redirects the service's event output into a growing memory stream and reads it back as text or
 * parsed events.
 */
#include "testkit/captured_output.h"

#include <cstdlib>

#include "service/output.h"
#include "testkit/child.h"

namespace testkit {

CapturedOutput::CapturedOutput() : stream_(open_memstream(&buffer_, &size_)) { varden::set_output(stream_); }

CapturedOutput::~CapturedOutput() {
  varden::set_output(stdout);
  std::fclose(stream_);
  std::free(buffer_);
}

std::string CapturedOutput::text() {
  std::lock_guard<std::mutex> lock(varden::output_mutex);
  // open_memstream brings buffer_ and size_ up to date only on a flush or close, so this must come
  // before they are read.
  std::fflush(stream_);
  return std::string(buffer_, size_);
}

std::vector<nlohmann::json> CapturedOutput::events() { return parse_events(text()); }

std::vector<nlohmann::json> CapturedOutput::take() {
  const std::string all = text();
  const std::string fresh = all.substr(taken_);
  taken_ = all.size();
  return parse_events(fresh);
}

}  // namespace testkit

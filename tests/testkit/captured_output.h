#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace testkit {

// Redirects the service's event output into memory for its lifetime.
class CapturedOutput {
 public:
  CapturedOutput();
  ~CapturedOutput();
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

  std::string text();
  std::vector<nlohmann::json> events();
  // Events written since the last call of take().
  std::vector<nlohmann::json> take();

 private:
  std::FILE* stream_ = nullptr;
  char* buffer_ = nullptr;
  size_t size_ = 0;
  size_t taken_ = 0;
};

}  // namespace testkit

#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "input/audio_source.h"

namespace testkit {

// An audio source that plays samples from memory, for the client's stages
// in tests and benchmarks.
class MemorySource final : public varden::transcribe::AudioSource {
 public:
  MemorySource(std::string name, std::vector<int16_t> samples)
      : name_(std::move(name)), samples_(std::move(samples)) {}
  const std::string& name() const override { return name_; }
  size_t read(int16_t* out, size_t count) override {
    const size_t n = std::min(count, samples_.size() - at_);
    std::copy_n(samples_.begin() + static_cast<std::ptrdiff_t>(at_), n, out);
    at_ += n;
    return n;
  }

 private:
  std::string name_;
  std::vector<int16_t> samples_;
  size_t at_ = 0;
};

}  // namespace testkit

/*
 * Keeps one level per live source and draws them as bars. The audio thread stores through update
 * and ended, and render reads from another thread; the atomics are all they share that changes.
 */
#include "output/level_meter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace varden::transcribe {
namespace {

constexpr int kSilent = -900;  // tenths of a dB
// Levels never exceed 0, so 1 is free to mark an ended source.
constexpr int kEnded = 1;
constexpr int kCells = 10;     // 6 dB each, from -60 dB
constexpr double kFloorDb = -60;

}  // namespace

LevelMeter::LevelMeter(std::vector<std::string> names)
    : names_(std::move(names)), tenths_of_db_(new std::atomic<int>[names_.size()]) {
  // Before the first block a source shows as silent.
  for (size_t i = 0; i < names_.size(); ++i) tenths_of_db_[i] = kSilent;
}

double LevelMeter::decibels(const int16_t* samples, size_t count) {
  int peak = 0;
  // Widening to int first lets -32768 become 32768, exactly 0 dB.
  for (size_t i = 0; i < count; ++i) peak = std::max(peak, std::abs(int(samples[i])));
  if (peak == 0) return kSilent / 10.0;
  return std::max(kSilent / 10.0, 20 * std::log10(peak / 32768.0));
}

void LevelMeter::update(size_t source, const int16_t* samples, size_t count) {
  if (source < names_.size() && count > 0)
    tenths_of_db_[source] = static_cast<int>(std::lround(decibels(samples, count) * 10));
}

void LevelMeter::ended(size_t source) {
  if (source < names_.size()) tenths_of_db_[source] = kEnded;
}

std::string LevelMeter::render() const {
  std::string out;
  for (size_t i = 0; i < names_.size(); ++i) {
    // Read once, so bar and label agree.
    const int level = tenths_of_db_[i];
    if (!out.empty()) out += "  ";
    out += names_[i] + " [";
    const double db = level / 10.0;
    // At -30 dB this is 30 / 6 + 0.5, cut to 5 cells; -90 dB would be negative and is clamped to
    // 0.
    const int cells = level == kEnded ? 0
                                      : std::clamp(static_cast<int>((db - kFloorDb) / (-kFloorDb / kCells) + 0.5),
                                                   0, kCells);
    out += std::string(static_cast<size_t>(cells), '#') + std::string(static_cast<size_t>(kCells - cells), ' ');
    out += "] ";
    if (level == kEnded) {
      out += "ended";
    } else if (db <= kFloorDb) {
      out += "silent";
    } else {
      char buf[16];
      std::snprintf(buf, sizeof buf, "%.0f dB", db);
      out += buf;
    }
  }
  return out;
}

}  // namespace varden::transcribe

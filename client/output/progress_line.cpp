/*
 * Redraws a single status line in place by returning to its start and clearing it before writing.
 * One mutex guards the stream, the clock and visible_, which records whether a status line is
 * there to be wiped before other output.
 */
#include "output/progress_line.h"

#include <cstdio>

#include "input/audio_source.h"
#include "output/event_writer.h"
#include "output/level_meter.h"

namespace varden::transcribe {

ProgressLine::ProgressLine(std::ostream& err, bool enabled)
    : err_(err), enabled_(enabled), start_(std::chrono::steady_clock::now()) {}

void ProgressLine::start() {
  std::lock_guard<std::mutex> lock(mutex_);
  start_ = std::chrono::steady_clock::now();
}

void ProgressLine::set_meter(const LevelMeter* meter) {
  std::lock_guard<std::mutex> lock(mutex_);
  meter_ = meter;
}

void ProgressLine::show(uint64_t sent_samples, uint64_t recognised_samples, bool force,
                        const Backlog& backlog) {
  if (!enabled_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  // Only a visible line is throttled: after clear() or note() the next call draws at once, without
  // waiting out the 100 ms.
  if (!force && visible_ && now - last_ < std::chrono::milliseconds(100)) return;
  last_ = now;
  if (meter_) {
    char pending[64];
    // For example, 3 segments holding 40000 samples at 16 kHz give "3 (2.5 s)".
    std::snprintf(pending, sizeof pending, "%llu (%.1f s)",
                  static_cast<unsigned long long>(backlog.pending_segments),
                  backlog.pending_samples / double(kServiceSampleRate));
    err_ << "\r\033[K" << meter_->render() << "  at " << EventWriter::clock(sent_samples)
         << "  backlog " << pending << std::flush;
  } else {
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    // Seconds of audio per second of wall clock: 320000 samples at 16 kHz recognised in 4 s give
    // 5.0x. The test avoids dividing by zero right after start().
    const double speed = elapsed > 0 ? recognised_samples / double(kServiceSampleRate) / elapsed : 0;
    char speed_text[32];
    std::snprintf(speed_text, sizeof speed_text, "%.1fx", speed);
    err_ << "\r\033[Ksent " << EventWriter::clock(sent_samples) << "  recognised "
         << EventWriter::clock(recognised_samples) << "  " << speed_text << " real time"
         << std::flush;
  }
  visible_ = true;
}

void ProgressLine::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  clear_locked();
}

// The caller must hold mutex_; it is not recursive, so note() calls this instead of clear().
void ProgressLine::clear_locked() {
  if (!visible_) return;
  err_ << "\r\033[K" << std::flush;
  visible_ = false;
}

void ProgressLine::note(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  clear_locked();
  err_ << line << '\n' << std::flush;
}

}  // namespace varden::transcribe

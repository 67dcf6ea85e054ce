/*
 * Keeps a single terminal line up to date by overwriting it, with visible_ recording whether there
 * is a line to erase.
 */
#include "progress_line.h"

#include <cstdio>

#include "audio_source.h"
#include "event_writer.h"

namespace varden::transcribe {

ProgressLine::ProgressLine(std::ostream& err, bool enabled)
    : err_(err), enabled_(enabled), start_(std::chrono::steady_clock::now()) {}

void ProgressLine::start() { start_ = std::chrono::steady_clock::now(); }

void ProgressLine::show(uint64_t sent_samples, uint64_t recognised_samples, bool force) {
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  // After clear() the next call draws at once, whatever the time since the last one.
  if (!force && visible_ && now - last_ < std::chrono::milliseconds(100)) return;
  last_ = now;
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  // 480,000 recognised samples are 30 s of audio; after 10 s that shows 3.0x.
  const double speed = elapsed > 0 ? recognised_samples / double(kServiceSampleRate) / elapsed : 0;
  char speed_text[32];
  std::snprintf(speed_text, sizeof speed_text, "%.1fx", speed);
  err_ << "\r\033[Ksent " << EventWriter::clock(sent_samples) << "  recognised "
       << EventWriter::clock(recognised_samples) << "  " << speed_text << " real time"
       << std::flush;
  visible_ = true;
}

void ProgressLine::clear() {
  // Also covers the disabled case, as show() then never sets visible_.
  if (!visible_) return;
  err_ << "\r\033[K" << std::flush;
  visible_ = false;
}

}  // namespace varden::transcribe

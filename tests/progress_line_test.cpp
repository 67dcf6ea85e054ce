// The status line on standard error: what it shows, that it gets out of the
// way of other output, and that it writes nothing when disabled.

#include "output/progress_line.h"

#include <gtest/gtest.h>

#include <sstream>

#include "output/level_meter.h"

using varden::transcribe::Backlog;
using varden::transcribe::LevelMeter;
using varden::transcribe::ProgressLine;

namespace {

const std::string kRedraw = "\r\033[K";

TEST(ProgressLine, ShowsSentAndRecognisedThenClearsItself) {
  std::ostringstream err;
  ProgressLine line(err, true);
  line.start();
  line.show(16000 * 75, 16000 * 30, true);
  const std::string shown = err.str();
  EXPECT_EQ(shown.rfind(kRedraw + "sent 01:15.00  recognised 00:30.00  ", 0), 0u) << shown;
  EXPECT_EQ(shown.substr(shown.size() - 10), " real time") << shown;

  // A note takes a line of its own, the status line out of its way first.
  err.str("");
  line.note("varden-asr-transcribe: a note");
  EXPECT_EQ(err.str(), kRedraw + "varden-asr-transcribe: a note\n");
  // Cleared once; once gone, clearing writes nothing.
  err.str("");
  line.show(0, 0, true);
  line.clear();
  const std::string cleared = err.str();
  EXPECT_EQ(cleared.substr(cleared.size() - kRedraw.size()), kRedraw);
  err.str("");
  line.clear();
  EXPECT_EQ(err.str(), "");
}

TEST(ProgressLine, ALiveCaptureShowsItsLevelsAndBacklog) {
  std::ostringstream err;
  ProgressLine line(err, true);
  LevelMeter meter({"microphone"});
  line.set_meter(&meter);
  Backlog backlog;
  backlog.pending_segments = 2;
  backlog.pending_samples = 24000;
  line.show(16000 * 5, 0, true, backlog);
  EXPECT_EQ(err.str(), kRedraw + "microphone [          ] silent  at 00:05.00  backlog 2 (1.5 s)");
}

TEST(ProgressLine, DisabledItWritesOnlyNotes) {
  std::ostringstream err;
  ProgressLine line(err, false);
  line.start();
  line.show(16000, 16000, true);
  line.clear();
  EXPECT_EQ(err.str(), "");
  line.note("varden-asr-transcribe: a note");
  EXPECT_EQ(err.str(), "varden-asr-transcribe: a note\n");
}

}  // namespace

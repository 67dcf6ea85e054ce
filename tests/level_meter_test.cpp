// The live capture's level meter: the peak of the latest block per source,
// as the user reads it on the status line.

#include "output/level_meter.h"

#include <gtest/gtest.h>

#include <vector>

using varden::transcribe::LevelMeter;

namespace {

TEST(LevelMeter, ShowsEachSourcesLatestPeak) {
  struct Case {
    const char* what;
    std::vector<int16_t> microphone;  // empty: the source has ended
    const char* shown;
  };
  const Case cases[] = {
      {"full scale", {0, -32768, 5}, "microphone [##########] 0 dB"},
      {"half scale", {16384, -100}, "microphone [######### ] -6 dB"},
      {"a tenth", {-3277}, "microphone [#######   ] -20 dB"},
      {"just above the floor", {40}, "microphone [          ] -58 dB"},
      {"below the floor", {20}, "microphone [          ] silent"},
      {"digital silence", {0, 0, 0}, "microphone [          ] silent"},
      {"ended", {}, "microphone [          ] ended"},
  };
  for (const Case& c : cases) {
    LevelMeter meter({"microphone", "system"});
    meter.update(1, std::vector<int16_t>{32767}.data(), 1);
    if (c.microphone.empty()) {
      meter.update(0, std::vector<int16_t>{32767}.data(), 1);
      meter.ended(0);
    } else {
      meter.update(0, c.microphone.data(), c.microphone.size());
    }
    EXPECT_EQ(meter.render(), std::string(c.shown) + "  system [##########] 0 dB") << c.what;
  }
}

TEST(LevelMeter, TheLatestBlockCountsAndNothingElse) {
  LevelMeter meter({"system"});
  EXPECT_EQ(meter.render(), "system [          ] silent");  // nothing heard yet
  const std::vector<int16_t> loud{20000}, quiet{100};
  meter.update(0, loud.data(), loud.size());
  meter.update(0, quiet.data(), quiet.size());
  EXPECT_EQ(meter.render(), "system [##        ] -50 dB");
  meter.update(0, loud.data(), 0);  // an empty block changes nothing
  EXPECT_EQ(meter.render(), "system [##        ] -50 dB");
  meter.update(5, loud.data(), loud.size());  // no such source
  EXPECT_EQ(meter.render(), "system [##        ] -50 dB");
}

}  // namespace

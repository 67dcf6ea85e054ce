// The progress line's "recognised" figure, counted per source: a short
// source that has ended does not hold back the figure of a long one.

#include "output/recognition_progress.h"

#include <gtest/gtest.h>

using varden::transcribe::RecognitionProgress;

namespace {

constexpr uint64_t kSecond = 16000;

TEST(RecognitionProgress, FollowsTheSourcesStillInPlay) {
  RecognitionProgress r(2);  // 0: a 28 s file, 1: a 1.3 s file
  const uint64_t short_end = 13 * kSecond / 10;

  // Both streaming, nothing waiting: the least of the two, the long one
  // counted up to the start of its open utterance.
  r.progress(0, kSecond, 0, kSecond / 2, false, 0);
  r.progress(1, kSecond, 0, std::nullopt, false, 0);
  EXPECT_EQ(r.through(), kSecond / 2);

  // The short one has ended; the service's position stays at its end, but
  // the long one is recognised to its last sentence.
  r.progress(1, short_end, 0, std::nullopt, true, short_end);
  r.sentence(0, 9 * kSecond);
  r.progress(0, 20 * kSecond, 1, std::nullopt, false, short_end);
  EXPECT_EQ(r.through(), 9 * kSecond);
  // A new utterance waiting never takes the figure back.
  r.progress(0, 21 * kSecond, 2, std::nullopt, false, short_end);
  EXPECT_EQ(r.through(), 9 * kSecond);

  // Everything recognised: the end of the longest source.
  r.progress(0, 28 * kSecond, 0, std::nullopt, true, short_end);
  EXPECT_EQ(r.through(), 28 * kSecond);
}

}  // namespace

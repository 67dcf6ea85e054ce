// The echo delay estimate: from loudspeaker calls with known delays.

#include "echo/delay_estimator.h"

#include <gtest/gtest.h>

#include "testkit/echo_scene.h"

using namespace varden::transcribe;

TEST(DelayEstimator, FindsTheDelayOfTheEcho) {
  // Reverberation, the loudspeaker, drift, and the near end talking over
  // the far end do not move it by more than a few milliseconds.
  for (double delay : {20.0, 130.0, 260.0, 390.0}) {
    for (double double_talk : {0.0, 0.5}) {
      testkit::EchoSceneSettings settings{.seed = 5, .seconds = 20};
      settings.delay_ms = delay;
      settings.double_talk = double_talk;
      settings.echo_db = -12;
      settings.rt60 = 0.5;
      settings.drift_ppm = 80;
      const auto scene = testkit::EchoScene::make(settings);
      DelayEstimator estimator(400);
      estimator.add(scene.system.data(), scene.microphone.data(), scene.system.size());
      ASSERT_TRUE(estimator.delay_ms()) << delay << " ms, double talk " << double_talk;
      EXPECT_NEAR(*estimator.delay_ms(), delay, 3) << "double talk " << double_talk;
    }
  }
}

TEST(DelayEstimator, StaysUnsettledWithoutAnEcho) {
  testkit::EchoSceneSettings settings{.seed = 5, .seconds = 20};
  settings.echo = false;
  const auto scene = testkit::EchoScene::make(settings);
  DelayEstimator estimator(400);
  estimator.add(scene.system.data(), scene.microphone.data(), scene.system.size());
  EXPECT_FALSE(estimator.delay_ms());
}

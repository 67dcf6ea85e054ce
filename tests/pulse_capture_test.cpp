// Live capture against a private PulseAudio server that each test starts:
// where audio lands on the capture's timeline when it is played into the
// speakers and written into the microphone, through a stall, and when a
// device goes away.

#include "capture/pulse_capture.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "testkit/microphone_feed.h"
#include "testkit/sound_server.h"

using namespace varden::transcribe;
using testkit::MicrophoneFeed;
using testkit::SoundServer;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kRate = 16000;

// A 1 kHz tone: its onset is easy to find to the sample.
std::vector<int16_t> tone(double seconds) {
  std::vector<int16_t> s(static_cast<size_t>(seconds * kRate));
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 1000 * i / kRate));
  return s;
}

void write_wav(const std::string& path, const std::vector<int16_t>& samples) {
  SF_INFO info{};
  info.samplerate = 16000;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_TRUE(f) << sf_strerror(nullptr);
  sf_write_short(f, samples.data(), static_cast<sf_count_t>(samples.size()));
  sf_close(f);
}

double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// What the capture handed out, source by source, checked as it comes:
// blocks follow each other without gap or overlap.
struct Collected {
  struct Source {
    bool started = false, ended = false;
    uint64_t first = 0;  // position of audio[0]
    Clock::time_point first_at;  // when it came
    std::vector<int16_t> audio;
    std::string end_message;
    Clock::time_point ended_at;
    std::vector<uint64_t> restarts;  // positions where another stream took over
  };
  std::vector<Source> sources;
  std::vector<std::string> notices;

  explicit Collected(size_t n) : sources(n) {}

  // Takes events until `until`, or until the capture has finished.
  void take(LiveCapture& capture, Clock::time_point until) {
    CaptureEvent e;
    while (capture.next(e, until)) {
      ASSERT_LT(e.source, sources.size());
      Source& s = sources[e.source];
      ASSERT_FALSE(s.ended) << "an event after the end of source " << e.source;
      if (e.kind == CaptureEvent::Kind::audio) {
        ASSERT_FALSE(e.samples.empty());
        if (!s.started) {
          s.started = true;
          s.first = e.start;
          s.first_at = Clock::now();
        }
        ASSERT_EQ(e.start, s.first + s.audio.size()) << "source " << e.source;
        s.audio.insert(s.audio.end(), e.samples.begin(), e.samples.end());
      } else if (e.kind == CaptureEvent::Kind::notice) {
        notices.push_back(e.message);
      } else if (e.kind == CaptureEvent::Kind::restarted) {
        s.restarts.push_back(e.start);
      } else {
        s.ended = true;
        s.end_message = e.message;
        s.ended_at = Clock::now();
      }
    }
  }

  // Timeline position of the first loud sample at or after `from`.
  static constexpr uint64_t kNone = ~uint64_t{0};
  uint64_t onset(size_t source, uint64_t from = 0) const {
    const Source& s = sources[source];
    for (size_t i = from > s.first ? from - s.first : 0; i < s.audio.size(); ++i)
      if (std::abs(s.audio[i]) > 2000) return s.first + i;
    return kNone;
  }
  uint64_t end(size_t source) const { return sources[source].first + sources[source].audio.size(); }
};

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

class PulseCaptureTest : public testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<SoundServer>();
    if (!server_->started()) {
      if (std::getenv("VARDEN_REQUIRE_SOUND_SERVER"))
        FAIL() << "cannot start a PulseAudio server: " << server_->failure();
      GTEST_SKIP() << "cannot start a PulseAudio server: " << server_->failure();
    }
    server_->use_in_this_process();
    feed_ = std::make_unique<MicrophoneFeed>(server_->microphone_fifo());
    ASSERT_TRUE(feed_->open());
  }
  void TearDown() override {
    feed_.reset();
    server_.reset();
  }

  std::unique_ptr<SoundServer> server_;
  std::unique_ptr<MicrophoneFeed> feed_;
};

// Positions are compared with where the test put the audio, on the same
// clock, each bracketed by what the test saw, so that a busy machine widens
// the bracket instead of failing the test. A source's first block is placed
// by the clock when it arrives, so a position may be late by that block's
// delivery delay, which is at most the block's own position. A sound is
// placed no earlier than the test's clock says (the capture started before
// start() returned) and no later than it can have begun, counted from
// before start(), plus that delay: the microphone's at the moment the feed
// wrote it, the speakers' once paplay, which ends only after playing the
// whole sound, has ended less the sound's length. The slack is 60 ms for the
// microphone, whose FIFO is read as soon as it is written, and 150 ms for
// the speakers, for paplay's 50 ms of buffering.
constexpr double kMicrophoneTolerance = 0.06;
constexpr double kSpeakersTolerance = 0.15;

// The audio a source's notices say was lost: a starved sound server delivers
// late, the capture fills the gap by the clock, and what comes after it may
// be placed that much later.
double lost_seconds(const Collected& got, const std::string& name) {
  double lost = 0;
  for (const std::string& notice : got.notices)
    if (notice.rfind(name + ": ", 0) == 0 && notice.find(" s of audio lost at ") != std::string::npos)
      lost += std::atof(notice.c_str() + name.size() + 2);
  return lost;
}

void expect_placed(uint64_t position, const Collected& got, size_t source, double earliest,
                   double latest, double slack) {
  const double at = position / kRate;
  const double delay = got.sources[source].first / kRate +
                       lost_seconds(got, source == 0 ? "microphone" : "system");
  EXPECT_GE(at, earliest - slack) << "bracket [" << earliest << ", " << latest + delay << "]";
  EXPECT_LE(at, latest + delay + slack) << "bracket [" << earliest << ", " << latest + delay << "]";
  std::printf("source %zu placed at %.3f s, bracket [%.3f, %.3f] s\n", source, at, earliest, latest + delay);
}

TEST_F(PulseCaptureTest, DevicesDefaultsAndErrors) {
  PulseCapture capture;
  const auto devices = capture.devices();
  ASSERT_EQ(devices.size(), 2u);
  for (const auto& d : devices) {
    if (d.name == SoundServer::kMicrophone) {
      EXPECT_EQ(d.description, "Microphone");
      EXPECT_TRUE(d.default_microphone);
      EXPECT_FALSE(d.default_system);
    } else {
      EXPECT_EQ(d.name, SoundServer::kMonitor);
      EXPECT_FALSE(d.default_microphone);
      EXPECT_TRUE(d.default_system);
    }
  }

  try {
    capture.start({{"microphone", ""}, {"system", "no-such-device"}});
    FAIL() << "an unknown device was accepted";
  } catch (const CaptureError& e) {
    EXPECT_STREQ(e.what(),
                 "there is no sound device named 'no-such-device' to capture the system from "
                 "(see --list-devices)");
  }
  // A failed start leaves the capture as it was: it can still start, and a
  // sink's name stands for its monitor.
  EXPECT_EQ(capture.start({{"system", SoundServer::kSpeakers}}),
            std::vector<std::string>{SoundServer::kMonitor});

  setenv("PULSE_SERVER", "unix:/nonexistent/varden-test-socket", 1);
  try {
    PulseCapture nowhere;
    FAIL() << "connected to a server that does not exist";
  } catch (const CaptureError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("cannot connect to the sound server: ", 0), 0u) << e.what();
  }
}

TEST_F(PulseCaptureTest, BothSourcesLandWhereTheyWerePlayed) {
  const std::string wav = std::string(VARDEN_TEST_TMP) + "/pulse_capture_tone.wav";
  write_wav(wav, tone(0.3));
  PulseCapture capture;
  const auto before = Clock::now();
  ASSERT_EQ(capture.start({{"microphone", ""}, {"system", ""}}),
            (std::vector<std::string>{SoundServer::kMicrophone, SoundServer::kMonitor}));
  const auto t0 = Clock::now();
  Collected got(2);

  got.take(capture, t0 + std::chrono::milliseconds(1000));
  const auto said = feed_->say(tone(0.3));
  got.take(capture, t0 + std::chrono::milliseconds(1500));
  const auto played = Clock::now();
  const pid_t player = server_->play(wav);
  got.take(capture, t0 + std::chrono::milliseconds(2500));
  EXPECT_EQ(SoundServer::wait_played(player), 0);
  const auto stopped = Clock::now();
  const auto played_by = stopped - std::chrono::milliseconds(300);  // the tone's length
  capture.stop();
  // The deadline only guards against a stop that hangs.
  got.take(capture, stopped + std::chrono::seconds(120));
  ASSERT_TRUE(capture.finished());

  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(got.sources[i].ended);
    EXPECT_EQ(got.sources[i].end_message, "");
    // Both start at the clock's start (placed no later than they came), and
    // the stop loses nothing recorded before it.
    EXPECT_LE(got.sources[i].first / kRate, seconds_between(before, got.sources[i].first_at));
    EXPECT_GE(got.end(i), (seconds_between(t0, stopped) - 0.1) * kRate);
  }
  // A sound server starved of processor time delivers nothing for a while;
  // the capture then says so and fills the gap, and the positions below
  // must still hold. Nothing else is worth a notice here.
  for (const std::string& notice : got.notices)
    EXPECT_TRUE(notice.find("; waiting for it") != std::string::npos ||
                notice.find("silence stands in for it") != std::string::npos ||
                notice.find("late (its delivery was held up); nothing was lost") != std::string::npos ||
                notice.find("filled with silence so that later timestamps stay right") != std::string::npos)
        << notice;
  const uint64_t mic = got.onset(0), system = got.onset(1);
  ASSERT_NE(mic, Collected::kNone);
  ASSERT_NE(system, Collected::kNone);
  expect_placed(mic, got, 0, seconds_between(t0, said), seconds_between(before, said), kMicrophoneTolerance);
  expect_placed(system, got, 1, seconds_between(t0, played), seconds_between(before, played_by),
                kSpeakersTolerance);
}

TEST_F(PulseCaptureTest, AStallIsFilledSoLaterPositionsStayTrue) {
  PulseCapture capture;
  const auto before = Clock::now();
  capture.start({{"microphone", ""}, {"system", ""}});
  const auto t0 = Clock::now();
  Collected got(2);

  got.take(capture, t0 + std::chrono::milliseconds(800));
  const auto stalling = Clock::now();
  feed_->stall(std::chrono::milliseconds(2500));
  got.take(capture, t0 + std::chrono::milliseconds(3800));
  const auto said = feed_->say(tone(0.3));
  got.take(capture, said + std::chrono::milliseconds(800));
  capture.stop();
  got.take(capture, Clock::now() + std::chrono::seconds(120));
  ASSERT_TRUE(capture.finished());

  const uint64_t mic = got.onset(0);
  ASSERT_NE(mic, Collected::kNone);
  expect_placed(mic, got, 0, seconds_between(t0, said), seconds_between(before, said), kMicrophoneTolerance);
  // About 2.5 s lost, said once when it began and once when audio came back.
  // (A sound server starved of processor time may stall the other source too.)
  std::vector<std::string> notices;
  for (const std::string& n : got.notices)
    if (n.rfind("microphone: ", 0) == 0) notices.push_back(n);
  ASSERT_EQ(notices.size(), 2u) << joined(got.notices);
  EXPECT_NE(notices[0].find("microphone: no audio from mic since 00:00."), std::string::npos) << notices[0];
  EXPECT_NE(notices[0].find("; waiting for it"), std::string::npos) << notices[0];
  EXPECT_NE(notices[1].find(" s of audio lost at 00:00."), std::string::npos) << notices[1];
  const double lost = std::atof(notices[1].c_str() + std::string("microphone: ").size());
  // No less than the stall, no more than from its start to the next sound.
  EXPECT_GE(lost, 2.5 - 0.15) << notices[1];
  EXPECT_LE(lost, seconds_between(stalling, said) + 0.15) << notices[1];
  // The other source went on; both end together.
  EXPECT_NEAR(double(got.end(0)), double(got.end(1)), 0.15 * kRate);
}

// As on a desktop, a sink that nothing plays into is suspended after a
// second; its monitor, opened again, delivers nothing for about 2 s. That
// is the device starting up, not audio lost: no word of a loss, and the
// source still covers the capture from its start.
TEST_F(PulseCaptureTest, ADeviceStartingUpIsNotALoss) {
  ASSERT_EQ(server_->pactl({"load-module", "module-suspend-on-idle", "timeout=1"}), 0);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  PulseCapture capture;
  capture.start({{"system", ""}});
  const auto t0 = Clock::now();
  Collected got(1);
  got.take(capture, t0 + std::chrono::milliseconds(3500));
  const auto stopped = Clock::now();
  capture.stop();
  got.take(capture, stopped + std::chrono::seconds(3));
  ASSERT_TRUE(capture.finished());
  EXPECT_TRUE(got.notices.empty()) << joined(got.notices);
  EXPECT_EQ(got.sources[0].first, 0u);
  EXPECT_GE(got.end(0), (seconds_between(t0, stopped) - 0.1) * kRate);
}

// A device that goes away with nothing to take its place: the source waits
// for it, silence standing in, for the bound, then ends; the other source
// goes on. The microphone never falls back to a monitor (which the server
// makes its default input when it has no other).
TEST_F(PulseCaptureTest, ADeviceThatGoesAwayIsWaitedForThenEndsItsSourceOnly) {
  struct Case {
    const char* device;
    const char* ends;
  };
  for (const Case& k : {Case{SoundServer::kMicrophone, "the device mic went away and did not come back within 1.00 s"},
                        Case{"", "there was no input to record from for 1.00 s"}}) {
    SCOPED_TRACE(k.device);
    if (k.device[0] == '\0') SetUp();  // a fresh server, its microphone back
    PulseCapture capture(TimelineSettings{}, 10, RecoverySettings{1.0});
    capture.start({{"microphone", k.device}, {"system", ""}});
    const auto t0 = Clock::now();
    Collected got(2);
    got.take(capture, t0 + std::chrono::milliseconds(700));
    const auto unplugging = Clock::now();
    ASSERT_EQ(server_->pactl({"unload-module", "module-pipe-source"}), 0);
    const auto unplugged = Clock::now();
    // The system audio goes on past the unplugging, for as long as the test
    // waits: here until it is 1.2 s past the microphone's end.
    const auto deadline = unplugged + std::chrono::seconds(120);
    while ((!got.sources[0].ended ||
            got.end(1) / kRate <= seconds_between(t0, got.sources[0].ended_at) + 1.2) &&
           Clock::now() < deadline)
      got.take(capture, Clock::now() + std::chrono::milliseconds(100));
    ASSERT_TRUE(got.sources[0].ended);
    EXPECT_EQ(got.sources[0].end_message, k.ends);
    EXPECT_NE(joined(got.notices).find("microphone: the device mic went away ("), std::string::npos)
        << joined(got.notices);
    EXPECT_FALSE(got.sources[1].ended);
    // The wait came to its end promptly: against the unplugging itself, a
    // command that starts a process and waits for the server, the end is the
    // bound and one message.
    EXPECT_GE(seconds_between(unplugging, got.sources[0].ended_at), 1.0);
    EXPECT_LT(seconds_between(unplugged, got.sources[0].ended_at),
              1.0 + 10 * seconds_between(unplugging, unplugged) + 0.5);
    // Silence stood in for the wait, so that the microphone ends where the
    // clock had it.
    EXPECT_GE(got.end(0) / kRate, seconds_between(t0, unplugged) + 0.8);
    capture.stop();
    got.take(capture, Clock::now() + std::chrono::seconds(120));
    EXPECT_TRUE(got.sources[1].ended);
    EXPECT_EQ(got.sources[1].end_message, "");
  }
}

// A named device that goes away and comes back: the source waits for it and
// records from it again, audio said after its return at its true position.
TEST_F(PulseCaptureTest, ANamedDeviceThatComesBackIsRecordedAgain) {
  PulseCapture capture;
  const auto before = Clock::now();
  capture.start({{"microphone", SoundServer::kMicrophone}, {"system", ""}});
  const auto t0 = Clock::now();
  Collected got(2);
  got.take(capture, t0 + std::chrono::milliseconds(700));
  feed_.reset();
  ASSERT_EQ(server_->pactl({"unload-module", "module-pipe-source"}), 0);
  got.take(capture, Clock::now() + std::chrono::milliseconds(1000));
  ASSERT_FALSE(server_->add_microphone(SoundServer::kMicrophone).empty());
  feed_ = std::make_unique<MicrophoneFeed>(server_->microphone_fifo());
  ASSERT_TRUE(feed_->open());
  got.take(capture, Clock::now() + std::chrono::milliseconds(1000));
  const auto said = feed_->say(tone(0.3));
  got.take(capture, said + std::chrono::milliseconds(800));
  capture.stop();
  got.take(capture, Clock::now() + std::chrono::seconds(120));
  ASSERT_TRUE(capture.finished());
  EXPECT_EQ(got.sources[0].end_message, "");
  const std::string notices = joined(got.notices);
  EXPECT_NE(notices.find("microphone: the device mic went away ("), std::string::npos) << notices;
  EXPECT_NE(notices.find("waiting up to 30.00 s for it to come back"), std::string::npos) << notices;
  EXPECT_NE(notices.find("microphone: now recording from mic"), std::string::npos) << notices;
  EXPECT_EQ(got.sources[0].restarts.size(), 1u);
  const uint64_t mic = got.onset(0);
  ASSERT_NE(mic, Collected::kNone);
  expect_placed(mic, got, 0, seconds_between(t0, said), seconds_between(before, said), kMicrophoneTolerance);
  EXPECT_NEAR(double(got.end(0)), double(got.end(1)), 0.15 * kRate);
}

}  // namespace

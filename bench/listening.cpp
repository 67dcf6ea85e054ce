// varden-listen-bench: what listening costs. varden-asr-transcribe records
// both sources (`--capture microphone,system`) from a private PulseAudio
// server for a stretch of live audio, silent or a loudspeaker call (the
// live scenes of the echo test: the far end played into the speakers, the
// microphone hearing the user and the far end's echo), with the echo stage
// on and off; the processor time of the client and of the service it
// started, from /proc, as a share of one core over that stretch. With
// --baseline-client, the same runs for another build (its client and the
// service beside it), the builds taking turns. Writes a Markdown section.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/numbers.h"
#include "testkit/echo_scene.h"
#include "testkit/microphone_feed.h"
#include "testkit/sound_server.h"
#include "testkit/wav.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using bench::cpu_seconds;
using bench::first_child;
using bench::fmt;
using bench::median;

// One client to measure. Its service is not named here, because run finds it as the client's child
// process.
struct Build {
  std::string name, client;
};

// main fills this from the arguments. The order of builds matters: index 0 is the build under test
// and index 1, if present, the baseline.
struct Config {
  std::vector<Build> builds;  // this build first
  std::string tmp = "build-bench/bench-tmp", out, model, vad;
  double seconds = 60;  // of live audio measured per run
  int rounds = 2;
  uint32_t scene_seed = 21;
};

struct Scenario {
  std::string name;
  bool speech, echo_cancel;
};

// A share of 1 means one core fully busy; several threads together can go above it. sentences
// counts what the client reported until it exited.
struct Run {
  double client = 0, service = 0;  // shares of one core
  size_t sentences = 0;
};

// The loudspeaker call of the live echo test, as long as the stretch
// measured: the far end's echo comes 5 ms late in the scene (the sound
// server's two paths add the rest), loud, in turns.
testkit::EchoScene call(const Config& c) {
  testkit::EchoSceneSettings settings = testkit::EchoScene::drawn(c.scene_seed, c.seconds);
  settings.delay_ms = 5;
  settings.echo_db = -4;
  settings.double_talk = 0;
  return testkit::EchoScene::make(settings);
}

// Starts a client, waits until it is ready, measures it and its service over c.seconds, then stops
// it and checks its exit status. The server, feed and scene are shared by the runs, so a run
// finishes its own playback before it returns.
Run run(const Config& c, const Build& b, const Scenario& s, const testkit::SoundServer& server,
        testkit::MicrophoneFeed& feed, const testkit::EchoScene& scene, const std::string& far_end) {
  const std::string err_path = c.tmp + "/listen-client.stderr";
  std::vector<std::string> argv = {b.client, "--capture", "microphone,system", "--format", "jsonl",
                                   "--echo-cancel", s.echo_cancel ? "on" : "off", "--model", c.model,
                                   "--vad", c.vad};
  int out_fd = -1;
  const pid_t client = bench::spawn_client(argv, err_path, out_fd);

  // Guards ready and sentences, which the reader thread writes while this thread polls.
  std::mutex mutex;
  bool ready = false;
  size_t sentences = 0;
  // Reads for as long as the client lives, not just until it is ready: a full pipe would block the
  // client and falsify its processor time.
  std::thread reader([&] {
    FILE* in = fdopen(out_fd, "r");
    char line[1 << 16];
    while (in && std::fgets(line, sizeof line, in)) {
      // With exceptions switched off, a line that is not JSON gives a discarded value and is
      // passed over; a throw in this thread would end the process.
      const json e = json::parse(line, nullptr, false);
      if (e.is_discarded()) continue;
      std::lock_guard<std::mutex> lock(mutex);
      const std::string type = e.value("type", "");
      if (type == "ready") ready = true;
      if (type == "sentence") ++sentences;
    }
    if (in) std::fclose(in);
  });
  // The order matters. The signal makes the client end, its end closes the pipe and lets the
  // reader finish, and only then is the process reaped. After the join, sentences can be read
  // without the lock.
  auto finish = [&](bool killed) {
    kill(client, killed ? SIGKILL : SIGINT);
    reader.join();
    int status = 0;
    waitpid(client, &status, 0);
    return status;
  };
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  for (;;) {
    {
      // The lock has a block of its own, so it is released before the sleep and the reader can get
      // in.
      std::lock_guard<std::mutex> lock(mutex);
      if (ready) break;
    }
    if (Clock::now() > deadline) {
      // The reader has to be joined before the throw, since destroying a joinable std::thread
      // terminates the program. SIGKILL is used because a client that is stuck may not answer
      // SIGINT.
      finish(true);
      throw std::runtime_error("listening: the client did not get ready (see " + err_path + ")");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The start-up is over (the model loaded, the first windows seen).
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Looked up after "ready", when the client has its service running.
  const pid_t service = first_child(client);
  // Starting values taken after the start-up, so that loading the model is not counted; only the
  // differences from here on go into the shares.
  const double client0 = cpu_seconds(client), service0 = cpu_seconds(service);
  const auto t0 = Clock::now();
  pid_t player = -1;
  if (s.speech) {
    // The far end and the microphone start one right after the other, as the scene's two tracks
    // belong together in time.
    player = server.play(far_end);
    feed.say(scene.microphone);
  }
  // Counted from t0, so the time spent starting the player does not lengthen the stretch.
  std::this_thread::sleep_until(t0 + std::chrono::microseconds(static_cast<long long>(c.seconds * 1e6)));
  Run r;
  // The time that really passed, as the sleep may overrun: 3 s of processor time over 60 s is a
  // share of 0.05, printed as "5.00 %".
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  // Both are read before finish, because the entries in /proc are gone once the processes have
  // ended and been reaped.
  r.client = (cpu_seconds(client) - client0) / wall;
  r.service = (cpu_seconds(service) - service0) / wall;
  const int status = finish(false);
  // player stays -1 in the silent scenarios. Waiting for it and draining the feed keeps this run's
  // audio out of the next one.
  if (player > 0) testkit::SoundServer::wait_played(player);
  feed.drain();
  // The client has to handle SIGINT and exit with 0; one that dies of the signal counts as failed.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("listening: the client failed (see " + err_path + ")");
  r.sentences = sentences;
  return r;
}

std::string pct(double share) { return fmt("%.2f %%", 100 * share); }

}  // namespace

int main(int argc, char** argv) {
  Config c;
  std::string client, baseline_client, baseline_name = "the baseline";
  bool usage = false;
  for (int i = 1; i < argc; i += 2) {
    // A name at the end without a value gets an empty string, which the check below rejects for
    // the required arguments.
    const std::string a = argv[i], v = i + 1 < argc ? argv[i + 1] : "";
    if (a == "--client") client = v;
    else if (a == "--baseline-client") baseline_client = v;
    else if (a == "--baseline-name") baseline_name = v;
    else if (a == "--model") c.model = v;
    else if (a == "--vad") c.vad = v;
    else if (a == "--tmp") c.tmp = v;
    else if (a == "--out") c.out = v;
    else if (a == "--seconds") c.seconds = std::stod(v);
    else if (a == "--rounds") c.rounds = std::stoi(v);
    else usage = true;
  }
  // At least one round is needed: the medians and the minimum and maximum below are taken over the
  // runs of each scenario and build.
  if (usage || client.empty() || c.out.empty() || c.model.empty() || c.vad.empty() || c.rounds < 1) {
    std::cerr << "usage: varden-listen-bench --client FILE --model FILE --vad FILE --out FILE [--tmp DIR]\n"
                 "                          [--seconds S] [--rounds N]\n"
                 "                          [--baseline-client FILE [--baseline-name TEXT]]\n";
    return 2;
  }
  c.builds.push_back({"this build", client});
  if (!baseline_client.empty()) c.builds.push_back({baseline_name, baseline_client});
  try {
    std::filesystem::create_directories(c.tmp);
    testkit::SoundServer server;
    if (!server.started()) throw std::runtime_error("cannot start a PulseAudio server: " + server.failure());
    server.use_in_this_process();
    testkit::MicrophoneFeed feed(server.microphone_fifo());
    if (!feed.open()) throw std::runtime_error("cannot open the microphone's FIFO");
    // One scene and one far-end file serve all runs, so builds and scenarios are compared on the
    // same audio.
    const testkit::EchoScene scene = call(c);
    const std::string far_end = c.tmp + "/listen-far-end.wav";
    testkit::write_wav(far_end, scene.system);

    const std::vector<Scenario> scenarios = {
        {"silence, echo stage on", false, true},
        {"silence, echo stage off", false, false},
        {"a loudspeaker call, echo stage on", true, true},
        {"a loudspeaker call, echo stage off", true, false},
    };
    const double load0 = bench::load_average();
    // runs[scenario][build] over the rounds
    std::vector<std::vector<std::vector<Run>>> runs(scenarios.size(),
                                                    std::vector<std::vector<Run>>(c.builds.size()));
    // A round goes through every scenario and build before the next begins, so a slow change in
    // the machine's load spreads over all rows instead of falling on one.
    for (int round = 0; round < c.rounds; ++round) {
      for (size_t si = 0; si < scenarios.size(); ++si) {
        for (size_t k = 0; k < c.builds.size(); ++k) {
          // The builds take turns, the order swapped every round.
          const size_t bi = round % 2 == 0 ? k : c.builds.size() - 1 - k;
          std::cerr << "[listen] round " << round + 1 << ", " << scenarios[si].name << ", "
                    << c.builds[bi].name << std::endl;
          const Run r = run(c, c.builds[bi], scenarios[si], server, feed, scene, far_end);
          std::cerr << "[listen]   client " << pct(r.client) << ", service " << pct(r.service) << ", "
                    << r.sentences << " sentences" << std::endl;
          runs[si][bi].push_back(r);
        }
      }
    }

    std::ostringstream md;
    md << "\n### 13. Listening: the whole client on a private sound server, both sources, "
       << fmt("%.0f s", c.seconds) << " per run\n\n"
       << "`varden-asr-transcribe --capture microphone,system` on a private PulseAudio server (a null sink's "
          "monitor as the system audio, a pipe source fed at the pace of the clock as the microphone); "
          "processor time (user + system, all threads, from /proc) of the client and of the service it "
          "started, over " << fmt("%.0f s", c.seconds) << " from 1 s after `ready`, as a share of one core. "
       << c.rounds << " rounds; in each, every row runs once per build, the builds taking turns, the order "
          "swapped every round. The call: the live scene of the echo test (seed " << c.scene_seed
       << "), the far end played into the speakers, the microphone hearing the user and the far end's echo.\n\n"
       << "| Run | Build | Client | Service | **Together** | Together, min - max | Sentences |\n"
          "|---|---|---|---|---|---|---|\n";
    for (size_t si = 0; si < scenarios.size(); ++si) {
      for (size_t bi = 0; bi < c.builds.size(); ++bi) {
        // together is summed run by run, so its median need not equal the Client and Service
        // columns added up.
        std::vector<double> client, service, together, sentences;
        for (const Run& r : runs[si][bi]) {
          client.push_back(r.client);
          service.push_back(r.service);
          together.push_back(r.client + r.service);
          sentences.push_back(static_cast<double>(r.sentences));
        }
        // The scenario is named only in the first build's row; the baseline's row below leaves the
        // cell empty.
        md << "| " << (bi == 0 ? scenarios[si].name : "") << " | " << c.builds[bi].name << " | "
           << pct(median(client)) << " | " << pct(median(service)) << " | **" << pct(median(together))
           << "** | " << pct(*std::min_element(together.begin(), together.end())) << " - "
           << pct(*std::max_element(together.begin(), together.end())) << " | "
           << fmt("%.0f", median(sentences)) << " |\n";
      }
    }
    // The ratio is taken within each round, where the two runs are neighbours in time, and only
    // then the median: 0.066 against 0.060 gives 1.10 for that round. Above 1 this build costs
    // more than the baseline.
    if (c.builds.size() > 1) {
      md << "\nRatio of the two builds (this build / " << c.builds[1].name
         << "), median over the rounds of the per-round ratio, client and service together:";
      for (size_t si = 0; si < scenarios.size(); ++si) {
        std::vector<double> ratio;
        for (int r = 0; r < c.rounds; ++r)
          ratio.push_back((runs[si][0][r].client + runs[si][0][r].service) /
                          (runs[si][1][r].client + runs[si][1][r].service));
        md << (si == 0 ? " " : "; ") << scenarios[si].name << " " << fmt("%.2f", median(ratio));
      }
      md << ".\n";
    }
    md << "\nLoad average before / after: " << fmt("%.1f", load0) << " / " << fmt("%.1f", bench::load_average())
       << ".\n";
    std::ofstream out(c.out);
    out << md.str();
    // Tested after the write, which also catches a file that could not be opened, since writing to
    // a failed stream leaves it failed.
    if (!out) throw std::runtime_error("cannot write " + c.out);
  } catch (const std::exception& e) {
    std::cerr << "varden-listen-bench: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

/*
 * Plays speech clips to a client process, or hands it the same audio as recordings, and measures
 * how long each clip's sentence takes to come back and what processor time that costs. The clips
 * are first laid out on a timeline, then each run carries that timeline out against one client
 * process. A reader thread stamps and stores the client's output while the calling thread starts
 * the clips by the clock; a mutex guards what they share until the reader is joined, and the
 * figures are worked out after that. Four such runs on one sound server fill a Markdown table.
 */
#include "bench/live.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench/numbers.h"
#include "testkit/microphone_feed.h"
#include "testkit/sound_server.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr double kSilenceMs = 500;  // the service argument the other benchmarks use

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }


// Where a clip's speech ends: its last sample above -30 dB of full scale.
double speech_end(const std::vector<int16_t>& s) {
  // The index is tested before it is lowered, so an empty clip skips the loop and sample 0 is
  // still looked at. The result is the end of the sample found: index 47999 at 16 kHz gives 48000
  // / 16000 = 3.0 s.
  for (size_t i = s.size(); i-- > 0;)
    if (std::abs(s[i]) > 1000) return static_cast<double>(i + 1) / kSampleRate;
  // An empty clip, or one with no sample above the threshold, counts as ending where it starts.
  return 0;
}

// In a live run these are the times measured when the clip was started, in a run from files the
// planned ones.
struct Played {
  std::string source;
  double from, to;  // seconds on the capture's timeline: the clip, and its speech's end
};

// One JSON line of the client's output with the moment it was read, kept in order of arrival.
struct Arrived {
  Clock::time_point at;
  json event;
};

struct RunFigures {
  // One entry per recognised clip, so its length equals recognised.
  std::vector<double> latency;  // seconds
  // Filled in pairs, and just when the matching speech-end event is found, so both can be shorter
  // than latency.
  std::vector<double> to_speech_end, to_sentence;  // the two parts of it
  size_t played = 0, recognised = 0;
  double client_cpu = 0, service_cpu = 0, live_seconds = 0;
};

// What is played where: clips one after the other into the speakers with
// room for the silence that closes each and for its recognition; with two
// sources another clip goes into the microphone, overlapping the end of each.
struct Cue {
  std::string source;
  // Points into the clip list given to plan, so that list has to outlive the cues.
  const Clip* clip;
  double at;  // seconds from the start of the timeline
};

// Gives the cues in order of time, which run relies on when it sleeps from one to the next. The
// clip list must not be empty, since its size is the divisor that picks the clips.
std::vector<Cue> plan(const std::vector<Clip>& clips, bool two_sources, double total) {
  std::vector<Cue> cues;
  double t = 1.0;
  // Ends through the break alone: each round moves t on by at least 2 s, so total is passed at
  // some point.
  for (size_t i = 0;; ++i) {
    const Clip& sys = clips[i % clips.size()];
    // Seven places further on, so that the two sources speak different clips in a round, unless
    // the list holds exactly 1 or 7 clips.
    const Clip& mic = clips[(i + 7) % clips.size()];
    const double len = static_cast<double>(sys.samples.size()) / kSampleRate;
    const double mic_at = t + 0.6 * len;
    const double mic_len = static_cast<double>(mic.samples.size()) / kSampleRate;
    // With t = 1, a system clip of 3 s and a microphone clip of 4 s, the microphone starts at 2.8
    // and ends at 6.8, so the next round starts at 8.8. With one source it starts at 6.0.
    const double next = std::max(t + len, two_sources ? mic_at + mic_len : 0.0) + 2.0;
    // Tested before the cues are added, so a round goes in whole or not at all and leaves 2 s of
    // silence before the end.
    if (next > total) break;
    cues.push_back({"system", &sys, t});
    if (two_sources) cues.push_back({"microphone", &mic, mic_at});
    t = next;
  }
  return cues;
}

// The same audio as recordings, for the client's file mode.
std::string render(const LiveSetup& s, const std::vector<Cue>& cues, const std::string& source) {
  // Silence over the full length of the run, so the file lasts as long as a live capture and the
  // gaps between clips are kept.
  std::vector<int16_t> samples(static_cast<size_t>(s.seconds * kSampleRate), 0);
  for (const Cue& c : cues) {
    if (c.source != source) continue;
    const size_t at = static_cast<size_t>(c.at * kSampleRate);
    // A clip that would run past the end is cut there. Samples are overwritten, not mixed, which
    // is enough because plan does not let two clips of one source overlap.
    for (size_t i = 0; i < c.clip->samples.size() && at + i < samples.size(); ++i)
      samples[at + i] = c.clip->samples[i];
  }
  const std::string path = s.tmp + "/live-" + source + ".wav";
  write_wav(path, samples);
  return path;
}

// One run of the client. Live: the cues are played by the clock from the
// moment the client says it captures. From files: the same audio rendered
// into recordings and sent by the client at the pace of the clock
// (--realtime), whose timeline starts when the service is ready.
RunFigures run(const LiveSetup& s, const std::vector<Clip>& clips, bool two_sources, bool live,
               const testkit::SoundServer& server) {
  const std::vector<Cue> cues = plan(clips, two_sources, s.seconds);
  std::unique_ptr<testkit::MicrophoneFeed> feed;
  if (live && two_sources) {
    feed = std::make_unique<testkit::MicrophoneFeed>(server.microphone_fifo());
    if (!feed->open()) throw std::runtime_error("live: cannot open the microphone's FIFO");
  }
  const std::string err_path = s.tmp + "/live-client.stderr";
  // The live start is found by searching this file for a word, so text left by the run before
  // could be taken for the new client's.
  std::remove(err_path.c_str());
  std::vector<std::string> argv = {s.client, "--format", "jsonl", "--silence-ms", fmt("%.0f", kSilenceMs),
                                   "--model", s.model, "--vad", s.vad};
  if (live) {
    argv.insert(argv.end(), {"--capture", two_sources ? "microphone,system" : "system"});
  } else {
    // Blocks of 1600 samples are 100 ms at 16 kHz.
    argv.insert(argv.end(), {"--realtime", "--block-samples", "1600", "--system", render(s, cues, "system")});
    if (two_sources) argv.insert(argv.end(), {"--microphone", render(s, cues, "microphone")});
  }
  int out_fd = -1;
  const pid_t client = bench::spawn_client(argv, err_path, out_fd);

  // Guards events and the ready values while the reader runs. After the join they are read without
  // it.
  std::mutex mutex;
  std::vector<Arrived> events;
  double ready_cpu_client = 0, ready_cpu_service = 0;
  // The zero time point stands for not ready yet and is what the wait below tests for.
  Clock::time_point ready_at{};
  std::thread reader([&] {
    FILE* in = fdopen(out_fd, "r");
    char line[1 << 16];
    while (in && std::fgets(line, sizeof line, in)) {
      // Taken before parsing and before waiting for the lock, so neither adds to the latency.
      const auto now = Clock::now();
      // Parses without exceptions, since one leaving this thread would end the whole program.
      // Lines that are not JSON are skipped.
      json e = json::parse(line, nullptr, false);
      if (e.is_discarded()) continue;
      std::lock_guard<std::mutex> lock(mutex);
      if (e.value("type", "") == "ready") {
        // The processor times are read at ready as a starting point, which keeps loading the
        // models out of the figures.
        ready_at = now;
        ready_cpu_client = cpu_seconds(client);
        ready_cpu_service = cpu_seconds(first_child(client));
      }
      events.push_back({now, std::move(e)});
    }
    if (in) std::fclose(in);
  });

  // The order matters: the reader stops at the end of the client's output, so the client is killed
  // first, and the thread must be joined before the throw because destroying a joinable thread
  // terminates the program.
  auto give_up = [&](const std::string& why) {
    kill(client, SIGKILL);
    reader.join();
    waitpid(client, nullptr, 0);
    throw std::runtime_error("live: " + why + " (see " + err_path + ")");
  };
  Clock::time_point t0{};
  // 15000 tries with 2 ms of sleep between them give the client at least 30 s to start.
  for (int tries = 0; tries < 15000 && t0 == Clock::time_point{}; ++tries) {
    if (live) {
      std::ifstream e(err_path);
      std::string text((std::istreambuf_iterator<char>(e)), {});
      if (text.find("capturing ") != std::string::npos) t0 = Clock::now();
    } else {
      std::lock_guard<std::mutex> lock(mutex);
      // Copies the zero time point as long as ready has not been read, which keeps the loop going.
      t0 = ready_at;
    }
    if (t0 == Clock::time_point{}) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (t0 == Clock::time_point{}) give_up("the client did not start");

  std::vector<Played> played;
  std::vector<pid_t> players;
  for (const Cue& c : cues) {
    const double end = speech_end(c.clip->samples);
    if (!live) {
      played.push_back({c.source, c.at, c.at + end});
      continue;
    }
    // A cue whose time has passed is started at once, and its measured start is what counts.
    std::this_thread::sleep_until(t0 + std::chrono::microseconds(static_cast<long long>(c.at * 1e6)));
    double at;
    if (c.source == "system") {
      // Read just before the player is launched, so the time the player needs to start is part of
      // the latency.
      at = seconds(Clock::now() - t0);
      players.push_back(server.play(s.clips_dir + "/" + c.clip->file));
    } else {
      at = seconds(feed->say(c.clip->samples) - t0);
    }
    played.push_back({c.source, at, at + end});
  }
  std::this_thread::sleep_until(t0 + std::chrono::microseconds(static_cast<long long>(s.seconds * 1e6)));
  // Read before the client is told to stop, while both processes can still be looked up.
  const double end_cpu_client = cpu_seconds(client), end_cpu_service = cpu_seconds(first_child(client));
  const auto stopped = Clock::now();
  // A capture is stopped; a file ends by itself.
  if (live) kill(client, SIGINT);
  // Returns at the end of the client's output, so sentences that arrive after the stop are in
  // events too.
  reader.join();
  // A client stopped by SIGINT has to catch it and exit with 0: death by the signal counts as a
  // failure like any other status.
  int status = 0;
  waitpid(client, &status, 0);
  for (pid_t p : players) testkit::SoundServer::wait_played(p);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("live: the client failed (see " + err_path + ")");

  RunFigures f;
  f.played = played.size();
  f.live_seconds = seconds(stopped - ready_at);
  f.client_cpu = end_cpu_client - ready_cpu_client;
  f.service_cpu = end_cpu_service - ready_cpu_service;
  // Each clip's latency: from the end of its speech to the arrival of the
  // last sentence of its source that overlaps it.
  for (const Played& p : played) {
    // A pointer into events stays valid here because nothing is added after the join.
    const Arrived* last = nullptr;
    for (const Arrived& a : events) {
      if (a.event.value("type", "") != "sentence" || a.event["source"] != p.source) continue;
      const double from = a.event["startedAtSample"].get<double>() / kSampleRate;
      const double to = a.event["endedAtSample"].get<double>() / kSampleRate;
      // Both spans are half open, and a later match replaces an earlier one. For a clip from 1.0
      // to 3.2, sentences at 1.1 - 2.0 and 2.4 - 3.3 both overlap, and the second to arrive is
      // kept.
      if (from < p.to && to > p.from) last = &a;
    }
    if (!last) continue;
    ++f.recognised;
    const double arrived = seconds(last->at - t0);
    // With speech ending at 4.0, speech-end read at 4.6 and the sentence at 4.9, the latency is
    // 0.9 s, split below into 0.6 and 0.3.
    f.latency.push_back(arrived - p.to);
    // Split at the speech-end that closed the sentence's utterance: before it
    // the closing silence, the capture and detection; after it recognition.
    for (const Arrived& a : events) {
      if (a.event.value("type", "") == "speech-end" && a.event["source"] == p.source &&
          a.event["endedAtSample"] == last->event["finalizedAtSample"]) {
        f.to_speech_end.push_back(seconds(a.at - t0) - p.to);
        f.to_sentence.push_back(arrived - seconds(a.at - t0));
        break;
      }
    }
  }
  return f;
}

}  // namespace

std::string bench_live(const LiveSetup& s, const std::vector<Clip>& all) {
  std::vector<Clip> clips;
  for (const Clip& c : all)
    if (c.file.find("long") == std::string::npos) clips.push_back(c);
  testkit::SoundServer server;
  if (!server.started()) throw std::runtime_error("live: " + server.failure());
  server.use_in_this_process();

  std::ostringstream md;
  md << "\n### 8. Live capture: `varden-asr-transcribe --capture` on a private PulseAudio server, "
     << fmt("%.0f s", s.seconds) << " per run, silence " << kSilenceMs << " ms\n\n"
     << "Side by side in one run: the live capture, and the same audio from recordings sent by the "
        "client at the pace of the clock (`--realtime`, 100 ms blocks), which leaves out only the "
        "capture.\n\n"
     << "| Figure | One source: live | from files | Two sources: live | from files | What it says |\n"
     << "|---|---|---|---|---|---|\n";
  // In the order of the table's columns: live then files for one source, then the same for two.
  RunFigures r[4];
  const char* names[4] = {"one source, live", "one source, from files", "two sources, live",
                          "two sources, from files"};
  for (int i = 0; i < 4; ++i) {
    std::cerr << "[bench] live: " << names[i] << ", " << s.seconds << " s\n";
    r[i] = run(s, clips, i >= 2, i % 2 == 0, server);
  }
  // Calls value once per run, so each row gets its four cells in column order.
  auto row = [&](const std::string& figure, auto value, const std::string& note) {
    md << "| " << figure;
    for (const RunFigures& f : r) md << " | " << value(f);
    md << " | " << note << " |\n";
  };
  auto ms = [](double v) { return fmt("%.0f ms", 1000 * v); };
  row("Clips played / recognised",
      [](const RunFigures& f) { return std::to_string(f.played) + " / " + std::to_string(f.recognised); },
      "a clip counts when a sentence of its source overlaps it");
  row("**Median latency**", [&](const RunFigures& f) { return ms(percentile(f.latency, 50)); },
      "end of the speech in the played audio to its sentence read from the client's output");
  row("**95th percentile**", [&](const RunFigures& f) { return ms(percentile(f.latency, 95)); }, "");
  row("Largest", [&](const RunFigures& f) { return ms(percentile(f.latency, 100)); }, "");
  row("Median, end of speech to `speech-end` read",
      [&](const RunFigures& f) { return ms(percentile(f.to_speech_end, 50)); },
      fmt("the closing silence (%.0f ms), capture in 100 ms blocks, detection", kSilenceMs));
  row("Median, `speech-end` to `sentence` read",
      [&](const RunFigures& f) { return ms(percentile(f.to_sentence, 50)); },
      "recognition, and the wait behind utterances queued before");
  // Scales to 60 s: 3 s of processor time over 30 s gives 6.0 s. A run of no length gives 0
  // instead of a division by zero.
  auto per_minute = [](double cpu, double live) { return fmt("%.1f s", live > 0 ? cpu * 60 / live : 0); };
  row("CPU per minute of audio, client",
      [&](const RunFigures& f) { return per_minute(f.client_cpu, f.live_seconds); },
      "user + system time, from `ready` to the stop (live) or the end of the audio (files)");
  row("CPU per minute of audio, service",
      [&](const RunFigures& f) { return per_minute(f.service_cpu, f.live_seconds); }, "detectors and recognition");
  return md.str();
}

}  // namespace bench

#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bench {

// How the audio of a run is handed to the service.
enum class Pace {
  kFlat,      // as fast as the pipe takes it (only for audio without speech)
  kBounded,   // as fast as the service takes it, kept within the backlog limits
  kRealTime,  // each block sent when its last sample is due on the wall clock
  kLockstep,  // each block sent once the progress event of the message before it has been read
};

struct StreamPlan {
  std::vector<std::string> names;                    // sources, in init order
  std::vector<const std::vector<int16_t>*> audio;    // one per name
  int block_samples = 16000;
  Pace pace = Pace::kBounded;
  // kBounded: no block is sent that ends more than this far past the
  // service's processedThroughSample, nor while more segments than this wait.
  // Waiting segments all lie in that span, so with two sources 2 x 28 s stays
  // under the 60 s backlog limit, and 28 s exceeds the 25 s segment cut, so
  // an open utterance can never stall the stream.
  double max_ahead_seconds = 28.0;
  int max_pending_segments = 8;
  bool sample_memory = false;  // read VmRSS/VmHWM every 50 ms
  // Read the child's processor time (all its threads, from the kernel) when
  // the first audio line is written and once the progress event of the last
  // audio line has been read.
  bool measure_cpu = false;
  // Ask for provisional text in init ("partialResults").
  bool partial_results = false;
  // Quiet audio of one source only: after every `burst_blocks` blocks, wait until the
  // service has run the detector over everything sent, note how long that
  // burst took, then call `between_bursts` while the service sits idle.
  size_t burst_blocks = 0;
  std::function<void()> between_bursts;
};

struct Sentence {
  std::string source;
  uint64_t started = 0, ended = 0, finalized = 0;
  std::string text;
  double received = 0;  // seconds since spawn
};

struct MemorySample {
  double t = 0;
  long rss_kb = 0, hwm_kb = 0;
  uint64_t processed_through = 0;  // stream position of the latest progress
};

struct RunResult {
  // Seconds since the child was spawned.
  double ready = 0, first_audio = 0, done = 0, exited = 0;
  bool ok = false;  // `done` seen and exit status 0
  std::string error;
  std::vector<Sentence> sentences;
  size_t progress_events = 0, messages = 0, speech_starts = 0;
  std::vector<std::vector<double>> block_sent;  // per source, per block: write completed
  std::vector<double> end_source_sent;          // per source
  std::vector<MemorySample> memory;
  std::vector<double> burst_seconds;  // first block written to its last block's progress read
  std::vector<double> progress_read;  // every progress event, when it was read
  // With measure_cpu: the child's processor seconds over the audio (see StreamPlan).
  double cpu_seconds = -1;
  // Every event but progress, as parsed, with when it was read.
  struct Event {
    double t = 0;
    std::string line;
  };
  std::vector<Event> events;
};

// Spawns `binary` with `args`, sends init, the audio of `plan`, end-source for
// every source and closes its input; collects the events until it exits.
// The child's standard error goes to `stderr_path`.
RunResult run_service(const std::string& binary, const std::vector<std::string>& args,
                      const StreamPlan& plan, const std::string& stderr_path);

// Runs a command to its end with its standard output captured; returns the
// wall time in seconds, or a negative value when it failed.
double run_command(const std::vector<std::string>& argv, std::string& out,
                   const std::string& stderr_path);

// A command run to its end with its standard output thrown away, its peak
// resident memory (VmHWM, sampled every 20 ms from /proc) and wall time.
struct CommandRun {
  bool ok = false;  // exit status 0
  double wall = 0;
  long hwm_kb = 0;
};
CommandRun run_command_measured(const std::vector<std::string>& argv, const std::string& stderr_path);

// Builds the audio line of one block.
std::string audio_line(const std::string& source, uint64_t sequence, uint64_t start,
                       const int16_t* samples, size_t count);

}  // namespace bench

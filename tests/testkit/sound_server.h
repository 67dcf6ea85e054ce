#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace testkit {

// A private PulseAudio server for one test, in a temporary folder of its
// own: "speakers", a null sink whose monitor "speakers.monitor" is the
// system audio, and "mic", a pipe source (16 kHz mono s16) fed through the
// FIFO microphone_fifo(). Both are the defaults. Nothing else on the
// machine can reach it or be reached by it. The destructor stops it by its
// PID and removes the folder.
class SoundServer {
 public:
  static constexpr const char* kSpeakers = "speakers";
  static constexpr const char* kMonitor = "speakers.monitor";
  static constexpr const char* kMicrophone = "mic";

  // Starts the server and waits until it answers. started() is false, and
  // failure() says why, when it cannot be started (no pulseaudio installed).
  SoundServer();
  ~SoundServer();
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  bool started() const { return pid_ > 0; }
  const std::string& failure() const { return failure_; }

  // What a client of this server needs in its environment.
  std::map<std::string, std::string> env() const;
  // The same for clients in this process (the PulseAudio library reads it).
  void use_in_this_process() const;
  const std::string& microphone_fifo() const { return fifo_; }

  // Starts paplay on `wav` into the speakers (or the sink named); wait_played
  // reaps it and returns its exit status.
  pid_t play(const std::string& wav, const std::string& sink = kSpeakers) const;
  static int wait_played(pid_t player);
  // Starts parec recording the speakers' monitor (or the monitor named) as
  // raw 16 kHz mono s16 into `path` (a file or a FIFO), `latency_ms` at a
  // time; stop it with stop_recording.
  pid_t record_monitor(const std::string& path, int latency_ms, const std::string& monitor = kMonitor) const;
  static void stop_recording(pid_t recorder);
  // Runs pactl with `args` against this server; its exit status.
  int pactl(const std::vector<std::string>& args) const;
  // Another microphone (a pipe source named `name`, fed through the FIFO
  // returned) or another pair of speakers (a null sink, whose monitor is
  // `name`.monitor, delivering steadily when this returns); not the defaults. The module's index, for unloading it,
  // goes to `module`. Empty / false when the server refuses.
  std::string add_microphone(const std::string& name, int* module = nullptr) const;
  bool add_speakers(const std::string& name, int* module = nullptr) const;

  // The server's process, for stopping it (SIGSTOP) and going on (SIGCONT).
  pid_t pid() const { return pid_; }
  // Ends the server at once (SIGKILL), as a crash does, and starts it again
  // on the same socket with the same devices; started() says whether it
  // came back.
  void crash();
  bool restart();

 private:
  bool start();
  bool warm_up(const std::string& monitor) const;
  int load_module(const std::vector<std::string>& args) const;
  pid_t spawn(const std::string& program, const std::vector<std::string>& args,
              const std::string& output) const;

  std::string dir_, socket_, fifo_, failure_;
  pid_t pid_ = -1;
};

}  // namespace testkit

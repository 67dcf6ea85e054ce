/*
 * Runs a private pulseaudio process in a temporary folder and drives it through the command-line
 * programs pactl, paplay and parec. Every process goes through spawn, which points it at this
 * server by environment alone, and is collected by reap_within, so each wait has a deadline.
 * Starting means writing a config, launching the server, polling until it answers, then recording
 * a monitor until sound flows. The folder holds the socket, FIFOs, logs and config; it outlives a
 * crash and restart and goes away with the object.
 */
#include "testkit/sound_server.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

extern char** environ;

namespace testkit {
namespace {

// Exit status of a reaped child, or -1 when a signal ended it.
int status_of(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1; }

// Waits up to `ms` for `pid` to exit; true when it has been reaped.
bool reap_within(pid_t pid, int ms, int* status = nullptr) {
  // Polls every 10 ms, first without sleeping, so `ms` = 0 is a plain check; 50 gives six checks
  // and five sleeps.
  for (int waited = 0;; waited += 10) {
    int raw = 0;
    const pid_t r = waitpid(pid, &raw, WNOHANG);
    if (r == pid) {
      if (status) *status = status_of(raw);
      return true;
    }
    // A waitpid error means there is no such child left to wait for, which counts as gone.
    // `status` is not written then, so callers set it to -1 beforehand.
    if (r < 0 || waited >= ms) return r < 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

SoundServer::SoundServer() {
  // A short path: the server's socket path must fit a socket address.
  std::string pattern = (std::filesystem::temp_directory_path() / "varden-pulse-XXXXXX").string();
  // mkdtemp writes the name it chose into `pattern`. On failure dir_ stays empty, which tells the
  // destructor that there is no folder to remove.
  if (!mkdtemp(pattern.data())) {
    failure_ = std::string("cannot make a temporary folder: ") + std::strerror(errno);
    return;
  }
  dir_ = pattern;
  socket_ = dir_ + "/native";
  fifo_ = dir_ + "/mic.fifo";
  std::filesystem::create_directories(dir_ + "/runtime");
  start();
}

bool SoundServer::start() {
  const std::string config = dir_ + "/server.pa";
  // A FIFO left by a killed server would pass the existence check below before the new server has
  // made its own.
  std::filesystem::remove(fifo_);
  std::ofstream(config)
      << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket_ << "\n"
      << "load-module module-null-sink sink_name=" << kSpeakers
      << " rate=48000 channels=2 sink_properties=device.description=Speakers\n"
      << "load-module module-pipe-source source_name=" << kMicrophone << " file=" << fifo_
      << " format=s16le rate=16000 channels=1 source_properties=device.description=Microphone\n"
      << "set-default-sink " << kSpeakers << "\n"
      << "set-default-source " << kMicrophone << "\n";
  // A high priority where the system allows it (a raised nice level, as a
  // desktop's sound server has), so that a machine busy with other work
  // does not starve the server of the processor time its timing needs;
  // elsewhere it runs as it is.
  pid_ = spawn("pulseaudio",
               {"-n", "-F", config, "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                "--realtime=no", "--high-priority=yes", "--log-target=stderr"},
               dir_ + "/server.log");
  if (pid_ <= 0) {
    failure_ = "cannot start pulseaudio";
    pid_ = -1;
    return false;
  }
  // Up to 100 tries with 50 ms between them, about 5 s plus the time pactl takes. The socket and
  // FIFO are checked first, so pactl is launched only once both exist.
  for (int tries = 0; tries < 100; ++tries) {
    if (reap_within(pid_, 0)) break;  // it has exited already
    if (access(socket_.c_str(), F_OK) == 0 && access(fifo_.c_str(), F_OK) == 0 &&
        pactl({"info"}) == 0) {
      if (warm_up(kMonitor)) return true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::ifstream log(dir_ + "/server.log");
  std::string text((std::istreambuf_iterator<char>(log)), {});
  failure_ = "pulseaudio did not start: " + text.substr(0, 2000);
  kill(pid_, SIGKILL);
  reap_within(pid_, 2000);
  // started() reads this value, and the destructor and crash() signal nothing once it is -1.
  pid_ = -1;
  return false;
}

void SoundServer::crash() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  reap_within(pid_, 3000);
  pid_ = -1;
}

// The config is written anew with the default devices only, so modules added through
// add_microphone or add_speakers do not come back.
bool SoundServer::restart() {
  crash();
  // A killed server leaves its socket behind; the new one makes its own.
  std::filesystem::remove(socket_);
  return start();
}

int SoundServer::load_module(const std::vector<std::string>& args) const {
  const std::string out = dir_ + "/load-module.out";
  // spawn appends to its output file, so without this the read below would find the index printed
  // by an earlier call.
  std::filesystem::remove(out);
  std::vector<std::string> all{"load-module"};
  all.insert(all.end(), args.begin(), args.end());
  const pid_t pid = spawn("pactl", all, out);
  int status = -1;
  if (pid <= 0 || !reap_within(pid, 10000, &status) || status != 0) return -1;
  int index = -1;
  std::ifstream(out) >> index;
  return index;
}

std::string SoundServer::add_microphone(const std::string& name, int* module) const {
  const std::string fifo = dir_ + "/" + name + ".fifo";
  const int index = load_module({"module-pipe-source", "source_name=" + name, "file=" + fifo, "format=s16le",
                                 "rate=16000", "channels=1", "source_properties=device.description=" + name});
  if (module) *module = index;
  return index >= 0 ? fifo : "";
}

bool SoundServer::add_speakers(const std::string& name, int* module) const {
  const int index = load_module({"module-null-sink", "sink_name=" + name, "rate=48000", "channels=2",
                                 "sink_properties=device.description=" + name});
  if (module) *module = index;
  return index >= 0 && warm_up(name + ".monitor");
}

bool SoundServer::warm_up(const std::string& monitor) const {
  // A new null sink renders its first two seconds in one go, so its monitor
  // is silent that long; the tests start once it delivers audio steadily.
  const std::string recorded = dir_ + "/warm-up.raw";
  // Data from an earlier warm-up would make the size check succeed at once.
  std::filesystem::remove(recorded);
  const pid_t recorder = record_monitor(recorded, 100, monitor);
  bool running = false;
  for (int tries = 0; tries < 100 && !running; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::error_code ignored;
    // file_size reports an error as the largest possible value, which is above 0, so a file not
    // yet there has to be ruled out first.
    running = std::filesystem::exists(recorded) && std::filesystem::file_size(recorded, ignored) > 0;
  }
  stop_recording(recorder);
  return running;
}

SoundServer::~SoundServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // A server paused with SIGSTOP does not act on SIGTERM until it is continued; SIGKILL ends it
    // even so.
    if (!reap_within(pid_, 3000)) {
      kill(pid_, SIGKILL);
      reap_within(pid_, 3000);
    }
  }
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

std::map<std::string, std::string> SoundServer::env() const {
  return {{"PULSE_SERVER", "unix:" + socket_},
          {"PULSE_RUNTIME_PATH", dir_ + "/runtime"},
          {"XDG_RUNTIME_DIR", dir_ + "/runtime"},
          // No cookie or client settings from the user's home.
          {"PULSE_COOKIE", dir_ + "/cookie"},
          {"PULSE_CLIENTCONFIG", dir_ + "/client.conf"}};
}

void SoundServer::use_in_this_process() const {
  for (const auto& [key, value] : env()) setenv(key.c_str(), value.c_str(), 1);
}

// Returns the child's PID without waiting for it, or -1 when fork fails. A program that cannot be
// executed still gives a PID and shows up later as exit status 127.
pid_t SoundServer::spawn(const std::string& program, const std::vector<std::string>& args,
                         const std::string& output) const {
  // Everything the child needs is made before fork: a test may run threads.
  std::vector<std::string> env_text;
  const auto overrides = env();
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string key = entry.substr(0, entry.find('='));
    // Inherited entries that env() replaces are left out, so that no variable appears twice with
    // different values.
    if (!overrides.count(key)) env_text.push_back(entry);
  }
  for (const auto& [key, value] : overrides) env_text.push_back(key + "=" + value);
  std::vector<char*> envp;
  // These pointers refer into env_text, so it must be complete by now: growing it could move the
  // strings.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in, 0);
    // The copies dup2 makes do not carry O_CLOEXEC, so the program keeps its standard streams
    // while the original descriptors close on exec.
    dup2(out, 1);
    dup2(out, 2);
    execvpe(program.c_str(), argv.data(), envp.data());
    // _exit skips the exit handlers and stdio buffers copied from the test process, which must not
    // run or be flushed twice.
    _exit(127);
  }
  if (out >= 0) close(out);
  if (in >= 0) close(in);
  return pid;
}

pid_t SoundServer::play(const std::string& wav, const std::string& sink) const {
  return spawn("paplay", {"--device=" + sink, "--latency-msec=50", wav},
               dir_ + "/paplay.log");
}

pid_t SoundServer::record_monitor(const std::string& path, int latency_ms, const std::string& monitor) const {
  return spawn("parec", {"--device=" + monitor, "--latency-msec=" + std::to_string(latency_ms),
                         "--format=s16le", "--rate=16000", "--channels=1", path},
               dir_ + "/parec.log");
}

void SoundServer::stop_recording(pid_t recorder) {
  // kill treats 0 and -1 as whole groups of processes, so the PID of a failed spawn must not reach
  // it.
  if (recorder <= 0) return;
  kill(recorder, SIGKILL);
  reap_within(recorder, 2000);
}

int SoundServer::wait_played(pid_t player) {
  // Stays -1 when the player is still running after 60 s; a player ended by a signal gives -1 too.
  int status = -1;
  reap_within(player, 60000, &status);
  return status;
}

// Gives -1 when pactl cannot be forked, is ended by a signal or takes longer than 10 s, in which
// case it is killed; otherwise its own exit status, 0 for success.
int SoundServer::pactl(const std::vector<std::string>& args) const {
  const pid_t pid = spawn("pactl", args, dir_ + "/pactl.log");
  if (pid <= 0) return -1;
  int status = -1;
  if (!reap_within(pid, 10000, &status)) {
    kill(pid, SIGKILL);
    reap_within(pid, 1000);
  }
  return status;
}

}  // namespace testkit

/*
 * Times client and whisper-cli runs on ever fewer processors and returns the figures as Markdown.
 * Each measured command passes through run(), which forks it with start(), stamps its output lines
 * as they arrive through a pipe, and reaps it for its exit status and processor time. Two
 * unconfined runs come first because their texts are what later ones are compared with. The rounds
 * then fill one Cell per row and build, the clock-paced runs follow, and the tables are written
 * last from the collected values. A failed reference run throws, while later kills and failures
 * are counted and shown.
 */
#include "bench/shared_processors.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench/audio.h"
#include "bench/numbers.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Reads the affinity mask of the caller, so a bench that is itself confined hands out only what it
// was given. The numbers come out ascending: confined to 4-7 it returns {4, 5, 6, 7}, and the
// first two are then 4 and 5.
std::vector<int> allowed_processors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) throw std::runtime_error("sched_getaffinity failed");
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

// Starts `argv` confined to `cpus` (everything this process may use when
// empty), in a process group of its own so that it can be ended with its
// children; its standard output goes to `out_fd` unless that is negative.
pid_t start(const std::vector<std::string>& argv, const std::vector<int>& cpus, int out_fd,
            const std::string& stderr_path) {
  // The pointers refer to the caller's strings, and execvp needs the closing null. The list is
  // built before the fork because the two-session row forks while a second thread runs, and a
  // child of a threaded process should not allocate memory.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus) CPU_SET(cpu, &set);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    setpgid(0, 0);
    // The affinity is set before the exec so that every thread and child of the program inherits
    // it. If it cannot be set, the child exits with 126 and counts as failed instead of being
    // measured unconfined.
    if (!cpus.empty() && sched_setaffinity(0, sizeof set, &set) != 0) _exit(126);
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = out_fd >= 0 ? out_fd : ::open("/dev/null", O_WRONLY);
    // O_APPEND lets successive and simultaneous runs share one error file without overwriting each
    // other.
    const int err = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(in, 0);
    dup2(out, 1);
    if (err >= 0) dup2(err, 2);
    // The copies on 0 to 2 stay open across the exec; their originals and other inherited
    // descriptors in this range are closed here.
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    execvp(args[0], args.data());
    // Reached only when execvp fails. _exit skips the exit handlers and the stream buffers copied
    // from the parent.
    _exit(127);
  }
  // Both sides set the group, so it exists whichever of the two runs first, and a kill by group
  // soon after the return finds it.
  setpgid(pid, pid);
  return pid;
}

// The processes whose parent is `pid`, from /proc.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> children;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return children;
  while (const dirent* e = readdir(proc)) {
    // Entries that are not processes, such as "meminfo", convert to 0 and are skipped.
    const pid_t p = static_cast<pid_t>(std::atoi(e->d_name));
    if (p <= 0) continue;
    std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
    std::string text;
    std::getline(stat, text);
    // pid (name) state ppid ...: the name may hold spaces and parentheses.
    const size_t close = text.rfind(')');
    // A process that ended after it was listed leaves `text` empty, so no parenthesis is found and
    // it is passed over.
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    if (rest >> state >> parent && parent == pid) children.push_back(p);
  }
  closedir(proc);
  return children;
}

// Kills the process group of `pid` and every process started under it: the
// client starts the service in a group of its own, and a service left behind
// would go on recognising on the processors of the runs that follow.
void kill_tree(pid_t pid) {
  // Breadth-first: the list grows while it is walked, hence the index. It must be complete before
  // the first kill, since the children of a dead process get another parent and could no longer be
  // found through it.
  std::vector<pid_t> all = {pid};
  for (size_t i = 0; i < all.size(); ++i) {
    for (pid_t child : children_of(all[i])) all.push_back(child);
  }
  for (pid_t p : all) {
    const pid_t group = getpgid(p);
    // The group is skipped when it is the bench's own, which would end the bench too, or when the
    // process is already gone and getpgid returns -1.
    if (group > 0 && group != getpgrp()) kill(-group, SIGKILL);
    kill(p, SIGKILL);
  }
}

struct Line {
  double t;  // seconds since the start
  std::string text;
};

struct Run {
  bool ok = false;      // exit status 0
  bool killed = false;  // still running at the limit
  double wall = 0;
  double cpu = -1;  // user + system time of the process and the children it waited for
  std::vector<Line> lines;
};

// Runs a command to its end (or to the limit) and collects its output lines.
Run run(const std::vector<std::string>& argv, const std::vector<int>& cpus, double limit,
        const std::string& stderr_path) {
  int pipe_fds[2];
  // The read below sees the end of file only once every copy of the write end is closed. The
  // parent therefore drops its copy right after the start, and O_CLOEXEC keeps the pipe out of
  // programs executed from another thread.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const Clock::time_point t0 = Clock::now();
  const pid_t pid = start(argv, cpus, pipe_fds[1], stderr_path);
  ::close(pipe_fds[1]);
  Run r;
  std::string partial;
  char buf[65536];
  for (;;) {
    const double left = limit - since(t0);
    if (left <= 0) {
      r.killed = true;
      kill_tree(pid);
      break;
    }
    pollfd p{pipe_fds[0], POLLIN, 0};
    // Waits for the time left but at most about a second. The added millisecond keeps the last
    // fraction from becoming a zero timeout that would spin: 0.25 s left gives 251 ms, 0.0004 s
    // gives 1 ms. A timeout or an interrupted poll goes back to the limit check.
    if (poll(&p, 1, static_cast<int>(std::min(left, 1.0) * 1000) + 1) <= 0) continue;
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n <= 0) break;
    const double t = since(t0);
    partial.append(buf, static_cast<size_t>(n));
    // One read may bring several lines, which then share one time, or only part of a line, which
    // waits in `partial` for the next read. The newline is not kept.
    for (size_t nl; (nl = partial.find('\n')) != std::string::npos; partial.erase(0, nl + 1)) {
      r.lines.push_back({t, partial.substr(0, nl)});
    }
  }
  ::close(pipe_fds[0]);
  int status = 0;
  rusage usage{};
  // Repeats when a signal interrupts the wait. wait4 reports the usage of this child alone, so two
  // runs side by side do not mix their processor times; a killed child is reaped here as well.
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  r.wall = since(t0);
  r.ok = !r.killed && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  // A killed run keeps -1, which keeps its cut-off processor time out of the medians.
  if (!r.killed) {
    r.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  }
  return r;
}

// The sentences of the client's jsonl output (every event the service wrote).
struct Session {
  std::vector<std::string> texts;
  double ready = -1;             // when `ready` was read, seconds since the start
  std::vector<double> latency;   // per sentence: read, past the moment its last sample was due
};

Session session_of(const Run& r) {
  Session s;
  for (const Line& l : r.lines) {
    // With exceptions turned off, a line that is not JSON gives a discarded value, which is no
    // object and is skipped.
    const nlohmann::json e = nlohmann::json::parse(l.text, nullptr, false);
    if (!e.is_object() || !e.contains("type")) continue;
    if (e["type"] == "ready") s.ready = l.t;
    if (e["type"] != "sentence") continue;
    s.texts.push_back(e.value("text", ""));
    if (s.ready >= 0) {
      // With `ready` read at 1.5 s and an end at sample 48000, the last sample is due at 4.5 s; a
      // sentence read at 5.2 s has a latency of 0.7 s. This holds only for paced runs: audio fed
      // faster can give negative values. A sentence before `ready` has no reference point and adds
      // only its text.
      const double due = s.ready + static_cast<double>(e.value("endedAtSample", 0)) / kSampleRate;
      s.latency.push_back(l.t - due);
    }
  }
  return s;
}

// Client output is reduced to its sentence texts, as its other events would differ between equal
// runs; whisper-cli output is taken line by line.
std::vector<std::string> texts_of(const Run& r, bool from_client) {
  if (from_client) return session_of(r).texts;
  std::vector<std::string> t;
  for (const Line& l : r.lines) t.push_back(l.text);
  return t;
}

// Keeps every processor of `cpus` busy until stopped.
class Hog {
 public:
  // One worker per processor of `cpus`; the workers inherit the affinity that start() sets.
  Hog(const std::vector<int>& cpus, const std::string& stderr_path)
      : pid_(start({"stress-ng", "--cpu", std::to_string(cpus.size()), "--quiet"}, cpus, -1, stderr_path)) {
    // Its workers are running before the measured run starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ~Hog() {
    // The negative number addresses the whole group that start() created, workers included; the
    // wait then reaps the leader.
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // A copy would signal the same group a second time, when its number may already belong to
  // something else.
  Hog(const Hog&) = delete;
  Hog& operator=(const Hog&) = delete;

 private:
  pid_t pid_;
};

// Chooses how a cell is run and, through the split between kCli and the rest, which program,
// reference text and base row apply.
enum class Kind { kSession, kTwoSessions, kBesideHog, kCli };

struct Row {
  std::string name;
  Kind kind;
  size_t processors;
};

// Results of one row and one build, pooled over the rounds. A two-session row adds two runs per
// round, so 2 rounds give `runs` = 4. `cpu` can hold fewer values than `wall`.
struct Cell {
  std::vector<double> wall, cpu;
  int killed = 0, failed = 0, same_text = 0, runs = 0;
};

}  // namespace

// Needs at least one build, since builds[0] supplies the reference texts.
std::string bench_shared_processors(const SharedProcessorsSetup& s) {
  const std::vector<int> allowed = allowed_processors();
  // `n` must not exceed the number of allowed processors; the callers filter their counts or cap
  // them with min.
  const auto first = [&allowed](size_t n) { return std::vector<int>(allowed.begin(), allowed.begin() + n); };
  const std::string err = s.tmp + "/shared-processors.stderr";
  const auto client_argv = [&s](const Build& b, bool realtime) {
    std::vector<std::string> a = {s.client, "--service", b.service, "--model", s.model, "--vad", s.vad,
                                  "--silence-ms", "500", "--format", "jsonl", "--timeout", "600", "--microphone",
                                  s.source};
    if (realtime) a.push_back("--realtime");
    return a;
  };
  const auto cli_argv = [&s](const Build& b) {
    // The thread count stays at 4 in every row, so on 2 and 1 processors the threads have to
    // share.
    std::vector<std::string> a = {b.cli, "-m", s.model, "-t", "4", "-l", "en", "-nt", "-bs", "1", "-bo", "1", "-nf"};
    for (const auto& clip : s.clips) {
      a.push_back("-f");
      a.push_back(clip);
    }
    return a;
  };

  std::vector<Row> rows;
  // Counts beyond the allowed processors get no row: with 6 allowed, the rows are 4, 2 and 1.
  for (size_t n : {8, 4, 2, 1}) {
    if (n <= allowed.size()) rows.push_back({"one session, " + std::to_string(n) + (n == 1 ? " processor" : " processors"), Kind::kSession, n});
  }
  // On a smaller machine the "four" rows shrink with it, and their labels carry the real number.
  const size_t four = std::min<size_t>(4, allowed.size());
  rows.push_back({"two sessions at once on " + std::to_string(four) + ", each", Kind::kTwoSessions, four});
  rows.push_back({"one session on " + std::to_string(four) + ", beside `stress-ng --cpu " + std::to_string(four) +
                      "` on the same " + std::to_string(four),
                  Kind::kBesideHog, four});
  for (size_t n : {8, 4, 2, 1}) {
    if (n <= allowed.size()) rows.push_back({"whisper-cli, " + std::to_string(n) + (n == 1 ? " processor" : " processors"), Kind::kCli, n});
  }

  const double load0 = load_average();
  // The texts every run must give: this build's, unconfined.
  std::cerr << "[bench] shared processors: unconfined reference runs\n";
  const Run ref_session = run(client_argv(s.builds[0], false), {}, s.limit_seconds, err);
  const Run ref_cli = run(cli_argv(s.builds[0]), {}, s.limit_seconds, err);
  // Without both references the same-text counts would mean nothing, so the bench stops before the
  // long part.
  if (!ref_session.ok || !ref_cli.ok) throw std::runtime_error("shared processors: a reference run failed; see " + err);
  const std::vector<std::string> want_session = texts_of(ref_session, true), want_cli = texts_of(ref_cli, false);

  // Indexed by row, then by build number, not by the turn a build took.
  std::vector<std::vector<Cell>> cells(rows.size(), std::vector<Cell>(s.builds.size()));
  std::vector<double> loads;
  for (int round = 0; round < s.rounds; ++round) {
    for (size_t i = 0; i < rows.size(); ++i) {
      const Row& row = rows[i];
      for (size_t k = 0; k < s.builds.size(); ++k) {
        // With three builds, round 0 runs 0, 1, 2 and round 1 runs 2, 1, 0, so no build keeps the
        // favourable place when the machine's speed drifts.
        const size_t b = round % 2 == 0 ? k : s.builds.size() - 1 - k;
        const Build& build = s.builds[b];
        const std::vector<int> cpus = first(row.processors);
        const bool from_client = row.kind != Kind::kCli;
        std::vector<Run> runs;
        if (row.kind == Kind::kTwoSessions) {
          Run other;
          // `other` is written by the second thread and may be read only after the join.
          std::thread second([&] { other = run(client_argv(build, false), cpus, s.limit_seconds, err); });
          runs.push_back(run(client_argv(build, false), cpus, s.limit_seconds, err));
          second.join();
          runs.push_back(std::move(other));
        } else if (row.kind == Kind::kBesideHog) {
          // Lives until the end of this branch, so the processors are free again before the next
          // run.
          Hog hog(cpus, err);
          runs.push_back(run(client_argv(build, false), cpus, s.limit_seconds, err));
        } else {
          runs.push_back(run(from_client ? client_argv(build, false) : cli_argv(build), cpus, s.limit_seconds, err));
        }
        Cell& cell = cells[i][b];
        for (const Run& r : runs) {
          ++cell.runs;
          // A killed run counts as exactly the limit, leaving out the time the kill took.
          cell.wall.push_back(r.killed ? s.limit_seconds : r.wall);
          if (r.cpu >= 0) cell.cpu.push_back(r.cpu);
          cell.killed += r.killed;
          cell.failed += !r.ok && !r.killed;
          // The whole lists are compared, so one changed, lost or reordered text makes a run
          // differ; killed and failed runs are not counted as equal.
          cell.same_text += r.ok && texts_of(r, from_client) == (from_client ? want_session : want_cli);
        }
        std::cerr << "[bench]   round " << round + 1 << ", " << build.name << ", " << row.name << ": "
                  << fmt("%.2f s", runs[0].wall) << (runs[0].killed ? " (killed)" : "") << "\n";
      }
    }
    loads.push_back(load_average());
  }

  // At the pace of the clock on 2 processors, as a live capture would feed it.
  struct Live {
    Run run;
    Session session;
  };
  std::vector<Live> live;
  const size_t two = std::min<size_t>(2, allowed.size());
  for (const Build& build : s.builds) {
    std::cerr << "[bench]   " << build.name << ", at the pace of the clock on " << two << " processors\n";
    Live l;
    // A paced run lasts at least as long as its audio, so that length is added to the limit: 60 s
    // of audio under a 150 s limit gives 210 s.
    l.run = run(client_argv(build, true), first(two), s.limit_seconds + read_wav(s.source).size() / kSampleRate, err);
    l.session = session_of(l.run);
    live.push_back(std::move(l));
  }
  const double audio_seconds = static_cast<double>(read_wav(s.source).size()) / kSampleRate;

  std::ostringstream md;
  md << "\n### 11. Shared processors: fewer processors than threads, side by side with ";
  for (size_t b = 1; b < s.builds.size(); ++b) md << (b > 1 ? ", " : "") << s.builds[b].name;
  if (s.builds.size() == 1) md << "nothing (no --baseline)";
  md << "\n\nOne source of " << fmt("%.1f s", audio_seconds)
     << " through `varden-asr-transcribe --microphone` (as fast as the service takes it), and whisper-cli with `-t 4` "
        "and our decoding on the "
     << s.clips.size()
     << " short clips in one process, each run confined to the first processors this process may use (its "
        "affinity, set before the exec). "
     << s.rounds
     << " rounds; in each, every row runs once per build, the builds taking turns, the order swapped every round. "
        "Wall time from start to exit (models loaded included), median over the rounds; processor time is user + "
        "system of the client and the service it waited for (of whisper-cli alone in its rows). A run still going "
        "after "
     << fmt("%.0f s", s.limit_seconds) << " is killed and counted as that long (\">\").\n\n";
  md << "| Run |";
  for (const Build& b : s.builds) md << " " << b.name << ": wall | CPU | / 4 processors | same text |";
  md << "\n|---|";
  for (size_t b = 0; b < s.builds.size(); ++b) md << "---|---|---|---|";
  md << "\n";
  // Finds the row that the ratio column divides by. It returns rows.size() when there is none:
  // with 3 processors allowed, `four` is 3 while the single-session rows are 2 and 1, and the
  // ratio stays blank.
  const auto four_row = [&rows, four](Kind kind) {
    for (size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].kind == kind && rows[i].processors == four) return i;
    }
    return rows.size();
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    md << "| " << rows[i].name << " |";
    const size_t base = four_row(rows[i].kind == Kind::kCli ? Kind::kCli : Kind::kSession);
    for (size_t b = 0; b < s.builds.size(); ++b) {
      const Cell& c = cells[i][b];
      const double wall = median(c.wall);
      // Once a run was killed, the true times are longer than those recorded, so both the median
      // and the ratio are marked.
      const std::string more = c.killed ? "> " : "";
      md << " " << more << fmt("%.2f s", wall) << " | " << (c.cpu.empty() ? "-" : fmt("%.1f s", median(c.cpu)))
         << " | ";
      // A median of 12 s against 8 s in the base row prints 1.50; the base row itself prints 1.00.
      if (base < rows.size()) md << more << fmt("%.2f", wall / median(cells[base][b].wall));
      md << " | " << c.same_text << " / " << c.runs << (c.failed ? " (" + std::to_string(c.failed) + " failed)" : "")
         << " |";
    }
    md << "\n";
  }
  md << "\n\"Same text\": runs whose sentences (whisper-cli: output lines) equal those of this build run unconfined.\n";

  md << "\nAt the pace of the clock (`--realtime`, 100 ms blocks) on " << two << " processors, the same source:\n\n"
     << "| Build | Finished | Sentences | Latency median / max | Exit after the audio's end | CPU |\n"
     << "|---|---|---|---|---|---|\n";
  for (size_t b = 0; b < s.builds.size(); ++b) {
    const Live& l = live[b];
    // Time from the due end of the audio to the exit: a wall time of 63.5 s, `ready` at 2 s and 60
    // s of audio give 1.5 s. It is negative, and printed as "-", without a `ready` or when the run
    // ended before its audio would have.
    const double lag = l.session.ready >= 0 ? l.run.wall - l.session.ready - audio_seconds : -1;
    md << "| " << s.builds[b].name << " | "
       << (l.run.ok ? "yes" : l.run.killed ? "no, killed at the limit" : "no, the session failed") << " | "
       << l.session.texts.size() << " of " << want_session.size() << " | "
       << (l.session.latency.empty() ? "-"
                                     : fmt("%.2f s", median(l.session.latency)) + " / " +
                                           fmt("%.2f s", *std::max_element(l.session.latency.begin(),
                                                                           l.session.latency.end())))
       << " | " << (lag >= 0 ? fmt("%.2f s", lag) : "-") << " | " << (l.run.cpu >= 0 ? fmt("%.1f s", l.run.cpu) : "-")
       << " |\n";
  }
  md << "\nLatency: a sentence read from the client, past the moment the last sample of its utterance was due "
        "(`ready` read plus its `endedAtSample` at 16 kHz); it includes the closing silence of 500 ms.\n";
  md << "\nLoad average before / after each round / at the end: " << fmt("%.1f", load0);
  for (double l : loads) md << " / " << fmt("%.1f", l);
  md << " / " << fmt("%.1f", load_average()) << ".\n";
  return md.str();
}

}  // namespace bench

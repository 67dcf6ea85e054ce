/*
 * Writes a Python script to disk and follows the process that runs it through small note files.
 * The caller launches the program itself; the wait functions then poll for the script's notes and
 * read process ids from them. The leader's id is known after either wait succeeds, the child's
 * only after the input has closed. Until then the ids are 0 and count as not running, so the final
 * wait would return at once if called too early.
 */
#include "testkit/held_service.h"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace testkit {
namespace {

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Waits until `path` exists; every note is written under another name and
// renamed into place, so it is whole once it is there.
bool wait_for_file(const std::string& path, int timeout_seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Alive and not a zombie waiting to be reaped.
bool running(pid_t pid) {
  // Signal 0 only tests for existence. Zero and negative ids are refused first because kill would
  // take them as process groups.
  if (pid <= 0 || kill(pid, 0) != 0) return false;
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  // The name in parentheses may itself hold spaces or ')', so the last ')' is the anchor: in "42
  // (sleep) S 1" the state S stands two characters after it.
  const size_t end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

// The events are written as the service writes them: compact, keys sorted.
const char* kScript = R"(#!/usr/bin/python3
import json, os, subprocess, sys

here = sys.argv[0] + ".notes"
def note(name, text):
    with open(os.path.join(here, name + ".part"), "w") as f:
        f.write(text)
    os.rename(os.path.join(here, name + ".part"), os.path.join(here, name))
def emit(event):
    print(json.dumps(event, separators=(",", ":"), sort_keys=True), flush=True)

note("started", str(os.getpid()))
arrived, told = {}, {}
for line in sys.stdin:
    m = json.loads(line)
    if m["type"] == "init":
        arrived = {s: 0 for s in m["sources"]}
        emit({"type": "ready", "protocolVersion": 2, "sources": m["sources"]})
    elif m["type"] == "audio":
        arrived[m["source"]] = m["startSample"] + m["sampleCount"]
        emit({"type": "progress", "processedThroughSample": 0,
              "perSource": {s: {"receivedSamples": n, "pendingSamples": 0, "pendingSegments": 0}
                            for s, n in arrived.items()}})
    elif m["type"] == "end-source":
        told[m["source"]] = m["receivedSamples"]
hold = subprocess.Popen(["sleep", "3600"])
note("input-closed", "%d %d %s" % (os.getpid(), hold.pid,
     " ".join("%s %d/%s" % (s, n, told.get(s, "-")) for s, n in sorted(arrived.items()))))
hold.wait()
)";

}  // namespace

HeldService::HeldService(const std::string& dir) : dir_(dir), program_(dir + "/held-service") {
  // Notes left by an earlier run would satisfy a wait at once, so the folder is emptied first.
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(program_ + ".notes");
  std::ofstream(program_) << kScript;
  chmod(program_.c_str(), 0755);
}

HeldService::~HeldService() {
  // The negative id reaches the whole group, provided the launcher made the script a group leader.
  // With leader_ still 0 the call would hit the caller's own group.
  if (leader_ > 0) kill(-leader_, SIGKILL);
}

bool HeldService::wait_started(int timeout_seconds) {
  if (!wait_for_file(program_ + ".notes/started", timeout_seconds)) return false;
  leader_ = std::stoi(read_text(program_ + ".notes/started"));
  return true;
}

bool HeldService::wait_input_closed(int timeout_seconds) {
  if (!wait_for_file(program_ + ".notes/input-closed", timeout_seconds)) return false;
  const std::string note = read_text(program_ + ".notes/input-closed");
  size_t at = 0;
  // For "41 42 mic 1600/1600" the first stoi stops at 2, leaving " 42 mic 1600/1600"; the second
  // stops at 3, and skipping one more space leaves "mic 1600/1600". A source without a told count
  // ends in "/-".
  leader_ = std::stoi(note, &at);
  const std::string rest = note.substr(at);
  child_ = std::stoi(rest, &at);
  received_ = rest.substr(at + 1);
  return true;
}

bool HeldService::holding() const { return running(leader_) && running(child_); }

bool HeldService::wait_gone(int timeout_seconds) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  // Zombies count as gone, so this does not depend on when the parent reaps them.
  while (running(leader_) || running(child_)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace testkit

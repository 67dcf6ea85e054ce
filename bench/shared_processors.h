#pragma once

#include <string>
#include <vector>

namespace bench {

// One build's programs: the service and whisper-cli from the same tree.
struct Build {
  std::string name;  // as the table heads it
  std::string service, cli;
};

struct SharedProcessorsSetup {
  std::string client;  // varden-asr-transcribe, the same for every build
  std::string model, vad;
  std::string source;               // the WAV file every client row transcribes
  std::vector<std::string> clips;   // whisper-cli's files, in one process
  std::vector<Build> builds;        // this build first, then any to compare with
  std::string tmp;
  int rounds = 2;
  double limit_seconds = 150;  // a run still going after this long is killed
};

// The service through the client, and whisper-cli, on fewer processors than
// they have threads: confined to 8, 4, 2 and 1 processors, two sessions at
// once on 4, one beside a processor hog on the same 4, and a session at the
// pace of the clock on 2. Every build takes its turn in each round, the
// order swapped from round to round. Returns the results as a Markdown
// section.
std::string bench_shared_processors(const SharedProcessorsSetup& setup);

}  // namespace bench

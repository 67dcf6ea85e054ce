#pragma once

#include <memory>
#include <string>
#include <vector>

#include "echo/echo_stage.h"
#include "input/audio_source.h"
#include "options.h"
#include "output/recorded_source.h"

namespace varden::transcribe {

// The sources as the session sends them, in files mode and in live capture
// alike: with a system and a microphone source and --echo-cancel on, the
// echo stage between them (the microphone cleaned of the system audio),
// then with --record each source kept as sent, after the stage. The
// sources keep the order they were given in; they must outlive this.
class SessionInputs {
 public:
  // `note` hears the echo stage's notes. Throws std::runtime_error when the
  // recordings cannot be created.
  SessionInputs(const std::vector<AudioSource*>& sources, const Options& options,
                EchoStage::Notify note);

  const std::vector<AudioSource*>& sources() const { return sources_; }
  // The echo stage, when there is one.
  EchoStage* echo_stage() { return echo_.get(); }

 private:
  std::unique_ptr<EchoStage> echo_;
  std::vector<std::unique_ptr<RecordedSource>> recorded_;
  std::vector<AudioSource*> sources_;
};

}  // namespace varden::transcribe

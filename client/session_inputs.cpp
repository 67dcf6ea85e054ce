/*
 * Rewrites a private copy of the source list slot by slot, so the caller's vector stays untouched
 * and every source keeps its index.
 */
#include "session_inputs.h"

#include <algorithm>

namespace varden::transcribe {

SessionInputs::SessionInputs(const std::vector<AudioSource*>& sources, const Options& options,
                             EchoStage::Notify note)
    : sources_(sources) {
  auto named = [&](const char* name) {
    return std::find_if(sources_.begin(), sources_.end(),
                        [&](const AudioSource* s) { return s->name() == name; });
  };
  const auto system = named("system"), microphone = named("microphone");
  if (options.echo_cancel && system != sources_.end() && microphone != sources_.end()) {
    // The stage takes the original sources before the next two lines overwrite their slots; the
    // iterators point into sources_, so nothing may resize it in between.
    echo_ = std::make_unique<EchoStage>(**system, **microphone, EchoSettings{}, std::move(note));
    *system = &echo_->system();
    *microphone = &echo_->microphone();
  }
  if (options.record_dir) recorded_ = RecordedSource::wrap(sources_, *options.record_dir);
}

}  // namespace varden::transcribe

#include "session/transcriber.h"

#include <unistd.h>

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include "session/pcm_encoder.h"
#include "session/service_process.h"

namespace varden::transcribe {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int kProtocolVersion = 2;

std::string init_message(const std::vector<std::string>& names, bool partial_results) {
  json init{{"type", "init"},
            {"protocolVersion", kProtocolVersion},
            {"sampleRate", kServiceSampleRate},
            {"channels", 1},
            {"sampleFormat", "pcm16"},
            {"sessionId", "varden-asr-transcribe-" + std::to_string(getpid())},
            {"sources", names}};
  if (partial_results) init["partialResults"] = true;
  return init.dump();
}

std::string audio_message(const std::string& source, uint64_t sequence, uint64_t start,
                          const int16_t* samples, size_t count) {
  return json{{"type", "audio"},
              {"source", source},
              {"sequence", sequence},
              {"startSample", start},
              {"sampleCount", count},
              {"pcm", encode_pcm16(samples, count)}}
      .dump();
}

std::string end_source_message(const std::string& source, uint64_t received) {
  return json{{"type", "end-source"}, {"source", source}, {"receivedSamples", received}}.dump();
}

}  // namespace

Transcriber::Transcriber(Options options, OutputFile& out, std::ostream& err,
                         bool show_progress)
    : options_(std::move(options)),
      out_(out),
      err_(err),
      writer_(options_.format),
      partial_mode_(partial_mode(options_, output_is_terminal(options_))),
      progress_(err, show_progress),
      pacer_(options_.silence_ms) {
  if (partial_mode_ == PartialMode::kDisplay) partial_display_.emplace(terminal_columns());
}

bool Transcriber::stopped() const { return output_ended_ || error_ || bad_line_ || write_error_; }

void Transcriber::check_output() {
  if (!write_error_ && out_.reader_gone())
    write_error_ = WriteError("cannot write the output: nobody reads it any more", true);
}

Clock::time_point Transcriber::last_sign_of_life() {
  if (!activity_) return last_event_;
  activity_->observe(backlog_.pending_segments > 0, Clock::now());
  return std::max(last_event_, activity_->last_working());
}

int Transcriber::run(const std::vector<AudioSource*>& sources) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const AudioSource* s : sources) names_.push_back(s->name());
    flows_.assign(sources.size(), SourceFlow{});
    recognition_ = RecognitionProgress(sources.size());
    const bool both = std::count(names_.begin(), names_.end(), "system") == 1 &&
                      std::count(names_.begin(), names_.end(), "microphone") == 1;
    if (both && options_.echo_check && options_.format != OutputFormat::jsonl) echo_check_.emplace();
    last_event_ = Clock::now();
  }

  std::string failure;
  std::string ended;
  try {
    ServiceProcess service(options_.service,
                           {options_.model, options_.vad, options_.language,
                            std::to_string(options_.silence_ms), options_.prompt});
    {
      std::lock_guard<std::mutex> lock(mutex_);
      activity_ = std::make_unique<ServiceActivity>(service.pid());
    }
    std::thread reader([&] { read_events(service); });
    try {
      failure = stream(service, sources);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    service.close_input();
    if (failure.empty()) failure = finish();
    bool give_up;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      give_up = !failure.empty() || write_error_ || error_ || bad_line_;
    }
    // A service that missed its answer, or a session that cannot end well,
    // is ended; its output then closes.
    if (give_up) service.kill();
    reader.join();
    if (!give_up && !service.exits_within(options_.timeout_seconds)) {
      failure = "the speech service did not exit within " +
                std::to_string(options_.timeout_seconds) + " s of the end of its output";
      service.kill();
    }
    ended = service.wait();
    std::lock_guard<std::mutex> lock(mutex_);
    activity_.reset();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  progress_.clear();

  std::lock_guard<std::mutex> lock(mutex_);
  auto report = [&](const std::string& message) {
    err_ << "varden-asr-transcribe: " << message << '\n' << std::flush;
    return 1;
  };
  // Once the output is lost nothing else matters; a reader that went away
  // (a closed pipe) ends the client quietly, as other tools do.
  if (write_error_) return write_error_->reader_gone ? 1 : report(write_error_->what());
  if (error_) return report("the speech service reported an error: " + *error_);
  if (bad_line_) return report("the speech service wrote a line that is not an event: " + *bad_line_);
  if (!failure.empty()) return report(failure);
  if (!done_)
    return report("the speech service ended without finishing the session (" +
                  (ended.empty() ? std::string("exit status 0") : ended) + ")");
  if (!ended.empty()) return report("the speech service failed after the session (" + ended + ")");
  try {
    if (echo_check_) {
      for (const auto& [line, event] : echo_check_->flush()) {
        try {
          out_.write(writer_.write(line, event));
        } catch (const json::exception&) {
          return report("the speech service wrote a line that is not an event: " + line);
        }
      }
      const size_t left_out = echo_check_->echoes().size();
      if (left_out > 0)
        err_ << "varden-asr-transcribe: echo check: left out " << left_out
             << (left_out == 1 ? " microphone sentence that repeats" : " microphone sentences that repeat")
             << " the system audio"
             << (options_.format == OutputFormat::json ? " (listed under \"echoes\")" : "")
             << '\n' << std::flush;
      writer_.set_echoes(echo_check_->echoes());
    }
    out_.write(writer_.finish());
    out_.commit();
  } catch (const WriteError& e) {
    return e.reader_gone ? 1 : report(e.what());
  }
  // Audio cut short was transcribed as far as it goes; the output is kept,
  // and the status tells a script that it does not cover the whole input.
  int status = 0;
  for (const AudioSource* s : sources) {
    const std::string why = s->cut_short();
    if (why.empty()) continue;
    err_ << "varden-asr-transcribe: warning: " << why << "\n" << std::flush;
    status = kCutShortStatus;
  }
  return status;
}

std::string Transcriber::finish() {
  const auto timeout = std::chrono::seconds(options_.timeout_seconds);
  const auto input_closed = Clock::now();
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    check_output();
    if (stopped()) return "";
    // Recognition of what is left reports progress as it goes; done comes
    // when it has finished, then the service exits.
    if (Clock::now() - std::max(last_sign_of_life(), input_closed) >= timeout)
      return done_ ? "the speech service did not end its output within " +
                         std::to_string(options_.timeout_seconds) + " s of done"
                   : "the speech service did not answer within " +
                         std::to_string(options_.timeout_seconds) + " s after the last audio";
    changed_.wait_for(lock, std::chrono::milliseconds(200));
  }
}

template <typename Ready, typename Due>
bool Transcriber::wait_for(std::unique_lock<std::mutex>& lock, Ready ready_to_go, Due answer_due,
                           std::string& failure, const std::string& what,
                           std::chrono::steady_clock::time_point wake_by) {
  const auto timeout = std::chrono::seconds(options_.timeout_seconds);
  for (;;) {
    check_output();
    if (stopped()) return false;
    if (ready_to_go()) return true;
    // The service answers every message of the session at once; only
    // recognition may take long, and it reports progress as it goes.
    if (answer_due() && Clock::now() - last_sign_of_life() >= timeout) {
      failure = "the speech service did not answer " + what + " within " +
                std::to_string(options_.timeout_seconds) + " s";
      return false;
    }
    changed_.wait_until(lock, std::min(wake_by, Clock::now() + std::chrono::milliseconds(200)));
  }
}

std::string Transcriber::stream(ServiceProcess& service, const std::vector<AudioSource*>& sources) {
  const int timeout = options_.timeout_seconds;
  std::string failure;
  std::unique_lock<std::mutex> lock(mutex_);
  last_event_ = Clock::now();
  lock.unlock();
  if (!service.write_line(init_message(names_, partial_mode_ != PartialMode::kOff), timeout)) return failure;
  lock.lock();
  if (!wait_for(lock, [&] { return ready_; }, [] { return true; }, failure, "init"))
    return failure;
  lock.unlock();

  // Only this thread changes `sent` and `ended`; the lock is for the pacer,
  // which reads them together with what the reader thread records.
  auto update = [&](size_t i, auto change) {
    std::lock_guard<std::mutex> guard(mutex_);
    change(flows_[i]);
  };
  const size_t block = static_cast<size_t>(options_.block_samples);
  const auto start = Clock::now();
  const size_t n = sources.size();
  std::vector<std::vector<int16_t>> blocks(n, std::vector<int16_t>(block));
  std::vector<size_t> counts(n, 0);
  std::vector<uint64_t> sequence(n, 0), received(n, 0);
  std::vector<bool> exhausted(n, false), ended(n, false);
  for (uint64_t position = 0;; position += block) {
    // A source that has run out ends here, on the shared timeline, before
    // the next step of the others.
    uint64_t step_end = position;
    for (size_t i = 0; i < n; ++i) {
      if (ended[i]) continue;
      counts[i] = exhausted[i] ? 0 : sources[i]->read(blocks[i].data(), block);
      if (counts[i] < block) exhausted[i] = true;
      if (counts[i] > 0) {
        step_end = std::max(step_end, position + counts[i]);
        continue;
      }
      if (!service.write_line(end_source_message(sources[i]->name(), received[i]), timeout))
        return failure;
      ended[i] = true;
      update(i, [](SourceFlow& f) { f.ended = true; });
    }
    if (step_end == position) break;  // every source has ended

    lock.lock();
    auto answer_due = [&] {
      return std::any_of(flows_.begin(), flows_.end(),
                         [](const SourceFlow& f) { return f.acknowledged < f.sent; });
    };
    if (options_.realtime) {
      // A live capture hands over a block once it has been recorded; the
      // service must still answer what was sent within the timeout.
      const auto due = start + std::chrono::microseconds(step_end * 1000000 / kServiceSampleRate);
      if (!wait_for(lock, [&] { return Clock::now() >= due; }, answer_due, failure,
                    "the audio sent", due))
        return failure;
    } else {
      auto may_send = [&] { return pacer_.may_send(flows_, backlog_, block); };
      if (!wait_for(lock, may_send, answer_due, failure, "the audio sent")) return failure;
    }
    lock.unlock();

    for (size_t i = 0; i < n; ++i) {
      if (ended[i] || counts[i] == 0) continue;
      const std::string line = audio_message(sources[i]->name(), sequence[i]++, position,
                                             blocks[i].data(), counts[i]);
      if (!service.write_line(line, timeout)) return failure;
      received[i] = position + counts[i];
      update(i, [&](SourceFlow& f) { f.sent = received[i]; });
    }
    sent_position_ = step_end;
  }
  return failure;
}

void Transcriber::read_events(ServiceProcess& service) {
  std::string line;
  while (service.read_line(line)) handle(service, line);
  std::lock_guard<std::mutex> lock(mutex_);
  output_ended_ = true;
  changed_.notify_all();
}

void Transcriber::handle(ServiceProcess& service, const std::string& line) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (write_error_) return;  // the session is over
  }
  json event;
  std::string type;
  try {
    event = json::parse(line);
    type = event.at("type").get<std::string>();
    std::string text;
    if (echo_check_) {
      for (const auto& [held_line, held_event] : echo_check_->take(line, event))
        text += writer_.write(held_line, held_event);
    } else {
      text = writer_.write(line, event);
    }
    if (partial_display_) text = partial_display_->render(event, text);
    if (!text.empty()) {
      progress_.clear();
      out_.write(text);
    }
  } catch (const json::exception&) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!bad_line_) bad_line_ = line;
    service.kill();  // nothing it says can be trusted any more
    changed_.notify_all();
    return;
  } catch (const WriteError& e) {
    // The user would not see the rest: the session ends at once.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!write_error_) write_error_ = e;
    service.kill();
    changed_.notify_all();
    return;
  }

  std::lock_guard<std::mutex> lock(mutex_);
  last_event_ = Clock::now();
  auto index = [&](const json& name) {
    return static_cast<size_t>(std::find(names_.begin(), names_.end(), name.get<std::string>()) -
                               names_.begin());
  };
  auto flow = [&](const json& name) -> SourceFlow* {
    const size_t i = index(name);
    return i == flows_.size() ? nullptr : &flows_[i];
  };
  try {
    if (type == "ready") {
      ready_ = true;
      progress_.start();
    } else if (type == "speech-start") {
      if (SourceFlow* f = flow(event.at("source")))
        f->speech_from = event.at("startedAtSample").get<uint64_t>();
    } else if (type == "speech-end") {
      if (SourceFlow* f = flow(event.at("source"))) f->speech_from.reset();
    } else if (type == "sentence") {
      recognition_.sentence(index(event.at("source")), event.at("endedAtSample").get<uint64_t>());
    } else if (type == "progress") {
      Backlog backlog;
      const auto processed_through = event.at("processedThroughSample").get<uint64_t>();
      for (const auto& [name, counts] : event.at("perSource").items()) {
        const auto pending = counts.at("pendingSegments").get<uint64_t>();
        backlog.pending_samples += counts.at("pendingSamples").get<uint64_t>();
        backlog.pending_segments += pending;
        if (SourceFlow* f = flow(json(name))) {
          f->acknowledged = counts.at("receivedSamples").get<uint64_t>();
          recognition_.progress(index(json(name)), f->acknowledged, pending, f->speech_from,
                                f->ended && f->acknowledged >= f->sent, processed_through);
        }
      }
      backlog_ = backlog;
    } else if (type == "done") {
      done_ = true;
    } else if (type == "error") {
      if (!error_)
        error_ = event.at("message").get<std::string>() + " (" +
                 event.at("code").get<std::string>() + ")";
    }
  } catch (const json::exception&) {
    if (!bad_line_) bad_line_ = line;
    service.kill();
  }
  changed_.notify_all();
  progress_.show(sent_position_, recognition_.through(), type == "sentence", backlog_);
}

}  // namespace varden::transcribe

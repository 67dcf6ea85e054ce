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

// The sending side's own record of one source.
struct Transcriber::Outgoing {
  std::vector<int16_t> block;  // the next block to send
  size_t count = 0;            // samples in it
  uint64_t sequence = 0;       // of the next audio message
  uint64_t sent = 0;           // samples sent
  bool exhausted = false;      // the source gave its last samples
  bool ended = false;          // end-source sent
};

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
  activity_->observe(Clock::now());
  return std::max(last_event_, activity_->last_working());
}

bool Transcriber::session_failed() const { return write_error_ || error_ || bad_line_; }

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
  std::string failure, exit;
  try {
    failure = converse(sources, exit);
  } catch (const std::exception& e) {
    failure = e.what();  // the service could not be started
  }
  progress_.clear();
  std::lock_guard<std::mutex> lock(mutex_);
  return conclude(failure, exit, sources);
}

std::string Transcriber::converse(const std::vector<AudioSource*>& sources, std::string& exit) {
  ServiceProcess service(options_.service,
                         {options_.model, options_.vad, options_.language,
                          std::to_string(options_.silence_ms), options_.prompt});
  {
    std::lock_guard<std::mutex> lock(mutex_);
    activity_ = std::make_unique<ServiceActivity>(service.pid(),
                                                  std::chrono::seconds(options_.timeout_seconds));
  }
  std::thread reader([&] { read_events(service); });
  std::string failure;
  try {
    failure = stream(service, sources);
  } catch (const std::exception& e) {
    failure = e.what();  // an audio source that failed
  }
  service.close_input();
  if (failure.empty()) failure = finish();
  bool give_up;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    give_up = !failure.empty() || session_failed();
  }
  // A service that missed its answer, or a session that cannot end well,
  // is ended; its output then closes.
  if (give_up) service.kill();
  reader.join();
  if (!give_up && !service.exits_within(options_.timeout_seconds)) {
    failure = "the speech service did not exit within " + std::to_string(options_.timeout_seconds) +
              " s of the end of its output";
    service.kill();
  }
  exit = service.wait();
  std::lock_guard<std::mutex> lock(mutex_);
  activity_.reset();
  return failure;
}

// The exit status, from the first of these that holds:
//  - the user's output could not be written: 1, quietly when its reader
//    has gone (a closed pipe, as other tools do); nothing else matters then;
//  - the service reported an error, wrote a line that is not an event, or
//    the client gave up (a source that failed, a timeout, a service that
//    could not be started): 1;
//  - the service ended without done, or failed after it: 1;
//  - the output could not be completed: 1;
//  - a source's audio was cut short (each said on `err_`): kCutShortStatus,
//    with the output written as on success;
//  - otherwise 0.
// Every sentence the service gave reaches the output before an error is
// reported, whatever the echo check still held.
int Transcriber::conclude(const std::string& failure, const std::string& exit,
                          const std::vector<AudioSource*>& sources) {
  auto report = [&](const std::string& message) {
    err_ << "varden-asr-transcribe: " << message << '\n' << std::flush;
    return 1;
  };
  if (write_error_) return write_error_->reader_gone ? 1 : report(write_error_->what());
  std::string why;
  if (error_) {
    why = "the speech service reported an error: " + *error_;
  } else if (bad_line_) {
    why = "the speech service wrote a line that is not an event: " + *bad_line_;
  } else if (!failure.empty()) {
    why = failure;
  } else if (!done_) {
    why = "the speech service ended without finishing the session (" +
          (exit.empty() ? std::string("exit status 0") : exit) + ")";
  } else if (!exit.empty()) {
    why = "the speech service failed after the session (" + exit + ")";
  }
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
             << (why.empty() && options_.format == OutputFormat::json ? " (listed under \"echoes\")" : "")
             << '\n' << std::flush;
      writer_.set_echoes(echo_check_->echoes());
    }
    if (!why.empty()) return report(why);
    out_.write(writer_.finish());
    out_.commit();
  } catch (const WriteError& e) {
    return e.reader_gone ? 1 : report(e.what());
  }
  // Audio cut short was transcribed as far as it goes; the output is kept,
  // and the status tells a script that it does not cover the whole input.
  int status = 0;
  for (const AudioSource* s : sources) {
    const std::string cut = s->cut_short();
    if (cut.empty()) continue;
    err_ << "varden-asr-transcribe: warning: " << cut << "\n" << std::flush;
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

  // Each step reads the next block of every source that has not ended,
  // ends those that ran out (on the shared timeline, before the next step
  // of the others), waits until the step may go, then sends it. Only this
  // thread changes a flow's `sent` and `ended`; the lock is for the
  // pacer, which reads them together with what the reader thread records.
  const size_t block = static_cast<size_t>(options_.block_samples);
  const auto start = Clock::now();
  std::vector<Outgoing> outgoing(sources.size(), Outgoing{std::vector<int16_t>(block)});
  for (uint64_t position = 0;; position += block) {
    uint64_t step_end = position;
    for (size_t i = 0; i < sources.size(); ++i) {
      Outgoing& o = outgoing[i];
      if (o.ended) continue;
      o.count = o.exhausted ? 0 : sources[i]->read(o.block.data(), block);
      o.exhausted = o.count < block;
      if (o.count > 0) {
        step_end = std::max(step_end, position + o.count);
        continue;
      }
      if (!service.write_line(end_source_message(sources[i]->name(), o.sent), timeout))
        return failure;
      o.ended = true;
      std::lock_guard<std::mutex> guard(mutex_);
      flows_[i].ended = true;
    }
    if (step_end == position) return failure;  // every source has ended

    lock.lock();
    const bool may_go = wait_to_send(lock, step_end, start, failure);
    lock.unlock();
    if (!may_go) return failure;

    for (size_t i = 0; i < sources.size(); ++i) {
      Outgoing& o = outgoing[i];
      if (o.ended || o.count == 0) continue;
      const std::string line =
          audio_message(sources[i]->name(), o.sequence++, position, o.block.data(), o.count);
      if (!service.write_line(line, timeout)) return failure;
      o.sent = position + o.count;
      std::lock_guard<std::mutex> guard(mutex_);
      flows_[i].sent = o.sent;
    }
    sent_position_ = step_end;
  }
}

bool Transcriber::wait_to_send(std::unique_lock<std::mutex>& lock, uint64_t step_end,
                               Clock::time_point start, std::string& failure) {
  auto answer_due = [&] {
    return std::any_of(flows_.begin(), flows_.end(),
                       [](const SourceFlow& f) { return f.acknowledged < f.sent; });
  };
  if (options_.realtime) {
    // A live capture hands over a block once it has been recorded; the
    // service must still answer what was sent within the timeout.
    const auto due = start + std::chrono::microseconds(step_end * 1000000 / kServiceSampleRate);
    return wait_for(lock, [&] { return Clock::now() >= due; }, answer_due, failure,
                    "the audio sent", due);
  }
  const uint64_t block = static_cast<uint64_t>(options_.block_samples);
  return wait_for(lock, [&] { return pacer_.may_send(flows_, backlog_, block); }, answer_due,
                  failure, "the audio sent");
}

void Transcriber::read_events(ServiceProcess& service) {
  std::string line;
  while (service.read_line(line)) handle(service, line);
  std::lock_guard<std::mutex> lock(mutex_);
  output_ended_ = true;
  changed_.notify_all();
}

void Transcriber::handle(ServiceProcess& service, const std::string& line) {
  std::optional<uint64_t> system_sent;  // all of the system audio sent: this much
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (write_error_) return;  // the session is over
    const size_t system = static_cast<size_t>(std::find(names_.begin(), names_.end(), "system") - names_.begin());
    if (system < flows_.size() && flows_[system].ended) system_sent = flows_[system].sent;
  }
  json event;
  std::string type;
  try {
    event = json::parse(line);
    type = event.at("type").get<std::string>();
    std::string text;
    if (echo_check_) {
      if (system_sent) echo_check_->system_ended(*system_sent);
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
      if (activity_) activity_->progress(backlog.pending_samples, last_event_);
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

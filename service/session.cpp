/*
 * Runs the protocol from the first line to the exit status. run_session passes each line to
 * handle_line, which takes one init and then audio and end-source lines for the sources that init
 * named. Audio is decoded to floats, cut into detector windows and fed to the segmenter, which
 * shares queue_ with the worker thread started by init. A worker failure reaches this thread
 * through stop_, which is tested before each line is handled and again after the worker is joined.
 */
#include "service/session.h"

#include <stdexcept>
#include <string>

#include "service/base64.h"
#include "service/output.h"
#include "service/protocol.h"

namespace varden {

namespace {

// 44000 characters decode to at most 33000 bytes. The largest block, 16000 samples, is 32000 bytes
// or 42668 characters, so it fits.
constexpr size_t kMaxBase64Chars = 44000;

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

}  // namespace

// The segmenter and the guard are handed members declared before them, so the declaration order in
// the class matters. The thread object stays empty until handle_init starts it.
Session::Session(whisper_context* context, whisper_full_params base_params,
                 const SegmentationSettings& settings, DetectorFactory make_detector)
    : context_(context),
      base_params_(base_params),
      make_detector_(std::move(make_detector)),
      segmenter_(settings, queue_),
      guard_(queue_, worker_thread_, stop_) {
  pcm_bytes_.reserve(kMaxBase64Chars / 4 * 3);
}

void Session::handle_line(std::string_view line) {
  if (line.empty()) fail("Empty protocol message");
  const nlohmann::json message = parse_message(line);
  // parse_message has already proved that "type" exists and is a string; on a const object,
  // operator[] must not be used with a missing key.
  const std::string& type = message["type"].get_ref<const std::string&>();
  if (type == "init") {
    if (initialized_) fail("Already initialized");
    handle_init(message);
  } else if (type == "audio" || type == "end-source") {
    if (!initialized_) fail("Audio before init");
    const auto it = sources_.find(string_member(message, "source"));
    if (it == sources_.end()) fail("Unknown source");
    Source& source = *it->second;
    // Covers both message types, so a second end-source is refused as well as late audio.
    if (source.ended) fail("Source already ended");
    if (type == "audio") {
      handle_audio(message, source);
    } else {
      handle_end_source(message, source);
    }
  } else {
    fail("Unknown protocol message");
  }
}

// Builds the detectors, then the optional partial decoder, then the worker, and announces "ready"
// only when all of them exist. A throw partway is not rolled back: it leaves run_session and ends
// the session.
void Session::handle_init(const nlohmann::json& message) {
  const auto format_mismatch = [] { fail("Local speech protocol version or format mismatch"); };
  if (integer(message, "protocolVersion", kMaxWireInteger) != kProtocolVersion) format_mismatch();
  if (integer(message, "sampleRate", kMaxWireInteger) != 16000) format_mismatch();
  if (integer(message, "channels", kMaxWireInteger) != 1) format_mismatch();
  const nlohmann::json& format = message.at("sampleFormat");
  if (!format.is_string() || format.get_ref<const std::string&>() != "pcm16") format_mismatch();

  const std::string& session_id = string_member(message, "sessionId");
  if (session_id.empty() || session_id.size() > 160) fail("Invalid session id");

  const auto names = message.at("sources").get<std::vector<std::string>>();
  if (names.empty() || names.size() > 2) fail("Invalid sources");
  for (const std::string& name : names) {
    // sources_ fills up as this loop runs, so the count also catches a name repeated in the same
    // message.
    if ((name != "system" && name != "microphone") || sources_.count(name) != 0) {
      fail("Invalid or duplicate source");
    }
    std::unique_ptr<Detector> vad = make_detector_();
    if (!vad) fail("Could not load local VAD model");
    sources_.emplace(name, std::make_unique<Source>(name, std::move(vad)));
    queue_.add_source(name);
  }

  const PartialSettings partials = partial_settings(message);
  nlohmann::json ready = {{"type", "ready"}, {"protocolVersion", kProtocolVersion}, {"sources", names}};
  if (partials.enabled) {
    // The callback reads stop_ and queue_, so both must outlive the decoder; they are declared
    // before it and destroyed after it.
    partial_decoder_ = std::make_unique<PartialDecoder>(
        context_, base_params_, [this] { return stop_.load() || queue_.task_waiting(); });
    if (!partial_decoder_->ok()) fail("Could not start partial results");
    partial_schedule_.emplace(partials);
    ready["partialResults"] = true;
  }
  // The worker gets a plain pointer to the decoder, null when partial results are off, so the
  // decoder must be made first and outlive the thread. std::thread copies its arguments, hence
  // std::ref for the shared queue and flag.
  worker_thread_ = std::thread(worker, context_, base_params_, std::ref(queue_), std::ref(stop_),
                               partial_decoder_.get());
  emit(ready);
  initialized_ = true;
}

PartialSettings Session::partial_settings(const nlohmann::json& message) {
  PartialSettings settings;
  const auto on = message.find("partialResults");
  if (on != message.end()) {
    if (!on->is_boolean()) fail("Invalid partialResults: expected true or false");
    settings.enabled = on->get<bool>();
  }
  // The interval is checked even when partial results are off, so a bad value fails init either
  // way.
  if (message.contains("partialIntervalMs")) {
    const uint64_t ms = integer(message, "partialIntervalMs", kMaxWireInteger);
    if (ms < PartialSettings::kMinIntervalMs || ms > PartialSettings::kMaxIntervalMs) {
      fail("Invalid partialIntervalMs: expected 250 to 5000");
    }
    settings.interval_ms = static_cast<int>(ms);
  }
  return settings;
}

// Validates the block's numbering, position and size before any sample reaches the source, then
// feeds every whole window and carries the rest over to the next block.
void Session::handle_audio(const nlohmann::json& message, Source& source) {
  if (integer(message, "sequence", kMaxWireInteger) != source.next_sequence) {
    fail("Audio sequence mismatch");
  }
  source.next_sequence += 1;
  const uint64_t start = integer(message, "startSample", kMaxWireInteger);
  const uint64_t count = integer(message, "sampleCount", kMaxBlockSamples);
  // start + count must not pass the largest wire integer; count - 1 wraps for 0.
  if (count - 1 >= kMaxWireInteger - start) fail("Invalid sample count");
  // The first block may start at any position, which becomes the origin of the source's timeline.
  if (source.started && start != source.next_start_sample) fail("Non-continuous audio");

  const std::string& pcm = string_member(message, "pcm");
  if (pcm.empty() || pcm.size() > kMaxBase64Chars || pcm.size() % 4 != 0) fail("Invalid base64 size");
  pcm_bytes_.clear();
  if (!decode_base64(pcm, pcm_bytes_)) fail("Invalid base64 encoding");
  // This also guarantees an even byte count, which the pairwise loop below relies on.
  if (pcm_bytes_.size() != 2 * count) fail("PCM size mismatch");

  const size_t carried = source.pending.size();
  source.pending.reserve(carried + count);
  for (size_t i = 0; i < pcm_bytes_.size(); i += 2) {
    // Samples arrive low byte first: bytes 00 80 make -32768, which scales to -1.0.
    const auto s = static_cast<int16_t>(static_cast<uint16_t>(pcm_bytes_[i]) |
                                        (static_cast<uint16_t>(pcm_bytes_[i + 1]) << 8));
    source.pending.push_back(static_cast<float>(s) / 32768.0f);
  }
  source.started = true;
  source.received_samples += count;
  source.next_start_sample = start + count;

  // Windows lie back to back on the grid of the source's first sample; the
  // samples carried over from the last block come first.
  const size_t window = static_cast<size_t>(segmenter_.settings().window_samples);
  // Continuity puts the carried samples directly before start. After a first block of 800 samples
  // at 0, one window of 512 is fed and 288 remain; the next block starts at 800, so position is
  // 512.
  uint64_t position = start - carried;
  size_t offset = 0;
  for (; source.pending.size() - offset >= window; offset += window, position += window) {
    segmenter_.feed_window(source, source.pending.data() + offset, static_cast<int>(window), position);
  }
  // Erasing once after the loop keeps the pointers given to feed_window valid and leaves less than
  // one window pending.
  source.pending.erase(source.pending.begin(), source.pending.begin() + static_cast<std::ptrdiff_t>(offset));
  if (partial_schedule_) {
    // Asked after the windows are fed, so the schedule sees the source as this block left it.
    if (std::optional<PartialTask> job = partial_schedule_->due(source)) queue_.offer_partial(std::move(*job));
  }
  queue_.advance(sources_);
}

void Session::handle_end_source(const nlohmann::json& message, Source& source) {
  // This is a count, not a position: a source whose only block holds 800 samples from 1000 must
  // report 800, not 1800.
  if (integer(message, "receivedSamples", kMaxWireInteger) != source.received_samples) {
    fail("Source sample acknowledgement mismatch");
  }
  if (!source.pending.empty()) {
    const auto n = source.pending.size();
    // The tail is shorter than a window, so its real length is passed; it starts n samples before
    // the end of the received audio.
    segmenter_.feed_window(source, source.pending.data(), static_cast<int>(n), source.next_start_sample - n);
    source.pending.clear();
  }
  // Tested after the tail has been fed, since that last window can change whether an utterance is
  // open.
  if (source.in_speech) segmenter_.finish_segment(source, source.next_start_sample, false);
  // Set before advance, so the queue is handed a source already marked as ended.
  source.ended = true;
  queue_.advance(sources_);
}

int Session::end_of_input(bool read_failed) {
  if (read_failed) fail("Protocol line too long or input failure");
  if (!initialized_) fail("Missing init");
  for (const auto& entry : sources_) {
    if (!entry.second->ended) fail("Input ended without end-source");
  }
  queue_.finish();
  // stop_ is read only after the join, when the worker can no longer set it. The join also puts
  // "done" after everything the worker writes.
  if (worker_thread_.joinable()) worker_thread_.join();
  if (stop_) return 1;  // the worker has already reported its failure
  nlohmann::json per_source = nlohmann::json::object();
  for (const auto& [name, source] : sources_) {
    per_source[name] = {{"receivedSamples", source->received_samples}};
  }
  emit({{"type", "done"}, {"perSource", per_source}});
  return 0;
}

int run_session(LineReader& reader, Session& session) {
  for (;;) {
    const LineReader::Status status = reader.next();
    if (status != LineReader::Status::kLine) return session.end_of_input(status == LineReader::Status::kFailed);
    // After a worker failure any further line ends the session, whatever it holds.
    if (session.stopped()) fail("Local speech inference failed");
    // The view points into the reader's buffer, which the next call to next() overwrites, so the
    // line must be fully handled here.
    session.handle_line(reader.line());
  }
}

}  // namespace varden
